// Client side of the control-plane service peer.service.v1.Peer.
//
// PeerClient has one operation per method of the service, in declared order;
// each unary operation sends the request under the full method name
// "/peer.service.v1.Peer/<Method>" and returns the answer or the gRPC status
// as an RpcError, unchanged: the stubs add no text and retry nothing.
// Stream opens the bidirectional membership stream.
//
// Call metadata and time-outs travel with each call: ctx gives cancellation
// and an optional deadline, CallOptions the metadata and a per-call time-out
// (the earlier of the two deadlines wins). Values of keys ending in "-bin"
// are raw bytes; gRPC base64-encodes them on the wire.
//
// Thread safety: a PeerClient may be used from any number of threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zarvexcloud/api/peer/service/v1/peer.pb.h"

namespace peer::service::v1 {

inline constexpr std::string_view kPeerServiceName = "peer.service.v1.Peer";
// "/peer.service.v1.Peer/" + method.
std::string FullMethodName(std::string_view method);

// Outgoing call metadata: each key holds exactly one value.
using Metadata = std::map<std::string, std::string>;

struct CallOptions {
  Metadata metadata;
  std::optional<std::chrono::nanoseconds> timeout;
};

// A non-OK gRPC status. Its text is "rpc error: code = <Code> desc = <message>".
class RpcError final : public base::ErrorValue {
 public:
  RpcError(grpc::StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  grpc::StatusCode Code() const { return code_; }
  const std::string& Desc() const { return message_; }
  std::string Message() const override;

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// nil for an OK status, else an RpcError.
base::Error StatusError(const grpc::Status& st);
// The status code of an error: OK for nil, the RpcError's code, UNKNOWN otherwise.
grpc::StatusCode StatusCode(const base::Error& err);
// Name of a status code as gRPC spells it ("Unavailable", "DeadlineExceeded").
std::string_view StatusCodeName(grpc::StatusCode code);

// Recv's error when the server ended the stream with an OK status.
extern const base::Error ErrEOF;  // "EOF"

// The client end of one Stream call. One thread may Send/SendMsg/CloseSend
// while another Recvs/RecvMsgs; sends are serialised internally, so a
// CloseSend from the receiving side never overlaps a Send. A Send waiting
// for the transport returns once the stream's context ends. Destroying the
// stream cancels the call if it is still open.
class Peer_StreamClient {
 public:
  virtual ~Peer_StreamClient() = default;
  // Sends one request; fails after CloseSend, and with ErrEOF once the call
  // has ended (Recv then reports its status).
  virtual base::Error Send(const StreamRequest& req) = 0;
  // The next response; blocks. The end of the stream arrives as an error:
  // ErrEOF when the server finished with OK, else the RpcError.
  virtual base::Result<StreamResponse> Recv() = 0;
  // Half-closes the sending side; later calls do nothing. ErrEOF when the
  // call had already ended.
  virtual base::Error CloseSend() = 0;
  // The context the stream was opened with.
  virtual const base::Context& Context() const = 0;
  // The server's initial metadata; waits until it arrives or the call ends
  // (then the call's error, when it is known).
  virtual base::Result<Metadata> Header() = 0;
  // The server's trailing metadata, once a Recv has failed.
  virtual Metadata Trailer() = 0;
  // Send and Recv for any message: its encoding goes out as one request,
  // and one response's encoding is decoded into m.
  virtual base::Error SendMsg(const google::protobuf::Message& m) = 0;
  virtual base::Error RecvMsg(google::protobuf::Message* m) = 0;
};

class PeerClient {
 public:
  virtual ~PeerClient() = default;

#define ZARVEX_PEER_UNARY(M)                                                          \
  virtual base::Result<M##Response> M(const base::Context& ctx, const M##Request& in, \
                                      const CallOptions& opts = {}) = 0;
  ZARVEX_PEER_UNARY(Login)
  ZARVEX_PEER_UNARY(Logout)
  // Fails (with the call's status) when the call cannot start, such as
  // when no connection to the server can be made.
  virtual base::Result<std::unique_ptr<Peer_StreamClient>> Stream(const base::Context& ctx,
                                                                  const CallOptions& opts = {}) = 0;
  ZARVEX_PEER_UNARY(GetLoginRecord)
  ZARVEX_PEER_UNARY(Get)
  ZARVEX_PEER_UNARY(JoinNetwork)
  ZARVEX_PEER_UNARY(JoinNodeNetwork)
  ZARVEX_PEER_UNARY(UpdateNodeMemberP2PID)
  ZARVEX_PEER_UNARY(UpdateMemberP2PID)
  ZARVEX_PEER_UNARY(GetNetworks)
  ZARVEX_PEER_UNARY(GetNodeNetworks)
  ZARVEX_PEER_UNARY(GetNetworkByIdentifier)
  ZARVEX_PEER_UNARY(GetNetworkByUUID)
  ZARVEX_PEER_UNARY(GetOnlineRoutesMember)
  ZARVEX_PEER_UNARY(UpdateName)
  ZARVEX_PEER_UNARY(UpdateNodeName)
  ZARVEX_PEER_UNARY(UpdateVersion)
  ZARVEX_PEER_UNARY(UpdateNodeVersion)
  ZARVEX_PEER_UNARY(UpdateStatus)
  ZARVEX_PEER_UNARY(UpdateNodeStatus)
  ZARVEX_PEER_UNARY(Heartbeat)
  ZARVEX_PEER_UNARY(UpdateMemberEndpoint)
#undef ZARVEX_PEER_UNARY
};

// Stubs over one channel (the channel is shared, not owned exclusively).
std::unique_ptr<PeerClient> NewPeerClient(std::shared_ptr<grpc::Channel> cc);

}  // namespace peer::service::v1
