#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "libp2p/host/autorelay/autorelay_testing.h"

namespace libp2p::host::autorelay {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::HasMessage;
using testing::Eventually;
using testing::FakeHost;
using testing::FakePeer;
using testing::NewPeer;
using testing::StaticSource;

// Follows the candidate loop and the peer-source permits, so a test can wait
// until the engine has caught up with a virtual-time step.
class LoopTracer : public MetricsTracer {
 public:
  void CandidateLoopState(autorelay::CandidateLoopState s) override {
    std::lock_guard lk(mu);
    state = s;
  }
  void ScheduledWorkUpdated(const scheduledWorkTimes& t) override {
    std::lock_guard lk(mu);
    if (t.nextAllowedCallToPeerSource != lastAllowed) {
      lastAllowed = t.nextAllowedCallToPeerSource;
      permits++;
    }
  }
  // The candidate loop waits, and every permit issued has been used
  // (one may be left over while the loop waits for a trigger).
  bool AtRest(size_t calls) {
    std::lock_guard lk(mu);
    if (state == CandidateLoopState::kPeerSourceRateLimited) return permits == calls;
    if (state == CandidateLoopState::kWaitingForTrigger) return permits <= calls + 1;
    return false;
  }
  std::mutex mu;
  autorelay::CandidateLoopState state = CandidateLoopState::kStopped;
  TimePoint lastAllowed{};
  size_t permits = 0;
};

class RelayFinderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (ar) {
      EXPECT_FALSE(ar->Close());
      // Every task has ended: nothing listens on the bus any more.
      EXPECT_EQ(host.Subscribers(), 0u);
    }
  }

  void Make(std::vector<PeerId> peers, std::vector<Option> extra) {
    src = std::make_unique<StaticSource>(clock, std::move(peers));
    std::vector<Option> opts{WithClock(clock), WithPeerSource(src->Source()),
                             WithMetricsTracer(tracer)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto r = NewAutoRelay(host, std::move(opts));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ar = std::move(*r);
  }

  // The daemon's settings: one candidate is enough, 15 s boot delay.
  std::vector<Option> Daemon() { return {WithBootDelay(15s), WithMinCandidates(1)}; }

  // Moves virtual time in steps, letting the engine re-arm its timers after
  // each one (`armed` timers: the work timer, plus the boot timer until it
  // has fired).
  void Step(Duration total, Duration step, const std::function<size_t()>& armed) {
    for (Duration done{}; done < total; done += step) {
      clock.Advance(step);
      // A deadline equal to "now" re-arms the work timer 1 ns later, which is
      // already due: fire such timers before the next step.
      auto settled = [&] {
        return clock.ArmedTimers() >= armed() && tracer->AtRest(src->Calls().size());
      };
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Eventually(settled)) << "at +" << done.count();
        clock.Advance(Duration::zero());
      }
      ASSERT_TRUE(Eventually(settled)) << "at +" << done.count();
    }
  }
  size_t ArmedBefore(TimePoint bootAt) const {
    return const_cast<base::VirtualClock&>(clock).Now() < bootAt ? 2 : 1;
  }

  base::VirtualClock clock;
  FakeHost host{clock};
  std::shared_ptr<LoopTracer> tracer = std::make_shared<LoopTracer>();
  std::unique_ptr<StaticSource> src;
  std::unique_ptr<AutoRelay> ar;
};

TEST_F(RelayFinderTest, DaemonSettingsReserveAsSoonAsOneRelayPasses) {
  PeerId r = NewPeer();
  host.AddPeer(r, FakePeer{});
  Make({r}, Daemon());
  TimePoint start = clock.Now();
  ar->Start();
  ASSERT_TRUE(Eventually([&] { return ar->Finder().NumRelays() == 1; }));
  EXPECT_EQ(clock.Now(), start);  // no boot delay waited for
  EXPECT_EQ(ar->Status(), Reachability::kPrivate);
  EXPECT_TRUE(Eventually([&] { return host.IsProtected(r); }));
  EXPECT_TRUE(Eventually([&] { return host.AddressChanges() >= 1; }));
  EXPECT_EQ(ar->Finder().NumCandidates(), 0u);  // the attempt used the candidate up
  EXPECT_TRUE(ar->Finder().HasBackoff(r));
}

