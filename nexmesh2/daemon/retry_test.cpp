// The daemon's waits in virtual time: a peer's connect attempts and the
// provider advertiser's schedule.
#include <gtest/gtest.h>

#include "nexmesh2/daemon/daemon_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::IPv4;
using testing::P;
using testing::ReadFile;
using testing::WaitLog;

// A peer nobody can find (the provider service refuses): each connect makes
// kConnectTries lookups kConnectRetryWait apart and then gives up with a
// warning; a stream request connects twice before it opens nothing.
TEST(ConnectRetryTest, FiveTriesTwoSecondsApartTwiceThenGiveUp) {
  base::VirtualClock clock;
  auto log = testing::TempDir() + "/d.log";
  auto peer = testing::NewIdentity();
  auto cfg = testing::LoopbackConfig("10.7.0.1/24", {"http://127.0.0.1:1"}, log);
  cfg->Peers = {{peer.id, {P("10.7.0.2/32")}, {}}};
  auto n = testing::MakeNode(cfg, 1, &clock);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  (void)n->d->Start();
  // The advertiser's timer (its first attempt failed: 60 s).
  ASSERT_TRUE(testing::Eventually([&] { return n->impl()->AdvertiseRounds() == 1; }));
  const size_t idle = clock.ArmedTimers();

  n->tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
  const std::string find = "fail to find peer " + peer.id;
  const std::string giveUp = "fail to connect peer " + peer.id;
  const size_t tries = kConnectTries;
  for (size_t i = 1; i <= 2 * tries; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitLog(log, find, i));
    // The retry wait and the peer's retirement ticker.
    ASSERT_TRUE(clock.WaitForTimers(idle + 2, base::Context::Background()));
    auto text = ReadFile(log);
    EXPECT_EQ(Count(text, find), i);
    EXPECT_EQ(Count(text, giveUp), (i - 1) / tries);
    // Not a moment earlier than the wait.
    clock.Advance(kConnectRetryWait - 1ms);
    EXPECT_EQ(clock.ArmedTimers(), idle + 2);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(WaitLog(log, giveUp, 2));
  EXPECT_TRUE(WaitLog(log, "fail to open " + peer.id + " stream"));
  // Nothing more until the next packet asks again.
  clock.Advance(kConnectRetryWait * kConnectTries);
  EXPECT_FALSE(WaitLog(log, find, 2 * tries + 1, 300ms));
}

// Advertises at start, then 30 min after a success and 60 s after a
// failure, and at once when the host's addresses change; each attempt
// restarts the schedule.
TEST(AdvertiserTest, ThirtyMinutesAfterSuccessSixtySecondsAfterFailureAndOnAddressChange) {
  base::VirtualClock clock;
  tools::devprovider::Server provider;
  auto port = provider.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  auto log = testing::TempDir() + "/d.log";
  auto self = testing::NewIdentity();
  auto cfg = testing::LoopbackConfig(
      "10.7.0.1/24", {"http://127.0.0.1:" + std::to_string(*port)}, log, self);
  auto n = testing::MakeNode(cfg, 1, &clock);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  auto* d = n->impl();
  (void)n->d->Start();
  auto rounds = [&](uint64_t k) {
    return testing::Eventually([&] { return d->AdvertiseRounds() == k; });
  };
  ASSERT_TRUE(rounds(1));
  EXPECT_EQ(provider.Adds(), 1u);

  // Down: the periodic attempt fails, and is retried every 60 s.
  provider.Stop();
  clock.Advance(kAdvertiseInterval - 1s);
  EXPECT_FALSE(testing::Eventually([&] { return d->AdvertiseRounds() > 1; }, 300ms));
  clock.Advance(1s);
  ASSERT_TRUE(rounds(2));
  EXPECT_TRUE(WaitLog(log, "fail to advertise: ", 1));
  clock.Advance(kAdvertiseRetry);
  ASSERT_TRUE(rounds(3));
  EXPECT_TRUE(WaitLog(log, "fail to advertise: ", 2));

  // Back: the next retry succeeds.
  ASSERT_TRUE(provider.Start("127.0.0.1", *port).ok());
  clock.Advance(kAdvertiseRetry);
  ASSERT_TRUE(rounds(4));
  EXPECT_EQ(testing::Count(ReadFile(log), "success to advertise: " + self.id), 2u);

  // An address change ten minutes on advertises at once, new address included.
  clock.Advance(10min);
  auto* h = n->d->Host();
  const auto extra = *Multiaddr::FromString("/ip4/198.51.100.9/tcp/4001");
  h->SetAddrsFactory([extra](std::vector<Multiaddr> a) {
    a.push_back(extra);
    return a;
  });
  h->SignalAddressChange();
  ASSERT_TRUE(rounds(5));
  EXPECT_TRUE(WaitLog(log, "recv EvtLocalAddressesUpdated evt: "));
  EXPECT_NE(provider.Record(self.id).find("198.51.100.9"), std::string::npos);
  // The schedule restarted with it: nothing when the earlier one was due.
  clock.Advance(kAdvertiseInterval - 10min);
  EXPECT_FALSE(testing::Eventually([&] { return d->AdvertiseRounds() > 5; }, 300ms));
  clock.Advance(10min);
  ASSERT_TRUE(rounds(6));
  EXPECT_EQ(testing::Count(ReadFile(log), "success to advertise: " + self.id), 4u);
}

}  // namespace
}  // namespace nexmesh2::daemon
