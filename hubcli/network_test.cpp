// Joining, switching and closing networks against the development control
// plane, with fake daemons.
#include <future>

#include "tools/testing/hubcli_client_testing.h"
#include "hubcli/settings.h"

namespace hubcli::testing {
namespace {

using base::testing::IsOk;

class NetworkTest : public ClientFixture {
 protected:
  NetworkTest() { settleMonitor = true; }
  std::vector<tools::devcontrol::CallRecord> OfflineReports() {
    return control->Calls("UpdateStatus");
  }
  static std::string Offline(const std::string& uuid) {
    return "uuid: \"" + uuid + "\" status: PEER_STATUS_OFFLINE";
  }
};

TEST_F(NetworkTest, JoinBuildsTheDaemonReportsItAndStartsTheStream) {
  DaemonCfg dc;
  dc.ProviderServers = {"http://127.0.0.1:1"};
  dc.TUNName = "tun9";
  dc.MTU = 1400;
  dc.StreamNum = 1;
  dc.EnableMdns = false;
  dc.EnableNATMap = false;
  dc.Metric = 321;
  dc.PProf = "127.0.0.1:6060";
  dc.EnableBroadcastForward = true;
  auto key = nexmesh2::config::NewPrivateKey();
  ASSERT_THAT(key, IsOk());
  MakeClient({WithDaemonCfg(dc), WithPrivateKey((*key)->MarshalText())});

  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  auto joins = control->Calls("JoinNetwork");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].request, "uuid: \"u-a\" public_ip: \"203.0.113.7\"");

  ASSERT_EQ(Daemons(), 1u);
  auto d = Daemon(0);
  const auto& cfg = *d->cfg;
  EXPECT_EQ(cfg.ProviderServers, dc.ProviderServers);
  EXPECT_EQ(cfg.TUNName, "tun9");
  EXPECT_EQ(cfg.MTU, 1400);
  EXPECT_EQ(cfg.LocalAddr.String(), "10.8.0.1/16");
  EXPECT_EQ(cfg.Metric, 321u);
  EXPECT_TRUE(cfg.EnableBroadcastForward);
  EXPECT_EQ(cfg.PeerID, "");
  ASSERT_TRUE(cfg.PrivateKey);
  EXPECT_EQ(cfg.PrivateKey->MarshalText(), (*key)->MarshalText());
  EXPECT_EQ(cfg.ListenAddrs,
            (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1",
                                      "/ip6/::/tcp/0", "/ip6/::/udp/0/quic-v1"}));
  EXPECT_EQ(cfg.Bootstraps, *DefaultBootstraps());
  auto builtIn = BuiltinRelays();
  ASSERT_GE(cfg.Relays.size(), builtIn.size() + 1);
  EXPECT_TRUE(std::equal(builtIn.begin(), builtIn.end(), cfg.Relays.begin()));
  EXPECT_EQ(std::count(cfg.Relays.begin(), cfg.Relays.end(), kRelayA), 1);
  EXPECT_EQ(cfg.StreamNum, 1);
  EXPECT_FALSE(cfg.EnableMdns);
  EXPECT_FALSE(cfg.EnableNATMap);
  EXPECT_EQ(cfg.PProf, "127.0.0.1:6060");
  EXPECT_TRUE(cfg.Peers.empty());
  EXPECT_TRUE(cfg.LogConfigs.empty());
  EXPECT_TRUE(cfg.LogLevel.empty());
  EXPECT_EQ(d->started.load(), 1);

  auto p2p = control->Calls("UpdateMemberP2PID");
  ASSERT_EQ(p2p.size(), 1u);
  EXPECT_EQ(p2p[0].request, "network_id: 41 p2p_id: \"12D3KooWSelf0\"");
  auto cur = client->Current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Uid, "u-a");
  EXPECT_EQ(cur->id, 41);
  EXPECT_EQ(cur->Name, "lab");
  EXPECT_EQ(cur->Ip, "10.8.0.1/32");
  EXPECT_TRUE(OfflineReports().empty());

  // Calls after the join carry its log record id, the stream too.
  EXPECT_FALSE(joins[0].metadata.count("log_record_id"));
  EXPECT_EQ(p2p[0].metadata.at("log_record_id"), "1");
  ASSERT_THAT(client->UpdateEndpoint("10.8.0.1:9091"), IsOk());
  auto ep = control->Calls("UpdateMemberEndpoint");
  ASSERT_EQ(ep.size(), 1u);
  EXPECT_EQ(ep[0].request, "network_id: 41 endpoint: \"10.8.0.1:9091\"");
  EXPECT_EQ(ep[0].metadata.at("log_record_id"), "1");
  ASSERT_TRUE(OpenStream());
  auto streams = control->Calls("Stream");
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().metadata.at("log_record_id"), "1");
  EXPECT_EQ(streams.back().metadata.at("name-bin"), "名字 a");
  EXPECT_FALSE(streams.back().deadline) << "the stream has no time-out";
}

