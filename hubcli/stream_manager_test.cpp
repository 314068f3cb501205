// The stream manager against the development control plane, in virtual time.
#include "hubcli/stream_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "hubcli/logger.h"
#include "tools/devcontrol/server.h"

namespace {

namespace pv = peer::service::v1;
using namespace std::chrono_literals;

// Waits (in real time) for something the manager's threads do after a
// virtual tick: a gRPC round trip on loopback.
using base::testing::Eventually;

// A short real-time window in which something must NOT happen; it can only
// miss a fault, never report one that is not there.
constexpr auto kQuiet = 150ms;

// Runs a manager against a development control plane serving networks 41 and 42, on a virtual
// clock the tests move by hand; log lines and received messages are collected under one mutex
// because the manager's threads write them.
class StreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log output is captured so ErrorLines can count the manager's failures; TearDown restores the
    // default sink before the fixture goes away.
    hubcli::SetLogOutput([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      logs_.emplace_back(line);
    });
    auto nets = tools::devcontrol::ParseNetworks(R"([
      {"uuid": "u-41", "id": 41, "name": "a", "prefix": "10.8.0.0/16"},
      {"uuid": "u-42", "id": 42, "name": "b", "prefix": "10.9.0.0/16"}])");
    ASSERT_TRUE(nets.ok());
    server_ = std::make_unique<tools::devcontrol::Server>(*nets);
    ASSERT_THAT(server_->Start("127.0.0.1:0"), base::testing::IsOk());
    client_ = pv::NewPeerClient(
        grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials()));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // The metadata callback returns md_ as it is at the moment a stream opens, which lets a test
    // change it between streams.
    mgr_ = std::make_unique<hubcli::StreamManager>(
        *client_, ctx_, [this] { return md_; },
        [this](const pv::StreamResponse& r) {
          std::lock_guard lk(logMu_);
          messages_.push_back(r);
        },
        hubcli::StreamManager::kSendInterval, clock_);
  }

  void TearDown() override {
    // The manager goes first: its destructor stops it and joins its threads, which use the client,
    // the server and the log sink released after it.
    mgr_.reset();
    cancel_();
    server_->Shutdown();
    hubcli::SetLogOutput(hubcli::LogSink());
  }

  // Moves virtual time to `at` seconds after the start.
  void AdvanceTo(std::chrono::milliseconds at) { clock_.Set(start_ + at); }

  size_t Requests() { return server_->Calls("StreamRequest").size(); }
  size_t Opens() { return server_->Calls("Stream").size(); }
  size_t Messages() {
    std::lock_guard lk(logMu_);
    return messages_.size();
  }
  std::vector<std::string> ErrorLines() {
    std::lock_guard lk(logMu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      if (nlohmann::json::parse(l).at("level") == "ERROR") out.push_back(l);
    }
    return out;
  }

  base::VirtualClock clock_;
  // Declared after clock_ so it is initialised from it; every AdvanceTo is relative to this
  // instant.
  base::TimePoint start_ = clock_.Now();
  std::unique_ptr<tools::devcontrol::Server> server_;
  std::unique_ptr<pv::PeerClient> client_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  pv::Metadata md_ = {{"node_id-bin", "node-a"}, {"name-bin", "n1"}, {"log_record_id", "9"}};
  std::unique_ptr<hubcli::StreamManager> mgr_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::vector<pv::StreamResponse> messages_;
};

