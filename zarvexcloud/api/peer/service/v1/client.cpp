#include "zarvexcloud/api/peer/service/v1/client.h"

#include <mutex>

#include "zarvexcloud/api/peer/service/v1/peer.grpc.pb.h"

namespace peer::service::v1 {

const base::Error ErrEOF = base::New("EOF");

std::string FullMethodName(std::string_view method) {
  std::string out = "/";
  out += kPeerServiceName;
  out += '/';
  out += method;
  return out;
}

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string RpcError::Message() const {
  std::string out = "rpc error: code = ";
  out += StatusCodeName(code_);
  out += " desc = ";
  out += message_;
  return out;
}

base::Error StatusError(const grpc::Status& st) {
  if (st.ok()) return {};
  return base::Make<RpcError>(st.error_code(), st.error_message());
}

grpc::StatusCode StatusCode(const base::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const auto* e = base::As<RpcError>(err)) return e->Code();
  return grpc::StatusCode::UNKNOWN;
}

namespace {

// Fills a ClientContext from the caller's context and options, and cancels
// the call when ctx ends. The returned subscription must be released before
// the ClientContext goes away.
[[nodiscard]] base::Subscription Prepare(grpc::ClientContext& cc, const base::Context& ctx,
                                         const CallOptions& opts) {
  for (const auto& [k, v] : opts.metadata) cc.AddMetadata(k, v);
  std::optional<std::chrono::system_clock::time_point> deadline;
  if (auto d = ctx.Deadline()) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   *d - std::chrono::steady_clock::now());
  }
  if (opts.timeout) {
    auto t = std::chrono::system_clock::now() +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(*opts.timeout);
    if (!deadline || t < *deadline) deadline = t;
  }
  if (deadline) cc.set_deadline(*deadline);
  return ctx.OnDone([&cc] { cc.TryCancel(); });
}

Metadata CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [k, v] : in)
    out[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
  return out;
}

using RW = grpc::ClientReaderWriter<StreamRequest, StreamResponse>;

class PeerStreamClient final : public Peer_StreamClient {
 public:
  PeerStreamClient(std::unique_ptr<grpc::ClientContext> cc, base::Context ctx,
                   base::Subscription sub, std::unique_ptr<RW> rw)
      : cc_(std::move(cc)), ctx_(std::move(ctx)), sub_(std::move(sub)), rw_(std::move(rw)) {}

  ~PeerStreamClient() override {
    sub_.Reset();
    cc_->TryCancel();
    std::lock_guard lk(mu_);
    if (!final_) final_ = rw_->Finish();
  }

  base::Error Send(const StreamRequest& req) override {
    std::lock_guard lk(sendMu_);
    if (sendClosed_) return base::New("send on a stream whose sending side is closed");
    // As with gRPC's own streams, a failed write only says the call is over;
    // its status is what Recv reports. Finishing here could overlap a Read.
    if (!rw_->Write(req)) return ErrEOF;
    return {};
  }

  base::Result<StreamResponse> Recv() override {
    StreamResponse r;
    if (rw_->Read(&r)) {
      std::lock_guard lk(mu_);
      headerSeen_ = true;
      return r;
    }
    return Ended();
  }

  base::Error CloseSend() override {
    std::lock_guard lk(sendMu_);
    if (sendClosed_) return {};
    sendClosed_ = true;
    rw_->WritesDone();
    return {};
  }

  const base::Context& Context() const override { return ctx_; }

  Metadata Header() override {
    std::lock_guard lk(mu_);
    if (!headerSeen_ && !final_) return {};
    return CopyMetadata(cc_->GetServerInitialMetadata());
  }

  Metadata Trailer() override {
    std::lock_guard lk(mu_);
    if (!final_) return {};
    return CopyMetadata(cc_->GetServerTrailingMetadata());
  }

 private:
  // The call's final status as an error; called only by the receiving side
  // after its Read failed, so Finish never overlaps a Read.
  base::Error Ended() {
    std::lock_guard lk(mu_);
    if (!final_) final_ = rw_->Finish();
    if (final_->ok()) return ErrEOF;
    return StatusError(*final_);
  }

  std::unique_ptr<grpc::ClientContext> cc_;
  base::Context ctx_;
  base::Subscription sub_;
  std::unique_ptr<RW> rw_;
  std::mutex sendMu_;  // serialises Write and WritesDone
  bool sendClosed_ = false;
  std::mutex mu_;  // guards final_ and headerSeen_
  std::optional<grpc::Status> final_;
  bool headerSeen_ = false;
};

class PeerClientImpl final : public PeerClient {
 public:
  explicit PeerClientImpl(std::shared_ptr<grpc::Channel> cc) : cc_(cc), stub_(Peer::NewStub(cc)) {}

#define ZARVEX_PEER_UNARY(M)                                                  \
  base::Result<M##Response> M(const base::Context& ctx, const M##Request& in, \
                              const CallOptions& opts) override {             \
    grpc::ClientContext cc;                                                   \
    base::Subscription sub = Prepare(cc, ctx, opts);                          \
    M##Response out;                                                          \
    grpc::Status st = stub_->M(&cc, in, &out);                                \
    sub.Reset();                                                              \
    if (!st.ok()) return StatusError(st);                                     \
    return out;                                                               \
  }
  ZARVEX_PEER_UNARY(Login)
  ZARVEX_PEER_UNARY(Logout)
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

  base::Result<std::unique_ptr<Peer_StreamClient>> Stream(const base::Context& ctx,
                                                          const CallOptions& opts) override {
    auto cc = std::make_unique<grpc::ClientContext>();
    base::Subscription sub = Prepare(*cc, ctx, opts);
    std::unique_ptr<RW> rw = stub_->Stream(cc.get());
    if (!rw) return base::New("stream open failed");
    auto s = std::make_unique<PeerStreamClient>(std::move(cc), ctx, std::move(sub), std::move(rw));
    return std::unique_ptr<Peer_StreamClient>(std::move(s));
  }

 private:
  std::shared_ptr<grpc::Channel> cc_;
  std::unique_ptr<Peer::Stub> stub_;
};

}  // namespace

std::unique_ptr<PeerClient> NewPeerClient(std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<PeerClientImpl>(std::move(cc));
}

}  // namespace peer::service::v1
