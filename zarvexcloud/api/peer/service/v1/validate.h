// Validation operations of the peer schema's messages: Validate reports the
// first violation, ValidateAll every one (as the message's MultiError). The
// one field rule is the minimum length of LoginRequest.version; the other
// checks descend into embedded messages, list elements and map values.
// Ten messages (the node-status/name/version requests of the HTTP face and
// their answers, RouteInfo, OtherMember, and the endpoint update pair) have
// no validation operations.
#pragma once

#include "zarvexcloud/api/peer/service/v1/peer.pb.h"
#include "zarvexcloud/api/tag/service/v1/validate.h"
#include "zarvexcloud/api/validate_impl.h"

namespace peer::service::v1 {

ZARVEX_VALIDATION_ERRORS(LoginRequest);
ZARVEX_VALIDATION_ERRORS(GetNetworkByUUIDResponse);
ZARVEX_VALIDATION_ERRORS(GetNetworksResponse);
ZARVEX_VALIDATION_ERRORS(GetNodeNetworksResponse);
ZARVEX_VALIDATION_ERRORS(StreamResponse);
ZARVEX_VALIDATION_ERRORS(NodeOnlineMember);
ZARVEX_VALIDATION_ERRORS(GetOnlineRoutesMemberResponse);
ZARVEX_VALIDATION_ERRORS(GetResponse);
ZARVEX_VALIDATION_ERRORS(GetLoginRecordResponse);

ZARVEX_VALIDATE_DECL(UpdateStatusRequest)
ZARVEX_VALIDATE_DECL(UpdateStatusResponse)
ZARVEX_VALIDATE_DECL(UpdateVersionRequest)
ZARVEX_VALIDATE_DECL(UpdateVersionResponse)
ZARVEX_VALIDATE_DECL(UpdateNameRequest)
ZARVEX_VALIDATE_DECL(UpdateNameResponse)
ZARVEX_VALIDATE_DECL(GetNetworkByIdentifierRequest)
ZARVEX_VALIDATE_DECL(GetNetworkByIdentifierResponse)
ZARVEX_VALIDATE_DECL(GetNetworkByUUIDRequest)
ZARVEX_VALIDATE_DECL(GetNetworkByUUIDResponse)
ZARVEX_VALIDATE_DECL(GetNetworksRequest)
ZARVEX_VALIDATE_DECL(GetNetworksResponse)
ZARVEX_VALIDATE_DECL(GetNodeNetworksRequest)
ZARVEX_VALIDATE_DECL(GetNodeNetworksResponse)
ZARVEX_VALIDATE_DECL(Network)
ZARVEX_VALIDATE_DECL(StreamRequest)
ZARVEX_VALIDATE_DECL(StreamResponse)
ZARVEX_VALIDATE_DECL(OnlineMember)
ZARVEX_VALIDATE_DECL(NodeOnlineMember)
ZARVEX_VALIDATE_DECL(RouteMember)
ZARVEX_VALIDATE_DECL(GetOnlineRoutesMemberRequest)
ZARVEX_VALIDATE_DECL(GetOnlineRoutesMemberResponse)
ZARVEX_VALIDATE_DECL(UpdateMemberP2PIDRequest)
ZARVEX_VALIDATE_DECL(UpdateMemberP2PIDResponse)
ZARVEX_VALIDATE_DECL(UpdateNodeMemberP2PIDRequest)
ZARVEX_VALIDATE_DECL(UpdateNodeMemberP2PIDResponse)
ZARVEX_VALIDATE_DECL(JoinNetworkRequest)
ZARVEX_VALIDATE_DECL(JoinNetworkResponse)
ZARVEX_VALIDATE_DECL(JoinNodeNetworkRequest)
ZARVEX_VALIDATE_DECL(JoinNodeNetworkResponse)
ZARVEX_VALIDATE_DECL(GetRequest)
ZARVEX_VALIDATE_DECL(GetResponse)
ZARVEX_VALIDATE_DECL(LoginRequest)
ZARVEX_VALIDATE_DECL(LoginResponse)
ZARVEX_VALIDATE_DECL(LogoutRequest)
ZARVEX_VALIDATE_DECL(LogoutResponse)
ZARVEX_VALIDATE_DECL(HeartbeatRequest)
ZARVEX_VALIDATE_DECL(HeartbeatResponse)
ZARVEX_VALIDATE_DECL(GetLoginRecordRequest)
ZARVEX_VALIDATE_DECL(GetLoginRecordResponse)
ZARVEX_VALIDATE_DECL(LoginRecord)

}  // namespace peer::service::v1