// Creation ticks fall at 3, 6 and 9 s and send ticks at 5 and 10 s of virtual time; each step sits
// just before or on a tick.
TEST_F(StreamManagerTest, OpensOnTheThirdSecondAndSendsEveryFifth) {
  mgr_->SetNetworkID(41);
  mgr_->Start();
  mgr_->Start();  // a second Start changes nothing
  AdvanceTo(2900ms);
  // Nothing should open before 3 s; the quiet window gives a wrongly opened stream time to show.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Opens(), 0u);
  EXPECT_FALSE(mgr_->GetStreamStatus());

  AdvanceTo(3000ms);
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5000ms));
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));
  auto opens = server_->Calls("Stream");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].metadata.at("node_id-bin"), "node-a");
  EXPECT_EQ(opens[0].metadata.at("log_record_id"), "9");

  // The stream opened at 3 s, but its first request waits for the 5 s send tick.
  AdvanceTo(4900ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Requests(), 0u) << "no request before the first send tick";

  AdvanceTo(5000ms);
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 1, 5000ms));
  EXPECT_EQ(server_->Calls("StreamRequest")[0].request, "network_id: 41");
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));

  // Further creation ticks open nothing while the stream is up.
  AdvanceTo(9000ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Opens(), 1u);
  AdvanceTo(10000ms);
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 2, 5000ms));
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(StreamManagerTest, NoStreamWithoutANetworkNumber) {
  mgr_->Start();
  EXPECT_TRUE(mgr_->IsActive());
  AdvanceTo(6000ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Opens(), 0u);
  EXPECT_FALSE(mgr_->GetStreamStatus());
  // The number set later is picked up by the next tick.
  mgr_->SetNetworkID(42);
  // Setting the number with no stream open does not stop the manager, so the 9 s tick opens a
  // stream and the 10 s tick sends 42.
  AdvanceTo(9000ms);
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5000ms));
  AdvanceTo(10000ms);
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 1, 5000ms));
  EXPECT_EQ(server_->Calls("StreamRequest")[0].request, "network_id: 42");
}

TEST_F(StreamManagerTest, ReopensAfterTheServerEndsTheStream) {
  mgr_->SetNetworkID(41);
  mgr_->Start();
  AdvanceTo(3000ms);
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5000ms));
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));

  // The server ends the call, so Recv fails, the error is logged and the stream dropped, while the
  // manager stays started and keeps 41.
  server_->EndStreams();
  ASSERT_TRUE(Eventually([&] { return !mgr_->GetStreamStatus(); }));
  EXPECT_TRUE(mgr_->IsActive());
  EXPECT_EQ(mgr_->GetNetworkID(), 41);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  auto j = nlohmann::json::parse(errors[0]);
  EXPECT_EQ(j.at("prefix"), "zarvex-cli");
  EXPECT_THAT(j.at("message").get<std::string>(), ::testing::HasSubstr("Canceled"));
  EXPECT_EQ(j.at("file"), "stream_manager.cpp");

  // The 5 s send tick passed with no stream; the creation tick at 6 s reopens, and the new
  // stream's first request goes out at 10 s.
  AdvanceTo(6000ms);
  ASSERT_TRUE(Eventually([&] { return Opens() == 2 && mgr_->GetStreamStatus(); }));
  // The new stream sends on the same 5 s ticker.
  AdvanceTo(10000ms);
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 1, 5000ms));
}

TEST_F(StreamManagerTest, StopEndsTheStreamAtOnceAndClearsTheNumber) {
  mgr_->SetNetworkID(41);
  mgr_->Start();
  AdvanceTo(3000ms);
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));
  // One message through, so the receive thread is surely waiting in Recv.
  AdvanceTo(5000ms);
  ASSERT_TRUE(Eventually([&] { return Messages() == 1; }));

  // Stop cancels the stream's context before half-closing it, so the receive thread blocked in
  // Recv ends and the join returns well within the 5 s bound.
  auto t0 = std::chrono::steady_clock::now();
  mgr_->Stop();  // no virtual time passes: Stop does not wait for a send tick
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(mgr_->IsActive());
  EXPECT_EQ(mgr_->GetNetworkID(), 0);
  EXPECT_TRUE(server_->WaitForOpenStreams(0, 5000ms));
  EXPECT_EQ(ErrorLines().size(), 1u) << "the cancelled receive is logged";
  mgr_->Stop();  // a second Stop does nothing

  // Stopped: ticks open nothing.
  mgr_->SetNetworkID(41);
  // No ticker runs while stopped, and the number set meanwhile is only stored, so moving to 9 s
  // opens nothing.
  AdvanceTo(9000ms);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Opens(), 1u);

  // Stop without a stream keeps the number.
  mgr_->Start();
  // No stream was open in this started period, so Stop leaves the number at 41.
  mgr_->Stop();
  EXPECT_EQ(mgr_->GetNetworkID(), 41);
}

