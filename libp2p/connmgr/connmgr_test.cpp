/*
 * Tests connection trimming through SelectConnsToTrim, which takes a connection list, a Config and
 * the current time and returns the ids to close, and through ConnManager, whose protection tags
 * and peer values feed its TrimCandidates. Fleet builds each scenario. It gives every connection a
 * fresh peer and ids that count up from 1. Open times are measured back from a fixed clock one
 * hour past the epoch, so each test sets ages exactly.
 */
#include "libp2p/connmgr/connmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "libp2p/core/key.h"

namespace libp2p::connmgr {
namespace {

using namespace std::chrono_literals;

PeerId NewPeer() { return PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()); }

struct Fleet {
  std::vector<PeerId> peers;
  std::vector<ConnInfo> conns;
  TimePoint now = TimePoint{} + 1h;
  // One connection per peer, opened `age` ago.
  void Add(size_t n, Duration age, int value = 0, bool prot = false) {
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(NewPeer());
      // The id is the list size plus one, taken before the push, so ids run 1, 2, 3 and onward
      // across all Add calls of one Fleet.
      conns.push_back({conns.size() + 1, peers.back(), now - age, prot, value});
    }
  }
};

TEST(ConnMgr, NothingToTrimAtOrBelowHighWater) {
  Fleet f;
  f.Add(Config::kDefaultHighWater, 1h);
  EXPECT_TRUE(SelectConnsToTrim(f.conns, Config{}, f.now).empty());
}

// 10 + 10 + 50 + 130 makes 200 connections. The trim must bring the count exactly to the default
// low water, and the loop below checks that none of the 70 spared kinds is among the ids taken.
TEST(ConnMgr, TrimsDownToLowWaterSparingProtectedNewAndValuable) {
  Fleet f;
  f.Add(10, 1h, 0, true);   // protected
  f.Add(10, 10s);           // within the grace period
  f.Add(50, 1h, 5);         // valuable
  f.Add(130, 1h);           // plain, old
  ASSERT_EQ(f.conns.size(), 200u);
  auto trim = SelectConnsToTrim(f.conns, Config{}, f.now);
  EXPECT_EQ(trim.size(), 200u - Config::kDefaultLowWater);
  std::set<uint64_t> gone(trim.begin(), trim.end());
  for (const auto& c : f.conns) {
    if (c.is_protected || f.now - c.opened < 1min || c.value > 0) {
      EXPECT_FALSE(gone.count(c.id)) << "conn " << c.id;
    }
  }
}

TEST(ConnMgr, ClosesEveryConnectionOfAChosenPeerAndNeverTheProtected) {
  Fleet f;
  f.Add(Config::kDefaultHighWater, 1h, 0, true);
  PeerId p = NewPeer();
  // Three connections to one unprotected peer, ids 1000 to 1002, opened before every protected
  // one.
  for (int i = 0; i < 3; ++i) f.conns.push_back({1000u + i, p, f.now - 2h, false, 0});
  auto trim = SelectConnsToTrim(f.conns, Config{}, f.now);
  // Only p may go, even though that leaves us above low water.
  EXPECT_THAT(trim, ::testing::UnorderedElementsAre(1000, 1001, 1002));
}

TEST(ConnMgr, ProtectionTagsAndValuesFeedTheChoice) {
  ConnManager m(Config{2, 3, 1min});
  PeerId a = NewPeer(), b = NewPeer(), c = NewPeer(), d = NewPeer();
  m.Protect(a, "autorelay");
  m.Protect(a, "other");
  EXPECT_TRUE(m.IsProtected(a, "autorelay"));
  EXPECT_TRUE(m.Unprotect(a, "other"));
  EXPECT_TRUE(m.IsProtected(a));
  EXPECT_FALSE(m.IsProtected(a, "other"));
  m.TagPeer(b, "x", 10);
  TimePoint now = TimePoint{} + 1h;
  std::vector<ConnInfo> conns = {{1, a, now - 2h}, {2, b, now - 2h}, {3, c, now - 2h}, {4, d, now - 1h}};
  // Four above three: trim two; a is protected, b valuable; c is older than d.
  EXPECT_THAT(m.TrimCandidates(conns, now), ::testing::ElementsAre(3, 4));
  // Unprotect reports whether the peer still holds any tag. It returned true above while
  // "autorelay" remained and returns false now that the last tag is gone.
  EXPECT_FALSE(m.Unprotect(a, "autorelay"));
  EXPECT_FALSE(m.IsProtected(a));
  m.UntagPeer(b, "x");
  EXPECT_EQ(m.PeerValue(b), 0);
}

}  // namespace
}  // namespace libp2p::connmgr
