// Pings and member status over a fake daemon.
#include "tools/testing/hubcli_client_testing.h"

namespace hubcli::testing {
namespace {

using base::testing::IsOk;

class PingTest : public ClientFixture {
 protected:
  // Joins u-a and makes peerA, peerB and peerC its online members.
  void JoinWithMembers() {
    MakeClient();
    ASSERT_THAT(client->JointNetwork("u-a"), IsOk());
    pv::StreamResponse m;
    int host = 2;
    for (const char* p : {"peerA", "peerB", "peerC"}) {
      auto& om = (*m.mutable_members())[std::string("n-") + p];
      om.set_p2p_id(p);
      om.set_ip("10.8.0." + std::to_string(host++));
    }
    // The reconciliation's own first pings are not part of these tests.
    d = Daemon(0);
    d->SetPing("peerA", {std::chrono::milliseconds(5), {}});
    d->SetPing("peerB", {std::chrono::nanoseconds(0), {}});  // not connected, no provider
    d->SetPing("peerC", {std::chrono::nanoseconds(0), base::New("routing: not found")});
    client->handleStreamResponse(m);
    // Their times are stored once each ping task is done with the daemon.
    ASSERT_TRUE(Eventually([&] {
      return d->Pinged().size() == 3 && client->GetPing("peerA") == 5ms &&
             client->GetPingMap().count("peerB") == 1;
    }));
  }
  std::shared_ptr<FakeDaemon> d;
};

TEST_F(PingTest, WithoutANetworkNothingIsPingedOrKnown) {
  MakeClient();
  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  client->PingAll(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(client->GetPeerStatus("peerA").error().Message(), "current network not connected");
  EXPECT_EQ(client->Ping(ctx, "peerA").error().Message(), "current network not connected");
  EXPECT_EQ(client->GetPing("never"), std::chrono::nanoseconds(0));
  EXPECT_TRUE(client->GetPingMap().empty());
  EXPECT_FALSE(client->GetLocalPeers());
  EXPECT_FALSE(client->GetRoutes());
  EXPECT_FALSE(client->GetOtherMembers());
}

TEST_F(PingTest, PingAllStoresAnsweredTimesAndEndsWithItsContext) {
  JoinWithMembers();
  EXPECT_EQ(client->GetPingMap(),
            (std::map<std::string, std::chrono::nanoseconds>{{"peerA", 5ms}, {"peerB", 0ns}}));

  // peerA answers anew, peerB's ping now fails, peerC's still does.
  d->SetPing("peerA", {std::chrono::milliseconds(7), {}});
  d->SetPing("peerB", {std::chrono::nanoseconds(0), base::New("no route")});
  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  client->PingAll(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto m = client->GetPingMap();
  EXPECT_EQ(m.at("peerA"), 7ms);
  EXPECT_EQ(m.at("peerB"), 0ns) << "a failed ping keeps the older time";
  EXPECT_FALSE(m.count("peerC"));

  EXPECT_EQ(*client->GetPeerStatus("peerA"), "Not Connected");
  d->SetState("peerA", "relay");
  EXPECT_EQ(*client->GetPeerStatus("peerA"), "relay");
  EXPECT_EQ(*client->Ping(ctx, "peerA"), 7ms);

  // The table outlives the network.
  ASSERT_THAT(client->JointNetwork("u-b"), IsOk());
  EXPECT_EQ(client->GetPingMap().at("peerA"), 7ms);
}

TEST_F(PingTest, AnUnreachableMemberHoldsPingAllOnlyAsLongAsItsContext) {
  JoinWithMembers();
  // A peer without an answer waits for the context: the 1 s limit of the
  // agent's member listing, shortened here.
  pv::StreamResponse m;
  auto& om = (*m.mutable_members())["n-slow"];
  om.set_p2p_id("peerSlow");
  om.set_ip("10.8.0.20");
  client->handleStreamResponse(m);
  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  client->PingAll(ctx);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(client->GetPingMap().count("peerSlow"));
}

TEST_F(PingTest, TheBackgroundPassRunsEveryThirtySecondsWhileMembersAreOnline) {
  MakeClient();
  // No network: ticks ping nothing.
  clock.Advance(30s);
  std::this_thread::sleep_for(50ms);
  JoinWithMembers();
  int before = d->pingCalls.load();
  ASSERT_TRUE(clock.WaitForTimers(1, base::Context::Background()));
  clock.Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d->pingCalls.load(), before) << "not before the period";
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return d->pingCalls.load() == before + 3; }));
  EXPECT_EQ(client->GetPing("peerA"), 5ms);
}

// The pass is timed on the clock's monotonic line: a step of the wall clock
// (a board that boots in 1970 and then syncs, or one set back) changes
// nothing about when the next pass runs.
TEST_F(PingTest, AStepOfTheWallClockNeitherReplaysNorStopsThePass) {
  JoinWithMembers();
  const int before = d->pingCalls.load();
  ASSERT_TRUE(clock.WaitForTimers(1, base::Context::Background()));
  clock.StepWall(std::chrono::hours(24 * 365 * 55));
  clock.Advance(30s);
  EXPECT_TRUE(Eventually([&] { return d->pingCalls.load() == before + 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d->pingCalls.load(), before + 3) << "one pass, no replay of skipped periods";
  clock.StepWall(-std::chrono::hours(24 * 365 * 60));
  clock.Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d->pingCalls.load(), before + 3);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return d->pingCalls.load() == before + 6; }))
      << "a backward step does not stop the pass";
}

TEST_F(PingTest, AThrowingPingEndsOnlyItsOwnTask) {
  JoinWithMembers();
  d->SetThrowFor("peerA");
  ::testing::internal::CaptureStdout();
  client->PingAndSore(base::Context::Background(), "peerA");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "PingAndSore panic: ping of peerA blew up\n");
  d->SetThrowFor("");
  client->PingAndSore(base::Context::Background(), "peerA");
  EXPECT_EQ(client->GetPing("peerA"), 5ms);
}

}  // namespace
}  // namespace hubcli::testing