TEST_F(StreamManagerTest, SetNetworkIDSwitchesTheStream) {
  mgr_->SetNetworkID(41);
  mgr_->Start();
  AdvanceTo(3000ms);
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));
  AdvanceTo(5000ms);
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 1, 5000ms));

  // A stream is open, so setting the number stops the manager first and then stores 42; it must be
  // started again.
  mgr_->SetNetworkID(42);
  EXPECT_FALSE(mgr_->IsActive());
  EXPECT_EQ(mgr_->GetNetworkID(), 42);
  EXPECT_TRUE(server_->WaitForOpenStreams(0, 5000ms));
  md_["log_record_id"] = "10";
  // New tickers count from 5 s of virtual time, creation at 8 s and send at 10 s, so the second
  // request overall falls before 13 s and carries 42.
  mgr_->Start();
  AdvanceTo(8000ms);
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5000ms));
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));
  // The new stream carries the metadata of the moment it opened.
  EXPECT_EQ(server_->Calls("Stream").back().metadata.at("log_record_id"), "10");
  AdvanceTo(13000ms);
  ASSERT_TRUE(server_->WaitForCalls("StreamRequest", 2, 5000ms));
  EXPECT_EQ(server_->Calls("StreamRequest").back().request, "network_id: 42");
}

TEST_F(StreamManagerTest, OpenFailuresAreRetriedOnEveryTick) {
  // Every open fails with Unavailable until the fault is cleared; each failure is logged and
  // leaves no stream.
  server_->SetFault("Stream", {grpc::StatusCode::UNAVAILABLE, "try later", 0ms});
  mgr_->SetNetworkID(41);
  mgr_->Start();
  AdvanceTo(3000ms);
  ASSERT_TRUE(Eventually([&] { return ErrorLines().size() == 1; }));
  EXPECT_FALSE(mgr_->GetStreamStatus());
  server_->ClearFaults();
  AdvanceTo(6000ms);
  ASSERT_TRUE(server_->WaitForOpenStreams(1, 5000ms));
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));
}

// The open itself fails, and since run stores the stream only after a successful open, no caller
// can see one even briefly.
TEST_F(StreamManagerTest, AnOpenThatFailsNeverShowsAStream) {
  // The manager's stubs point at a port where nothing listens.
  int port = server_->Port();
  server_->Shutdown();
  client_ = pv::NewPeerClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  mgr_ = std::make_unique<hubcli::StreamManager>(
      *client_, ctx_, [this] { return md_; }, [](const pv::StreamResponse&) {},
      hubcli::StreamManager::kSendInterval, clock_);
  mgr_->SetNetworkID(41);
  mgr_->Start();
  std::atomic<bool> sawStream{false}, stop{false};
  // Polls the status without pause to catch any moment a stream would show.
  std::thread watcher([&] {
    while (!stop) {
      if (mgr_->GetStreamStatus()) sawStream = true;
    }
  });
  AdvanceTo(3000ms);
  ASSERT_TRUE(Eventually([&] { return ErrorLines().size() == 1; }));
  std::this_thread::sleep_for(kQuiet);
  stop = true;
  watcher.join();
  EXPECT_FALSE(sawStream);
  auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << "only the open fails: no stream is received from";
  EXPECT_THAT(nlohmann::json::parse(errors[0]).at("message").get<std::string>(),
              ::testing::StartsWith("rpc error: code = Unavailable"));
}

// What the test sees of the stream, which Stop destroys.
struct StuckState {
  // Kept in the client, not the stream, so the test can read it after Stop has destroyed the
  // stream.
  std::atomic<bool> sending{false}, closed{false};
};

