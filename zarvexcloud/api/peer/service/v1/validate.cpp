/*
 * Implements validation for the peer schema: small Check functions record violations into a shared
 * Violations collector, and the macro lines at the end bind each message either to its Check
 * function (ZARVEX_VALIDATE_WITH) or to no checks (ZARVEX_VALIDATE_NOTHING). Only
 * CheckLoginRequest tests a field's value; the others hand embedded messages, list elements and
 * map values to CheckEmbedded with a path such as "Networks[2]" or "Members[k]". Loops consult
 * v.Stop() before each element and end early once it is true.
 */
#include "zarvexcloud/api/peer/service/v1/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace peer::service::v1 {
namespace {
using zarvexcloud::api::RuneCount;
using zarvexcloud::api::detail::CheckEmbedded;
using zarvexcloud::api::detail::Violations;

void CheckLoginRequest(Violations& v, const LoginRequest& m) {
  // RuneCount counts code points, each byte of a malformed sequence counting as one: the nine-byte
  // "版本号" is three runes and passes, "é1" is two runes and fails, and an empty version fails as
  // well.
  if (RuneCount(m.version()) < 3) {
    v.errs.push_back(base::Make<LoginRequestValidationError>(
        "Version", "value length must be at least 3 runes"));
  }
}

void CheckGetNetworkByUUIDResponse(Violations& v, const GetNetworkByUUIDResponse& m) {
  // An unset network is passed as null; the tests show a null message passes.
  CheckEmbedded<GetNetworkByUUIDResponseValidationError>(
      v, m.has_network() ? &m.network() : nullptr, "Network");
}

template <typename Err, typename List>
void CheckList(Violations& v, const List& list, const char* name) {
  // Elements are visited in index order, and the index forms the path, e.g. the first network is
  // reported as "Networks[0]".
  for (int i = 0; i < list.size() && !v.Stop(); ++i) {
    CheckEmbedded<Err>(v, &list.Get(i), fmt::format("{}[{}]", name, i));
  }
}

void CheckGetNetworksResponse(Violations& v, const GetNetworksResponse& m) {
  CheckList<GetNetworksResponseValidationError>(v, m.networks(), "Networks");
}

void CheckGetNodeNetworksResponse(Violations& v, const GetNodeNetworksResponse& m) {
  CheckList<GetNodeNetworksResponseValidationError>(v, m.networks(), "Networks");
}

void CheckStreamResponse(Violations& v, const StreamResponse& m) {
  // Map values are visited in ascending byte order of their keys.
  std::vector<std::string> keys;
  keys.reserve(m.members().size());
  for (const auto& [k, _] : m.members()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    if (v.Stop()) break;
    // Only members is visited; routes and other_members hold types with no validation operations.
    CheckEmbedded<StreamResponseValidationError>(v, &m.members().at(k),
                                                 fmt::format("Members[{}]", k));
  }
}

void CheckNodeOnlineMember(Violations& v, const NodeOnlineMember& m) {
  // An unset members message is passed as null and so adds no violation.
  CheckEmbedded<NodeOnlineMemberValidationError>(v, m.has_members() ? &m.members() : nullptr,
                                                 "Members");
}

void CheckGetOnlineRoutesMemberResponse(Violations& v, const GetOnlineRoutesMemberResponse& m) {
  CheckList<GetOnlineRoutesMemberResponseValidationError>(v, m.nodeonlinemembers(),
                                                          "NodeOnlineMembers");
  // Checked between the two lists so route members are not visited once the collector has stopped.
  if (v.Stop()) return;
  CheckList<GetOnlineRoutesMemberResponseValidationError>(v, m.routemembers(), "RouteMembers");
}

void CheckGetResponse(Violations& v, const GetResponse& m) {
  CheckList<GetResponseValidationError>(v, m.tags(), "Tags");
}

void CheckGetLoginRecordResponse(Violations& v, const GetLoginRecordResponse& m) {
  CheckList<GetLoginRecordResponseValidationError>(v, m.login_records(), "LoginRecords");
}

}  // namespace

ZARVEX_VALIDATE_NOTHING(UpdateStatusRequest)
ZARVEX_VALIDATE_NOTHING(UpdateStatusResponse)
ZARVEX_VALIDATE_NOTHING(UpdateVersionRequest)
ZARVEX_VALIDATE_NOTHING(UpdateVersionResponse)
ZARVEX_VALIDATE_NOTHING(UpdateNameRequest)
ZARVEX_VALIDATE_NOTHING(UpdateNameResponse)
ZARVEX_VALIDATE_NOTHING(GetNetworkByIdentifierRequest)
ZARVEX_VALIDATE_NOTHING(GetNetworkByIdentifierResponse)
ZARVEX_VALIDATE_NOTHING(GetNetworkByUUIDRequest)
ZARVEX_VALIDATE_WITH(GetNetworkByUUIDResponse)
ZARVEX_VALIDATE_NOTHING(GetNetworksRequest)
ZARVEX_VALIDATE_WITH(GetNetworksResponse)
ZARVEX_VALIDATE_NOTHING(GetNodeNetworksRequest)
ZARVEX_VALIDATE_WITH(GetNodeNetworksResponse)
ZARVEX_VALIDATE_NOTHING(Network)
ZARVEX_VALIDATE_NOTHING(StreamRequest)
ZARVEX_VALIDATE_WITH(StreamResponse)
ZARVEX_VALIDATE_NOTHING(OnlineMember)
ZARVEX_VALIDATE_WITH(NodeOnlineMember)
ZARVEX_VALIDATE_NOTHING(RouteMember)
ZARVEX_VALIDATE_NOTHING(GetOnlineRoutesMemberRequest)
ZARVEX_VALIDATE_WITH(GetOnlineRoutesMemberResponse)
ZARVEX_VALIDATE_NOTHING(UpdateMemberP2PIDRequest)
ZARVEX_VALIDATE_NOTHING(UpdateMemberP2PIDResponse)
ZARVEX_VALIDATE_NOTHING(UpdateNodeMemberP2PIDRequest)
ZARVEX_VALIDATE_NOTHING(UpdateNodeMemberP2PIDResponse)
ZARVEX_VALIDATE_NOTHING(JoinNetworkRequest)
ZARVEX_VALIDATE_NOTHING(JoinNetworkResponse)
ZARVEX_VALIDATE_NOTHING(JoinNodeNetworkRequest)
ZARVEX_VALIDATE_NOTHING(JoinNodeNetworkResponse)
ZARVEX_VALIDATE_NOTHING(GetRequest)
ZARVEX_VALIDATE_WITH(GetResponse)
ZARVEX_VALIDATE_WITH(LoginRequest)
ZARVEX_VALIDATE_NOTHING(LoginResponse)
ZARVEX_VALIDATE_NOTHING(LogoutRequest)
ZARVEX_VALIDATE_NOTHING(LogoutResponse)
ZARVEX_VALIDATE_NOTHING(HeartbeatRequest)
ZARVEX_VALIDATE_NOTHING(HeartbeatResponse)
ZARVEX_VALIDATE_NOTHING(GetLoginRecordRequest)
ZARVEX_VALIDATE_WITH(GetLoginRecordResponse)
ZARVEX_VALIDATE_NOTHING(LoginRecord)

}  // namespace peer::service::v1
