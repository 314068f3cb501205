#include "libp2p/kad/lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "libp2p/core/peer_testing.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/kad/routing_table.h"

namespace libp2p::kad {
namespace {

using core::RandomPeer;

// A simulated network: every node has a real routing table holding every
// other node (as far as its buckets take them) and answers as our server
// does (its k closest, the asker left out) after a short delay, so requests
// overlap. The identities come from a fixed seed: with full buckets, which
// peers a walk can hear of depends on the topology, so a random one would
// make "finds the true k closest" hold only with high probability.
class FakeNet {
 public:
  FakeNet(size_t n, uint64_t seed) : rng_(seed) {
    for (size_t i = 0; i < n; ++i) ids.push_back(NewPeer());
    for (const auto& id : ids) {
      auto rt = std::make_unique<RoutingTable>(id, 20, clock);
      for (const auto& o : ids) rt->TryAdd(o);
      tables.emplace(id, std::move(rt));
    }
  }

  core::PeerId NewPeer() {
    std::array<uint8_t, 34> mh{0x12, 0x20};
    for (size_t i = 2; i < mh.size(); i += 8) {
      uint64_t v = rng_();
      std::memcpy(mh.data() + i, &v, 8);
    }
    return core::PeerId::FromBytes(mh).value();
  }

  QueryFn Query(Key target, core::PeerId asker) {
    return [this, target, asker](
               base::Context,
               core::PeerId p) -> asio::awaitable<base::Result<std::vector<core::PeerId>>> {
      ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::microseconds(200 + (queried.size() % 5) * 100));
      co_await t.async_wait(asio::use_awaitable);
      --inFlight;
      queried.push_back(p);
      if (dead.count(p)) co_return base::New("unreachable");
      auto ids = tables.at(p)->NearestPeers(target, 21);
      std::erase(ids, asker);
      if (ids.size() > 20) ids.resize(20);
      named.insert(ids.begin(), ids.end());
      co_return ids;
    };
  }

  // The k closest live peers of the whole network.
  std::vector<core::PeerId> TrueClosest(const Key& target, size_t k, const core::PeerId& self) {
    return ClosestOf({ids.begin(), ids.end()}, target, k, self);
  }
  // The k closest live peers among the seeds and every peer an answer named:
  // what a walk must find whatever the topology.
  std::vector<core::PeerId> ClosestHeard(const Key& target, size_t k, const core::PeerId& self,
                                         const std::vector<core::PeerId>& seeds) {
    std::set<core::PeerId> heard(named);
    heard.insert(seeds.begin(), seeds.end());
    return ClosestOf(heard, target, k, self);
  }

  base::VirtualClock clock;
  std::vector<core::PeerId> ids;
  std::map<core::PeerId, std::unique_ptr<RoutingTable>> tables;
  std::set<core::PeerId> dead;
  std::vector<core::PeerId> queried;
  std::set<core::PeerId> named;
  size_t inFlight = 0, maxInFlight = 0;

 private:
  std::vector<core::PeerId> ClosestOf(const std::set<core::PeerId>& from, const Key& target,
                                      size_t k, const core::PeerId& self) {
    std::vector<core::PeerId> v;
    for (const auto& id : from)
      if (id != self && !dead.count(id)) v.push_back(id);
    std::sort(v.begin(), v.end(),
              [&](const auto& a, const auto& b) { return Closer(KeyFor(a), KeyFor(b), target); });
    v.resize(std::min(k, v.size()));
    return v;
  }