// A stream whose Send blocks in the transport until the call's context ends,
// and whose half-close waits for a Send in progress, as gRPC's does.
class StuckStream final : public pv::Peer_StreamClient {
 public:
  StuckStream(base::Context ctx, StuckState& st) : ctx_(std::move(ctx)), st_(st) {}
  // Holds sendMu for as long as it waits, so a CloseSend that starts meanwhile blocks until Send
  // returns.
  base::Error Send(const pv::StreamRequest&) override {
    std::lock_guard lk(sendMu);
    st_.sending = true;
    // The limit only keeps a faulty Stop from hanging the test.
    return ctx_.WaitFor(3s) ? pv::ErrEOF : base::Error();
  }
  base::Result<pv::StreamResponse> Recv() override {
    // Blocks until the context ends or the limit passes, then fails as a cancelled receive.
    ctx_.WaitFor(3s);
    return base::Error(base::ErrCanceled);
  }
  base::Error CloseSend() override {
    // Takes the same mutex as Send, so it cannot finish while a Send is stuck.
    std::lock_guard lk(sendMu);
    st_.closed = true;
    return {};
  }
  const base::Context& Context() const override { return ctx_; }
  base::Result<pv::Metadata> Header() override { return pv::Metadata{}; }
  pv::Metadata Trailer() override { return {}; }
  base::Error SendMsg(const google::protobuf::Message&) override { return {}; }
  base::Error RecvMsg(google::protobuf::Message*) override { return {}; }

  std::mutex sendMu;

 private:
  base::Context ctx_;
  StuckState& st_;
};

class StuckClient final : public pv::PeerClient {
 public:
// Every unary method fails with "not served"; only Stream is used here.
#define STUCK_UNARY(M)                                                         \
  base::Result<pv::M##Response> M(const base::Context&, const pv::M##Request&, \
                                  const pv::CallOptions&) override {           \
    return base::New("not served");                                            \
  }
  STUCK_UNARY(Login)
  STUCK_UNARY(Logout)
  STUCK_UNARY(GetLoginRecord)
  STUCK_UNARY(Get)
  STUCK_UNARY(JoinNetwork)
  STUCK_UNARY(JoinNodeNetwork)
  STUCK_UNARY(UpdateNodeMemberP2PID)
  STUCK_UNARY(UpdateMemberP2PID)
  STUCK_UNARY(GetNetworks)
  STUCK_UNARY(GetNodeNetworks)
  STUCK_UNARY(GetNetworkByIdentifier)
  STUCK_UNARY(GetNetworkByUUID)
  STUCK_UNARY(GetOnlineRoutesMember)
  STUCK_UNARY(UpdateName)
  STUCK_UNARY(UpdateNodeName)
  STUCK_UNARY(UpdateVersion)
  STUCK_UNARY(UpdateNodeVersion)
  STUCK_UNARY(UpdateStatus)
  STUCK_UNARY(UpdateNodeStatus)
  STUCK_UNARY(Heartbeat)
  STUCK_UNARY(UpdateMemberEndpoint)
#undef STUCK_UNARY
  base::Result<std::unique_ptr<pv::Peer_StreamClient>> Stream(const base::Context& ctx,
                                                              const pv::CallOptions&) override {
    // The context is the one the manager made for this stream, so cancelling it releases the stuck
    // Send and Recv.
    return std::unique_ptr<pv::Peer_StreamClient>(std::make_unique<StuckStream>(ctx, state));
  }
  StuckState state;
};

TEST_F(StreamManagerTest, StopDoesNotWaitBehindASendStuckInAWrite) {
  StuckClient stuck;
  mgr_ = std::make_unique<hubcli::StreamManager>(
      stuck, ctx_, [this] { return md_; }, [](const pv::StreamResponse&) {},
      hubcli::StreamManager::kSendInterval, clock_);
  mgr_->SetNetworkID(41);
  mgr_->Start();
  AdvanceTo(3000ms);
  ASSERT_TRUE(Eventually([&] { return mgr_->GetStreamStatus(); }));
  // The 5 s send tick starts a Send that blocks until the stream's context ends.
  AdvanceTo(5000ms);
  ASSERT_TRUE(Eventually([&] { return stuck.state.sending.load(); }));

  auto t0 = std::chrono::steady_clock::now();
  // Stop cancels before CloseSend: the cancel ends the stuck Send, which frees sendMu for
  // CloseSend; in the other order CloseSend would wait out the 3 s limit and miss the 1 s bound.
  mgr_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(stuck.state.closed) << "the sending side is still half-closed";
  EXPECT_FALSE(mgr_->GetStreamStatus());
  EXPECT_EQ(mgr_->GetNetworkID(), 0);
  // The manager refers to the local stuck client, so it is destroyed here, before stuck goes out
  // of scope.
  mgr_.reset();
}

}  // namespace
