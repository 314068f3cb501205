#include "zarvexcloud/api/peer/service/v1/client.h"

#include <grpcpp/generic/generic_stub.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

// One operation on a stream's completion queue: the caller starts it with
// the Op as tag and waits; the stream's pump thread completes it.
class Op {
 public:
  void* Tag() { return this; }
  void Complete(bool ok) {
    std::lock_guard lk(mu_);
    ok_ = ok;
    done_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// The stream over gRPC's asynchronous API, which (unlike the synchronous
// one) tells whether the call could start at all and lets the initial
// metadata be awaited on its own. Each blocking operation starts one gRPC
// operation and waits for it; a pump thread drains the completion queue.
// gRPC allows one read and one write in flight: reads are serialised by
// readMu_, writes (messages and the half-close) by sendMu_. Cancelling the
// call (its context ending, or the destructor) completes every pending
// operation, so nothing waits for the network after that.
class PeerStreamClient final : public Peer_StreamClient {
 public:
  PeerStreamClient(grpc::GenericStub& stub, base::Context ctx, const CallOptions& opts)
      : ctx_(std::move(ctx)) {
    cc_ = std::make_unique<grpc::ClientContext>();
    sub_ = Prepare(*cc_, ctx_, opts);
    rw_ = stub.PrepareCall(cc_.get(), FullMethodName("Stream"), &cq_);
    pump_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) static_cast<Op*>(tag)->Complete(ok);
    });
  }

  ~PeerStreamClient() override {
    sub_.Reset();
    cc_->TryCancel();
    {
      // No other operation runs now (the owner is the last user), so
      // Finish cannot overlap a read.
      std::lock_guard lk(mu_);
      if (!final_) final_ = FinishLocked();
    }
    cq_.Shutdown();
    pump_.join();
  }

  // Starts the call; the call's status when it cannot start.
  base::Error Start() {
    Op op;
    rw_->StartCall(op.Tag());
    if (op.Wait()) return {};
    std::lock_guard lk(mu_);
    final_ = FinishLocked();
    if (final_->ok()) return base::New("stream open failed");
    return StatusError(*final_);
  }

  base::Error Send(const StreamRequest& req) override { return SendMsg(req); }

  base::Error SendMsg(const google::protobuf::Message& m) override {
    grpc::ByteBuffer bb;
    bool own = false;
    if (auto st = grpc::SerializationTraits<google::protobuf::Message>::Serialize(m, &bb, &own);
        !st.ok()) {
      return StatusError(st);
    }
    std::lock_guard lk(sendMu_);
    if (sendClosed_) return base::New("send on a stream whose sending side is closed");
    Op op;
    rw_->Write(bb, op.Tag());
    // As with gRPC's own streams, a failed write only says the call is over;
    // its status is what Recv reports.
    if (!op.Wait()) return ErrEOF;
    return {};
  }

  base::Result<StreamResponse> Recv() override {
    StreamResponse r;
    if (auto err = RecvMsg(&r)) return err;
    return r;
  }

  base::Error RecvMsg(google::protobuf::Message* m) override {
    std::lock_guard rl(readMu_);
    {
      std::lock_guard lk(mu_);
      if (final_) return FinalError();
    }
    if (!AwaitHeaders()) return Ended();
    grpc::ByteBuffer bb;
    Op op;
    rw_->Read(&bb, op.Tag());
    if (!op.Wait()) return Ended();
    if (auto st = grpc::SerializationTraits<google::protobuf::Message>::Deserialize(&bb, m);
        !st.ok()) {
      // gRPC ends a call whose message does not decode.
      cc_->TryCancel();
      (void)Ended();
      return base::Make<RpcError>(
          grpc::StatusCode::INTERNAL,
          "grpc: failed to unmarshal the received message: " + st.error_message());
    }
    return {};
  }

  base::Error CloseSend() override {
    std::lock_guard lk(sendMu_);
    if (sendClosed_) return {};
    sendClosed_ = true;
    Op op;
    rw_->WritesDone(op.Tag());
    if (!op.Wait()) return ErrEOF;
    return {};
  }

  const base::Context& Context() const override { return ctx_; }

  base::Result<Metadata> Header() override {
    if (AwaitHeaders()) return CopyMetadata(cc_->GetServerInitialMetadata());
    std::lock_guard lk(mu_);
    if (final_) return FinalError();
    return base::New("stream ended before its headers arrived");
  }

  Metadata Trailer() override {
    std::lock_guard lk(mu_);
    if (!final_) return {};
    return CopyMetadata(cc_->GetServerTrailingMetadata());
  }

 private:
  // Reads the initial metadata once: the first caller (the first Recv, or
  // a Header that comes before it) reads, later ones wait for that read.
  // Recv reads its first message only after this, so the two receive
  // operations never overlap. False when the call ended without headers.
  bool AwaitHeaders() {
    std::unique_lock lk(hdrMu_);
    if (hdrState_ == HdrState::kNone) {
      hdrState_ = HdrState::kReading;
      lk.unlock();
      Op op;
      rw_->ReadInitialMetadata(op.Tag());
      bool ok = op.Wait();
      lk.lock();
      hdrOk_ = ok;
      hdrState_ = HdrState::kDone;
      hdrCv_.notify_all();
    } else {
      hdrCv_.wait(lk, [&] { return hdrState_ == HdrState::kDone; });
    }
    return hdrOk_;
  }

  // The call's final status as an error; called only by the receiving side
  // after its read failed, so Finish never overlaps a read.
  base::Error Ended() {
    std::lock_guard lk(mu_);
    if (!final_) final_ = FinishLocked();
    return FinalError();
  }

  grpc::Status FinishLocked() {
    grpc::Status st;
    Op op;
    rw_->Finish(&st, op.Tag());
    op.Wait();
    return st;
  }

  base::Error FinalError() const {
    if (final_->ok()) return ErrEOF;
    return StatusError(*final_);
  }

  enum class HdrState { kNone, kReading, kDone };

  base::Context ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientContext> cc_;
  base::Subscription sub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  std::thread pump_;
  std::mutex sendMu_;  // serialises writes and the half-close
  bool sendClosed_ = false;
  std::mutex readMu_;  // serialises reads
  std::mutex hdrMu_;   // guards hdrState_ and hdrOk_
  std::condition_variable hdrCv_;
  HdrState hdrState_ = HdrState::kNone;
  bool hdrOk_ = false;
  std::mutex mu_;  // guards final_
  std::optional<grpc::Status> final_;
};

class PeerClientImpl final : public PeerClient {
 public:
  explicit PeerClientImpl(std::shared_ptr<grpc::Channel> cc)
      : cc_(cc), stub_(Peer::NewStub(cc)), generic_(cc) {}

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
    auto s = std::make_unique<PeerStreamClient>(generic_, ctx, opts);
    if (auto err = s->Start()) return err;
    return std::unique_ptr<Peer_StreamClient>(std::move(s));
  }

 private:
  std::shared_ptr<grpc::Channel> cc_;
  std::unique_ptr<Peer::Stub> stub_;
  grpc::GenericStub generic_;  // the stream, for its start and any message type
};

}  // namespace

std::unique_ptr<PeerClient> NewPeerClient(std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<PeerClientImpl>(std::move(cc));
}

}  // namespace peer::service::v1