  std::mt19937_64 rng_;
};

LookupResult Walk(asio::io_context& io, Key target, core::PeerId self,
                  std::vector<core::PeerId> seeds, QueryFn q, LookupConfig cfg = {},
                  StopFn stop = {}) {
  return core::RunUntilDone(
      io, RunLookup(io.get_executor(), base::Context::Background(), target, self, std::move(seeds),
                    cfg, std::move(q), std::move(stop)));
}

TEST(LookupTest, FindsTheTrueKClosestWithAlphaInFlight) {
  asio::io_context io;
  FakeNet net(200, 1);
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    const auto& self = net.ids[size_t(trial)];
    Key target = KeyFor(net.NewPeer());
    net.queried.clear();
    net.named.clear();
    net.maxInFlight = 0;
    // Start from the k nearest of our own table, as the DHT does.
    auto seeds = net.tables.at(self)->NearestPeers(target, 20);
    auto r = Walk(io, target, self, seeds, net.Query(target, self));
    EXPECT_EQ(r.closest, net.ClosestHeard(target, 20, self, seeds));
    EXPECT_EQ(r.closest, net.TrueClosest(target, 20, self));
    EXPECT_EQ(r.maxInFlight, 3u);
    EXPECT_EQ(net.maxInFlight, 3u);
    EXPECT_EQ(r.queries, net.queried.size());
    // Nobody is asked twice, and we are never asked.
    std::set<core::PeerId> uniq(net.queried.begin(), net.queried.end());
    EXPECT_EQ(uniq.size(), net.queried.size());
    EXPECT_FALSE(uniq.count(self));
    // A lookup is a walk, not a flood.
    EXPECT_LT(r.queries, 80u);
  }
}

TEST(LookupTest, DeadPeersAreSkippedAndLeftOut) {
  asio::io_context io;
  FakeNet net(120, 2);
  Key target = KeyFor(net.NewPeer());
  const auto& self = net.ids[0];
  // Kill five of the ten closest to the target. We still believe in them
  // (so we start by asking the dead); the others have noticed.
  auto closest = net.TrueClosest(target, 10, self);
  for (size_t i = 0; i < closest.size(); i += 2) net.dead.insert(closest[i]);
  for (auto& [id, rt] : net.tables)
    if (id != self)
      for (const auto& d : net.dead) rt->Remove(d);
  std::vector<core::PeerId> seeds(net.dead.begin(), net.dead.end());
  for (auto& p : net.tables.at(self)->NearestPeers(target, 20))
    if (!net.dead.count(p)) seeds.push_back(p);
  auto r = Walk(io, target, self, seeds, net.Query(target, self));
  EXPECT_EQ(r.closest, net.ClosestHeard(target, 20, self, seeds));
  EXPECT_EQ(r.closest, net.TrueClosest(target, 20, self));
  EXPECT_GT(r.failures, 0u);

  for (const auto& p : r.closest) EXPECT_FALSE(net.dead.count(p));
}

TEST(LookupTest, EndsOnStopBudgetAndEmptyAnswers) {
  asio::io_context io;
  FakeNet net(100, 3);
  const auto& self = net.ids[0];
  auto wanted = net.ids[57];
  Key target = KeyFor(wanted);
  auto seeds = net.tables.at(self)->NearestPeers(target, 3);
  auto full = Walk(io, target, self, seeds, net.Query(target, self));
  auto stopped = Walk(io, target, self, seeds, net.Query(target, self), {},
                      [&](const core::PeerId& p) { return p == wanted; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(full.stopped);
  EXPECT_LT(stopped.queries, full.queries);

  // Hostile peers that always name fresh, ever closer peers cannot keep a
  // lookup going past its budget.
  int answers = 0;
  QueryFn hostile = [&](base::Context,
                        core::PeerId) -> asio::awaitable<base::Result<std::vector<core::PeerId>>> {
    int cpl = std::min(8, 1 + answers++ / 6);
    std::vector<core::PeerId> out;
    for (int i = 0; i < 20; ++i) out.push_back(RandomPeerWithCpl(target, cpl));
    co_return out;
  };
  LookupConfig cfg;
  cfg.maxQueries = 50;
  auto r = Walk(io, target, self, {RandomPeer()}, hostile, cfg);
  EXPECT_EQ(r.queries, 50u);
  EXPECT_EQ(answers, 50);

  // Seeds that know nobody: the seeds themselves are the answer.
  QueryFn lonely = [](base::Context,
                      core::PeerId) -> asio::awaitable<base::Result<std::vector<core::PeerId>>> {
    co_return std::vector<core::PeerId>{};
  };
  auto a = RandomPeer(), b = RandomPeer();
  auto lone = Walk(io, target, self, {a, b, self}, lonely);
  EXPECT_EQ(lone.queries, 2u);
  EXPECT_EQ(lone.closest.size(), 2u);
}

}  // namespace
}  // namespace libp2p::kad