TEST_F(RelayFinderTest, DefaultsWaitForTheBootDelayWithTooFewCandidates) {
  PeerId a = NewPeer(), b = NewPeer();
  host.AddPeer(a, FakePeer{});
  host.AddPeer(b, FakePeer{});
  Make({a, b}, {});
  TimePoint bootAt = clock.Now() + 3min;
  ar->Start();
  ASSERT_TRUE(
      Eventually([&] { return ar->Finder().NumCandidates() == 2 && clock.ArmedTimers() == 2; }));
  Step(3min - 1s, 1s, [&] { return ArmedBefore(bootAt); });
  EXPECT_EQ(host.TotalReserves(), 0);
  EXPECT_EQ(ar->Finder().NumRelays(), 0u);
  Step(1s, 1s, [] { return 1; });
  EXPECT_TRUE(Eventually([&] { return ar->Finder().NumRelays() == 2; }));
}

TEST_F(RelayFinderTest, NodeTestRefusals) {
  Make({}, Daemon());
  struct Case {
    std::string name;
    FakePeer peer;
    std::function<std::string(const PeerId&)> message;
    base::Error sentinel;
  };
  std::vector<Case> cases = {
      {"unreachable",
       FakePeer{.connectFails = true},
       [](const PeerId& p) {
         return "error connecting to relay " + p.ToString() + ": dial refused";
       },
       {}},
      {"reached only through another relay", FakePeer{.relayedOnly = true}, nullptr,
       ErrNotPublicNode},
      {"no hop protocol", FakePeer{.hop = false}, nullptr, ErrProtocolNotSupported},
      {"protocol query fails",
       FakePeer{.protocolQueryFails = true},
       [](const PeerId& p) {
         return "error checking relay protocol support for peer " + p.ToString() +
                ": peerstore closed";
       },
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerId p = NewPeer();
    host.AddPeer(p, c.peer);
    auto r = RelayFinderTestPeer::TryNode(ar->Finder(), AddrInfo{p, {}});
    ASSERT_FALSE(r.ok());
    if (c.sentinel) {
      EXPECT_THAT(r.error(), ErrorIs(c.sentinel));
    }
    if (c.message) {
      EXPECT_THAT(r.error(), HasMessage(c.message(p)));
    }
  }
  PeerId good = NewPeer();
  host.AddPeer(good, FakePeer{});
  auto r = RelayFinderTestPeer::TryNode(ar->Finder(), AddrInfo{good, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// A node without the hop protocol is tested once per offer, and offers come
// at most once per 30 s however much the engine wants new candidates.
TEST_F(RelayFinderTest, PeerSourceCalledAtMostEvery30s) {
  PeerId n = NewPeer();
  host.AddPeer(n, FakePeer{.hop = false});
  Make({n}, {WithBootDelay(1h), WithMinCandidates(1)});
  ar->Start();
  ASSERT_TRUE(Eventually([&] { return host.Connects(n) == 1 && clock.ArmedTimers() == 2; }));
  Step(2min, 1s, [] { return 2; });
  // At 0 s and just after 30, 60 and 90 s: a deadline is only passed once
  // time is beyond it, so the one due at 120 s comes a nanosecond later.
  ASSERT_TRUE(Eventually([&] { return src->Calls().size() >= 4; }));
  std::this_thread::sleep_for(20ms);
  auto calls = src->Calls();
  EXPECT_EQ(calls.size(), 4u);
  for (size_t i = 1; i < calls.size(); ++i) {
    // Each call follows its permit by at most one step.
    EXPECT_GE(calls[i] - calls[i - 1], 29s) << "call " << i;
  }
  EXPECT_TRUE(Eventually([&] { return host.Connects(n) == static_cast<int>(calls.size()); }));
  EXPECT_EQ(ar->Finder().NumCandidates(), 0u);
  EXPECT_EQ(host.TotalReserves(), 0);
}

TEST_F(RelayFinderTest, TwoRelaysHeldAndALostOneReplaced) {
  PeerId a = NewPeer(), b = NewPeer(), c = NewPeer();
  for (const auto& p : {a, b, c}) host.AddPeer(p, FakePeer{});
  Make({a, b, c}, Daemon());
  ar->Start();
  ASSERT_TRUE(Eventually(
      [&] { return ar->Finder().NumRelays() == 2 && ar->Finder().NumCandidates() == 1; }));
  std::this_thread::sleep_for(50ms);  // room for a wrong extra attempt to show
  EXPECT_EQ(host.TotalReserves(), 2);

  auto held = ar->Finder().Relays();
  PeerId lost = held[0];
  PeerId spare = (a != held[0] && a != held[1]) ? a : (b != held[0] && b != held[1]) ? b : c;
  int changes = host.AddressChanges();
  host.Disconnect(lost);
  ASSERT_TRUE(Eventually(
      [&] { return host.Reserves(spare).size() == 1 && ar->Finder().NumRelays() == 2; }));
  auto now = ar->Finder().Relays();
  EXPECT_EQ(std::count(now.begin(), now.end(), lost), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), spare), 1);
  EXPECT_TRUE(host.IsProtected(lost));  // only a failed renewal unprotects
  EXPECT_TRUE(
      Eventually([&] { return host.AddressChanges() >= changes + 2; }));  // lost, then added
}

TEST_F(RelayFinderTest, RenewsOnlyReservationsExpiringWithinTwoMinutes) {
  PeerId soon = NewPeer(), later = NewPeer();
  // Lifetimes counted from the reservation at 0 s: at the first check (60 s)
  // one has 90 s left, the other 3 min.
  host.AddPeer(soon, FakePeer{.lifetime = 150s});
  host.AddPeer(later, FakePeer{.lifetime = 240s});
  Make({soon, later}, Daemon());
  TimePoint start = clock.Now();
  ar->Start();
  ASSERT_TRUE(
      Eventually([&] { return ar->Finder().NumRelays() == 2 && clock.ArmedTimers() == 2; }));
  Step(61s, 1s, [&] { return ArmedBefore(start + 15s); });
  ASSERT_TRUE(Eventually([&] { return host.Reserves(soon).size() == 2; }));
  EXPECT_GT(host.Reserves(soon)[1] - start, 60s);
  EXPECT_LE(host.Reserves(soon)[1] - start, 61s);
  EXPECT_EQ(host.Reserves(later).size(), 1u);

  // At the next check the other one is due as well.
  Step(60s, 1s, [] { return 1; });
  ASSERT_TRUE(Eventually([&] { return host.Reserves(later).size() == 2; }));
  EXPECT_EQ(ar->Finder().NumRelays(), 2u);
}

// The expiry a relay states is wall time; renewals follow the clock's own
// line, also on a board that booted in 1970 and set its clock since.
TEST_F(RelayFinderTest, RenewsOnTimeAfterTheWallClockWasSet) {
  PeerId r = NewPeer();
  host.AddPeer(r, FakePeer{.lifetime = 90s});
  clock.StepWall(std::chrono::hours(24 * 365 * 55));
  Make({r}, Daemon());
  TimePoint start = clock.Now();
  ar->Start();
  ASSERT_TRUE(
      Eventually([&] { return ar->Finder().NumRelays() == 1 && clock.ArmedTimers() == 2; }));
  Step(61s, 1s, [&] { return ArmedBefore(start + 15s); });
  EXPECT_TRUE(Eventually([&] { return host.Reserves(r).size() == 2; }));
}

TEST_F(RelayFinderTest, FailedRenewalDropsAndUnprotectsTheRelay) {
  PeerId r = NewPeer();
  host.AddPeer(r, FakePeer{.lifetime = 90s});
  Make({r}, Daemon());
  TimePoint start = clock.Now();
  ar->Start();
  ASSERT_TRUE(
      Eventually([&] { return ar->Finder().NumRelays() == 1 && clock.ArmedTimers() == 2; }));
  host.SetReserveFails(r, true);
  int changes = host.AddressChanges();
  Step(61s, 1s, [&] { return ArmedBefore(start + 15s); });
  ASSERT_TRUE(Eventually([&] { return ar->Finder().NumRelays() == 0; }));
  EXPECT_FALSE(host.IsProtected(r));
  EXPECT_TRUE(Eventually([&] { return host.AddressChanges() > changes; }));
}

TEST_F(RelayFinderTest, RelayInBackoffSkippedUntilCleared) {
  PeerId r = NewPeer();
  host.AddPeer(r, FakePeer{.reserveFails = true});
  Make({r}, Daemon());
  TimePoint start = clock.Now();
  ar->Start();
  ASSERT_TRUE(Eventually([&] { return host.Reserves(r).size() == 1 && clock.ArmedTimers() == 2; }));
  EXPECT_TRUE(ar->Finder().HasBackoff(r));

  Step(10min, 10s, [&] { return ArmedBefore(start + 15s); });
  EXPECT_GE(src->Calls().size(), 10u);  // offered again and again
  EXPECT_EQ(host.Connects(r), 1);       // but never tested again
  EXPECT_EQ(host.Reserves(r).size(), 1u);
  EXPECT_TRUE(ar->Finder().HasBackoff(r));

  // The backoff lives one hour from the attempt; after the clearing the
  // next offer is tested and attempted.
  Step(51min, 10s, [] { return 1; });
  EXPECT_TRUE(Eventually([&] { return host.Reserves(r).size() == 2; }));
  EXPECT_GE(host.Reserves(r)[1] - start, 1h);
}

TEST_F(RelayFinderTest, FailedSubscriptionNeverCallsThePeerSource) {
  PeerId r = NewPeer();
  host.AddPeer(r, FakePeer{});
  host.failSubscribe = true;
  Make({r}, Daemon());
  ar->Start();
  std::this_thread::sleep_for(50ms);
  clock.Advance(5min);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(src->Calls().empty());
  EXPECT_EQ(host.TotalReserves(), 0);
}

TEST_F(RelayFinderTest, EngineStartsOnceAndCloseBeforeStartTaskIsClean) {
  Make({}, Daemon());
  ar->Start();
  EXPECT_FALSE(ar->Close());  // may race the start task; must still stop all
  EXPECT_EQ(host.Subscribers(), 0u);
}

TEST(RelayFinderOptions, Errors) {
  base::VirtualClock clock;
  FakeHost host(clock);
  StaticSource src(clock, {});
  auto r = NewAutoRelay(host, {WithPeerSource(src.Source()), WithPeerSource(src.Source())});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasMessage("can only use a single WithPeerSource or WithStaticRelays"));

  config c;
  ASSERT_FALSE(WithMinCandidates(50)(c));
  EXPECT_EQ(c.minCandidates, 20);
  EXPECT_TRUE(c.setMinCandidates);
}

TEST(RelayFinderEngine, StartTwiceIsRefused) {
  base::VirtualClock clock;
  FakeHost host(clock);
  StaticSource src(clock, {});
  config c;
  c.clock = &clock;
  relayFinder rf(host, src.Source(), c);
  EXPECT_FALSE(rf.Start());
  EXPECT_THAT(rf.Start(), ErrorIs(ErrRelayFinderRunning));
  EXPECT_FALSE(rf.Stop());
  EXPECT_FALSE(rf.Start());  // a stopped engine starts again
  EXPECT_FALSE(rf.Stop());
}

}  // namespace
}  // namespace libp2p::host::autorelay