TEST_F(NetworkTest, FailedJoinsReportOfflineAndLeaveNoDaemonRunning) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;   // the join's error text
    size_t daemonsMade;  // by the factory
    bool closed;         // the made daemon was closed
  };
  std::vector<Case> cases = {
      {"call fails",
       [&] {
         control->SetFault("JoinNetwork", {grpc::StatusCode::UNAVAILABLE, "down", 0ms});
       },
       "rpc error: code = Unavailable desc = down", 0, false},
      {"log record 0",
       [&] {
         control->SetJoinRewrite([](pv::JoinNetworkResponse* r) { r->set_log_record_id(0); });
       },
       "join network faild log record id is 0", 0, false},
      {"ip not CIDR",
       [&] {
         control->SetJoinRewrite([](pv::JoinNetworkResponse* r) { r->set_ip("10.8.0.300/16"); });
       },
       "invalid CIDR address: 10.8.0.300/16", 0, false},
      {"factory fails", [&] { factoryErr = base::New("TUN busy"); }, "TUN busy", 0, false},
      {"p2p id report fails",
       [&] {
         control->SetFault("UpdateMemberP2PID", {grpc::StatusCode::INTERNAL, "db", 0ms});
       },
       "rpc error: code = Internal desc = db", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClient();
    c.arrange();
    auto err = client->JointNetwork("u-a");
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_FALSE(client->Current());
    EXPECT_EQ(Daemons(), c.daemonsMade);
    if (c.closed) {
      EXPECT_EQ(Daemon(0)->closed.load(), 1);
    }
    auto reports = OfflineReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].request, Offline("u-a"));

    // A later join goes through and makes its daemon afresh.
    control->ClearFaults();
    control->SetJoinRewrite(nullptr);
    factoryErr = {};
    ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
    EXPECT_EQ(Daemons(), c.daemonsMade + 1);
    // Under the same TUN name, which the closed daemon gave back.
    if (c.closed) {
      EXPECT_EQ(Daemon(1)->cfg->TUNName, Daemon(0)->cfg->TUNName);
    }

    client.reset();
    control->Shutdown();
    SetUp();  // a fresh control plane and counters for the next case
    daemons.clear();
  }
}

TEST_F(NetworkTest, JoinWithoutADaemonFactoryFailsClearly) {
  MakeClient({WithDaemonFactory(nullptr)});
  EXPECT_EQ(client->JointNetwork("u-a").Message(), "overlay daemon not available");
  MakeClient({WithDaemonFactory([](auto) -> base::Result<std::unique_ptr<nexmesh2::core::Daemon>> {
    return std::unique_ptr<nexmesh2::core::Daemon>();
  })});
  EXPECT_EQ(client->JointNetwork("u-a").Message(), "p2p daemon is not zav2e daemon");
}

TEST_F(NetworkTest, OfflineReportOnlyWhenNoNetworkOrNoStream) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  ASSERT_TRUE(OpenStream());
  // A failing join of the current network, with the stream up: no report.
  // (Only a network whose close failed to report is current without its
  // daemon; a join of it goes to the control plane again.)
  control->SetFault("UpdateStatus", {grpc::StatusCode::UNAVAILABLE, "later", 0ms});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(client->CloseNetwork("u-a").ok());
  (void)::testing::internal::GetCapturedStdout();
  control->ClearFaults();
  const size_t closeReports = OfflineReports().size();
  control->SetFault("JoinNetwork", {grpc::StatusCode::UNAVAILABLE, "down", 0ms});
  EXPECT_FALSE(client->JointNetwork("u-a").ok());
  EXPECT_TRUE(client->Current());
  EXPECT_TRUE(client->GetStreamStatus());
  EXPECT_EQ(OfflineReports().size(), closeReports);

  // The offline report's own failure is logged; the join's error returned.
  control->SetFault("UpdateStatus", {grpc::StatusCode::INTERNAL, "no", 0ms});
  EXPECT_EQ(client->JointNetwork("u-b").Message(), "rpc error: code = Unavailable desc = down");
  auto errors = Logged("ERROR");
  EXPECT_THAT(errors, ::testing::Contains("rpc error: code = Internal desc = no"));
  auto reports = OfflineReports();
  ASSERT_EQ(reports.size(), closeReports + 1);
  EXPECT_EQ(reports.back().request, Offline("u-b"));
}

