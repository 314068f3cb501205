#include "libp2p/kad/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "libp2p/core/peer_testing.h"
#include "libp2p/kad/keyspace.h"
#include "libp2p/kad/providers.h"

namespace libp2p::kad {
namespace {

using core::RandomPeer;

Key KeyFromHex(const char* hex) {
  Key k{};
  for (size_t i = 0; i < 32 && hex[2 * i]; ++i)
    k[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return k;
}

TEST(KeyspaceTest, CommonPrefixLenAndCloser) {
  struct Case {
    const char *a, *b;
    int cpl;
  } cases[] = {
      {"00", "80", 0}, {"00", "40", 1}, {"00", "01", 7}, {"ff00", "ff80", 8}, {"0000", "0000", 256},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CommonPrefixLen(KeyFromHex(c.a), KeyFromHex(c.b)), c.cpl) << c.a << " " << c.b;
  // XOR distance, not numeric: 0x7f is numerically next to 0x80 but at
  // distance 0xff from it, while 0x00 is at 0x80.
  Key target = KeyFromHex("80"), near = KeyFromHex("00"), far = KeyFromHex("7f");
  EXPECT_TRUE(Closer(near, far, target));
  EXPECT_FALSE(Closer(far, near, target));
  EXPECT_FALSE(Closer(near, near, target));
  // The key is the SHA-256 of the bytes (empty input's well-known digest).
  EXPECT_EQ(KeyFor(std::span<const uint8_t>{}),
            KeyFromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(KeyspaceTest, RandomPeerFallsIntoTheAskedBucket) {
  Key local = KeyFor(RandomPeer());
  for (int cpl : {0, 1, 5, 12})
    EXPECT_EQ(CommonPrefixLen(KeyFor(RandomPeerWithCpl(local, cpl)), local), cpl);
}

// Peers that all land in bucket `cpl` of local.
std::vector<core::PeerId> PeersInBucket(const Key& local, int cpl, size_t n) {
  std::vector<core::PeerId> out;
  while (out.size() < n) out.push_back(RandomPeerWithCpl(local, cpl));
  return out;
}

TEST(RoutingTableTest, FullBucketCachesNewcomersAndPromotesOnFailure) {
  base::VirtualClock clock;
  core::PeerId self = RandomPeer();
  RoutingTable rt(self, 3, clock);
  EXPECT_EQ(rt.TryAdd(self), RoutingTable::AddResult::kRejected);
  auto ps = PeersInBucket(rt.LocalKey(), 0, 6);
  EXPECT_EQ(rt.TryAdd(ps[0]), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd(ps[1]), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd(ps[2]), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd(ps[0]), RoutingTable::AddResult::kUpdated);
  // Live peers are not evicted for newcomers.
  EXPECT_EQ(rt.TryAdd(ps[3]), RoutingTable::AddResult::kCached);
  EXPECT_EQ(rt.TryAdd(ps[4]), RoutingTable::AddResult::kCached);
  EXPECT_EQ(rt.Size(), 3u);
  EXPECT_FALSE(rt.Contains(ps[3]));
  // Another bucket is unaffected by this one being full.
  EXPECT_EQ(rt.TryAdd(PeersInBucket(rt.LocalKey(), 1, 1)[0]), RoutingTable::AddResult::kAdded);

  // A failure frees a place for the most recently seen replacement.
  EXPECT_TRUE(rt.Remove(ps[1]));
  EXPECT_TRUE(rt.Contains(ps[4]));
  EXPECT_FALSE(rt.Contains(ps[3]));
  EXPECT_TRUE(rt.Remove(ps[2]));
  EXPECT_TRUE(rt.Contains(ps[3]));
  // Cache empty now: the bucket shrinks.
  EXPECT_TRUE(rt.Remove(ps[0]));
  EXPECT_EQ(rt.Size(), 3u);
  // Removing a cached-only peer does not touch the bucket.
  EXPECT_EQ(rt.TryAdd(ps[5]), RoutingTable::AddResult::kAdded);
  EXPECT_FALSE(rt.Remove(RandomPeer()));
}

TEST(RoutingTableTest, ReplacementCacheIsBounded) {
  base::VirtualClock clock;
  RoutingTable rt(RandomPeer(), 2, clock);
  auto ps = PeersInBucket(rt.LocalKey(), 0, 6);
  for (auto& p : ps) rt.TryAdd(p);
  // Cache holds the two freshest (ps[4], ps[5]); ps[2], ps[3] fell out.
  EXPECT_TRUE(rt.Remove(ps[0]));
  EXPECT_TRUE(rt.Remove(ps[1]));
  EXPECT_TRUE(rt.Contains(ps[4]) && rt.Contains(ps[5]));
  EXPECT_TRUE(rt.Remove(ps[4]));
  EXPECT_EQ(rt.Size(), 1u);
}

TEST(RoutingTableTest, NearestPeersMatchesBruteForce) {
  base::VirtualClock clock;
  RoutingTable rt(RandomPeer(), 20, clock);
  std::vector<core::PeerId> all;
  for (int i = 0; i < 200; ++i) {
    auto p = RandomPeer();
    if (rt.TryAdd(p) == RoutingTable::AddResult::kAdded) all.push_back(p);
  }
  for (int trial = 0; trial < 5; ++trial) {
    Key target = KeyFor(RandomPeer());
    auto want = all;
    std::sort(want.begin(), want.end(),
              [&](const auto& a, const auto& b) { return Closer(KeyFor(a), KeyFor(b), target); });
    want.resize(7);
    EXPECT_EQ(rt.NearestPeers(target, 7), want);
  }
  EXPECT_EQ(rt.NearestPeers(KeyFor(RandomPeer()), 1000).size(), all.size());
}

TEST(RoutingTableTest, StaleBucketsUpToTheDeepestNonEmpty) {
  base::VirtualClock clock;
  RoutingTable rt(RandomPeer(), 20, clock);
  EXPECT_TRUE(rt.StaleBuckets(std::chrono::minutes(10), 15).empty());
  rt.TryAdd(RandomPeerWithCpl(rt.LocalKey(), 3));
  EXPECT_EQ(rt.StaleBuckets(std::chrono::minutes(10), 15), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rt.StaleBuckets(std::chrono::minutes(10), 2), (std::vector<int>{0, 1, 2}));
  rt.MarkRefreshed(KeyFor(RandomPeerWithCpl(rt.LocalKey(), 1)));
  EXPECT_EQ(rt.StaleBuckets(std::chrono::minutes(10), 15), (std::vector<int>{0, 2, 3}));
  clock.Advance(std::chrono::minutes(10));
  EXPECT_EQ(rt.StaleBuckets(std::chrono::minutes(10), 15), (std::vector<int>{0, 1, 2, 3}));
}

TEST(ProviderStoreTest, BoundedAndExpiring) {
  base::VirtualClock clock;
  ProviderLimits lim;
  lim.maxRecords = 3;
  lim.maxPerKey = 2;
  lim.validity = std::chrono::hours(1);
  ProviderStore st(lim, clock);
  std::vector<uint8_t> k1{1}, k2{2}, k3{3};
  auto a = RandomPeer(), b = RandomPeer(), c = RandomPeer();
  EXPECT_TRUE(st.Add(k1, a));
  EXPECT_TRUE(st.Add(k1, b));
  EXPECT_TRUE(st.Add(k1, c));  // drops the stalest, a
  EXPECT_EQ(st.Get(k1), (std::vector<core::PeerId>{c, b}));
  EXPECT_TRUE(st.Add(k2, a));
  EXPECT_FALSE(st.Add(k3, a));  // full, and nobody holds more than a
  EXPECT_FALSE(st.Add(std::vector<uint8_t>(kMaxKeySize + 1, 7), a));
  EXPECT_FALSE(st.Add(std::vector<uint8_t>{}, a));

  clock.Advance(std::chrono::minutes(40));
  EXPECT_TRUE(st.Add(k1, b));  // renewal moves b to the front with a fresh expiry
  clock.Advance(std::chrono::minutes(30));
  EXPECT_EQ(st.Get(k1), (std::vector<core::PeerId>{b}));
  EXPECT_TRUE(st.Get(k2).empty());
  // Expired keys free their slots for new ones.
  EXPECT_TRUE(st.Add(k3, a));
  st.GarbageCollect();
  EXPECT_EQ(st.KeyCount(), 2u);
}

std::vector<uint8_t> RandomKey(std::mt19937& rng) {
  std::vector<uint8_t> k(34);
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  return k;
}

// Identities that announce thousands of random keys keep their share of the
// store and no more; a peer that holds less still gets its records in.
TEST(ProviderStoreTest, FloodingProvidersKeepOnlyTheirShare) {
  base::VirtualClock clock;
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    ProviderLimits limits;
    size_t flooders;
    size_t keysEach;
  } cases[] = {
      {"one identity, default limits", ProviderLimits{}, 1, 4200},
      {"enough identities to fill the store",
       [] {
         ProviderLimits l;
         l.maxRecords = 64;
         l.maxPerProvider = 16;
         return l;
       }(),
       5, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStore st(c.limits, clock);
    std::vector<core::PeerId> flooders;
    for (size_t i = 0; i < c.flooders; ++i) flooders.push_back(RandomPeer());
    for (size_t n = 0; n < c.keysEach; ++n)
      for (const auto& f : flooders) (void)st.Add(RandomKey(rng), f);
    for (const auto& f : flooders) EXPECT_LE(st.RecordsOf(f), c.limits.maxPerProvider);
    EXPECT_LE(st.RecordCount(), c.limits.maxRecords);
    // An honest provider announces a few keys: all are kept and found.
    auto honest = RandomPeer();
    std::vector<std::vector<uint8_t>> mine;
    for (int i = 0; i < 4; ++i) {
      mine.push_back(RandomKey(rng));
      EXPECT_TRUE(st.Add(mine.back(), honest));
    }
    // The flood goes on; what is already kept stays.
    for (size_t n = 0; n < c.keysEach; ++n)
      for (const auto& f : flooders) (void)st.Add(RandomKey(rng), f);
    for (const auto& k : mine) EXPECT_EQ(st.Get(k), std::vector<core::PeerId>{honest});
    EXPECT_LE(st.RecordCount(), c.limits.maxRecords);
  }
}

}  // namespace
}  // namespace libp2p::kad