TEST_F(NetworkTest, SwitchingClosesTheOldDaemonWithoutAReport) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  pv::StreamResponse m;
  auto& mem = (*m.mutable_members())["node-x"];
  mem.set_p2p_id("peerX");
  mem.set_ip("10.8.0.7");
  client->handleStreamResponse(m);
  ASSERT_EQ(Daemon(0)->Calls().size(), 1u);
  ASSERT_TRUE(OpenStream());

  ASSERT_THAT(client->JointNetwork("u-b"), IsOk());
  EXPECT_EQ(Daemon(0)->closed.load(), 1);
  EXPECT_TRUE(LoggedLine("network closedu-a"));
  EXPECT_TRUE(OfflineReports().empty());
  EXPECT_TRUE(client->GetOldRoute().empty());
  EXPECT_EQ(client->Current()->Uid, "u-b");
  // The new daemon gets every member, also one the old network had.
  client->handleStreamResponse(m);
  auto calls = Daemon(1)->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "add");
  EXPECT_EQ(calls[0].id, "peerX");
  // A relay named by both networks is handed over once; A's lives on.
  const auto& relays = Daemon(1)->cfg->Relays;
  EXPECT_EQ(std::count(relays.begin(), relays.end(), kRelayA), 1);
  EXPECT_EQ(std::count(relays.begin(), relays.end(), kRelayB), 1);
  // The stream follows the new network.
  ASSERT_TRUE(OpenStream());
  clock.Advance(5s);
  ASSERT_TRUE(control->WaitForCalls("StreamRequest", 1, 5000ms));
  EXPECT_EQ(control->Calls("StreamRequest").back().request, "network_id: 42");
}

TEST_F(NetworkTest, CloseNetworkKeepsTheNetworkWhenTheReportFails) {
  MakeClient();
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(client->CloseNetwork("u-a"), IsOk());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing current: nothing printed";

  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  ASSERT_TRUE(OpenStream());
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(client->CloseNetwork("u-other"), IsOk());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "u-other u-a\n");
  EXPECT_EQ(Daemon(0)->closed.load(), 0);

  control->SetFault("UpdateStatus", {grpc::StatusCode::UNAVAILABLE, "later", 0ms});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(pv::StatusCode(client->CloseNetwork("u-a")), grpc::StatusCode::UNAVAILABLE);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(client->Current()) << "the network stays current";
  EXPECT_EQ(Daemon(0)->closed.load(), 1) << "its daemon closed";
  EXPECT_TRUE(client->GetStreamStatus()) << "the stream keeps running";

  control->ClearFaults();
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(client->CloseNetwork("u-a"), IsOk());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(client->Current());
  EXPECT_FALSE(client->GetStreamStatus());
  EXPECT_TRUE(LoggedLine("network closedu-a"));
  auto reports = OfflineReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].request, Offline("u-a"));
}

// A membership message that comes while CloseNetwork waits for its offline
// report finds no daemon to reconcile into; the next join's daemon gets
// every member's routes.
TEST_F(NetworkTest, MessageDuringCloseThenRejoinGivesTheNewDaemonEveryMember) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  pv::StreamResponse m;
  for (auto [node, p2p, ip] : {std::tuple{"node-x", "peerX", "10.8.0.7"},
                               std::tuple{"node-y", "peerY", "10.8.0.8"}}) {
    auto& mem = (*m.mutable_members())[node];
    mem.set_p2p_id(p2p);
    mem.set_ip(ip);
  }
  client->handleStreamResponse(m);
  ASSERT_EQ(Daemon(0)->Calls().size(), 2u);

  // The report is held at the control plane; the message arrives meanwhile.
  control->SetFault("UpdateStatus", {grpc::StatusCode::OK, "", 3000ms});
  ::testing::internal::CaptureStdout();
  auto closing = std::async(std::launch::async, [&] { return client->CloseNetwork("u-a"); });
  ASSERT_TRUE(control->WaitForCalls("UpdateStatus", 1, 5000ms));
  client->handleStreamResponse(m);
  ASSERT_EQ(closing.wait_for(0ms), std::future_status::timeout)
      << "the message must come while the report is on its way";
  EXPECT_THAT(closing.get(), IsOk());
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Daemon(0)->refused.load(), 0) << "no call reached the closed daemon";
  EXPECT_TRUE(client->GetOldRoute().empty());
  EXPECT_FALSE(client->Current());

  control->ClearFaults();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  client->handleStreamResponse(m);
  auto calls = Daemon(1)->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "add");
  EXPECT_EQ(calls[0].id, "peerX");
  EXPECT_EQ(calls[1].op, "add");
  EXPECT_EQ(calls[1].id, "peerY");
}

// After a close whose report failed the network stays current with its
// daemon closed: messages and pings no longer reach that daemon.
TEST_F(NetworkTest, AClosedNetworkGetsNoRouteCallsOrPings) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  control->SetFault("UpdateStatus", {grpc::StatusCode::UNAVAILABLE, "later", 0ms});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(client->CloseNetwork("u-a").ok());
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(client->Current());
  pv::StreamResponse m;
  auto& mem = (*m.mutable_members())["node-x"];
  mem.set_p2p_id("peerX");
  mem.set_ip("10.8.0.7");
  client->handleStreamResponse(m);
  client->PingAndSore(base::Context::Background(), "peerX");
  EXPECT_EQ(client->GetPeerStatus("peerX").error().Message(),
            "current network daemon not connected");
  EXPECT_EQ(Daemon(0)->refused.load(), 0);
  EXPECT_TRUE(Daemon(0)->Calls().empty());
  EXPECT_TRUE(client->GetOldRoute().empty());
}

TEST_F(NetworkTest, AnswersOutsideTheUsualAreTakenAsGiven) {
  // A log record id beyond 32 bits travels as its full decimal text.
  control->SetJoinRewrite([](pv::JoinNetworkResponse* r) { r->set_log_record_id(2147483653); });
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  EXPECT_EQ(client->Metadata().at("log_record_id"), "2147483653");

  // An answer that is not "online" does nothing more and is no error.
  control->SetJoinRewrite([](pv::JoinNetworkResponse* r) { r->set_status("offline"); });
  ASSERT_THAT(client->JointNetwork("u-b"), IsOk());
  EXPECT_FALSE(client->Current()) << "a had been closed for the switch";
  EXPECT_EQ(Daemons(), 1u);

  // Close with a network current closes its daemon without a report.
  control->SetJoinRewrite(nullptr);
  ASSERT_THAT(client->JointNetwork("u-b"), IsOk());
  ASSERT_THAT(client->Close(), IsOk());
  EXPECT_EQ(Daemon(1)->closed.load(), 1);
  EXPECT_TRUE(LoggedLine("network closedu-b"));
  EXPECT_TRUE(OfflineReports().empty());
}

// A join of the network already current succeeds and keeps its running
// daemon (a second one could not take the TUN interface); after a close
// whose report failed left the network current without a daemon, a join
// builds a new one that gets every member's routes.
TEST_F(NetworkTest, RejoiningTheCurrentNetworkKeepsItsDaemonOrReplacesAClosedOne) {
  MakeClient();
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  pv::StreamResponse m;
  auto& mem = (*m.mutable_members())["node-x"];
  mem.set_p2p_id("peerX");
  mem.set_ip("10.8.0.7");
  client->handleStreamResponse(m);
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  ASSERT_EQ(Daemons(), 1u);
  EXPECT_EQ(Daemon(0)->closed.load(), 0);
  EXPECT_EQ(control->Calls("JoinNetwork").size(), 1u);
  EXPECT_EQ(client->GetOldRoute().size(), 1u) << "its routes stay";
  EXPECT_TRUE(LoggedLine("network already joined: u-a"));

  ASSERT_TRUE(OpenStream());
  control->SetFault("UpdateStatus", {grpc::StatusCode::UNAVAILABLE, "later", 0ms});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(client->CloseNetwork("u-a").Message().empty());
  (void)::testing::internal::GetCapturedStdout();
  control->ClearFaults();
  ASSERT_TRUE(client->Current());
  ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
  ASSERT_EQ(Daemons(), 2u);
  EXPECT_EQ(Daemon(0)->closed.load(), 1);
  EXPECT_EQ(Daemon(1)->closed.load(), 0);
  client->handleStreamResponse(m);
  ASSERT_EQ(Daemon(1)->Calls().size(), 1u) << "the new daemon gets its routes";
}

}  // namespace
}  // namespace hubcli::testing
