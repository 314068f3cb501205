// Route lookups of the node writer's miss path (a destination not yet
// resolved): the longest-first search over the prefix lengths present
// against a walk over every routed prefix (the earlier search), on the same
// table of 10, 1,000 and 10,000 routes, for destinations that hit a
// prefix and for destinations no prefix holds. Prints one "ratio:" line per
// size and kind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/counter_reporter.h"
#include "nexmesh2/daemon/engine/prefix.h"
#include "nexmesh2/pkgs/xmap/map.h"
#include "nexmesh2/protocol/netip.h"

namespace {

using nexmesh2::daemon::engine::LongestFirst;
using nexmesh2::daemon::engine::PrefixLengths;
using nexmesh2::protocol::Addr;
using nexmesh2::protocol::Prefix;

constexpr int kSizes[] = {10, 1000, 10000};
constexpr int kProbes = 1024;

// Members' /32 addresses in 10.1.0.0/16 and routed /24 subnets in
// 172.16.0.0/12, one of each per two routes, with a value like the
// daemon's (a short candidate list).
struct Table {
  nexmesh2::pkgs::xmap::Map<Prefix, std::vector<int>> routes;
  PrefixLengths lens;
  std::vector<Addr> hits, misses;
};

Addr V4(uint32_t v) { return Addr::V4(v >> 24, v >> 16 & 0xff, v >> 8 & 0xff, v & 0xff); }

Table& TableOf(int n) {
  static std::map<int, Table*> tables;
  static std::mutex mu;
  std::lock_guard lock(mu);
  Table*& t = tables[n];
  if (t) return *t;
  t = new Table;
  for (int i = 0; i < n; ++i) {
    Prefix p = i % 2 ? Prefix(V4(0xac100000u + (static_cast<uint32_t>(i / 2) << 8)), 24)
                     : Prefix(V4(0x0a010000u + static_cast<uint32_t>(i / 2) + 1), 32);
    t->routes.Store(p, {i, i + 1});
    t->lens.Add(p);
  }
  for (int k = 0; k < kProbes; ++k) {
    const int i = static_cast<int>((static_cast<uint64_t>(k) * 2654435761u) % n);
    t->hits.push_back(i % 2 ? V4(0xac100000u + (static_cast<uint32_t>(i / 2) << 8) + 7)
                            : V4(0x0a010000u + static_cast<uint32_t>(i / 2) + 1));
    t->misses.push_back(V4(0xc0a80000u + static_cast<uint32_t>(k)));  // 192.168.x.x
  }
  (void)t->routes.Load(Prefix(t->hits[0], 32));  // settle the map's read snapshot
  t->routes.Range([](const Prefix&, const std::vector<int>&) { return true; });
  for (int k = 0; k < 4 * n; ++k) (void)t->routes.Load(Prefix(t->misses[0], 32));
  return *t;
}

// The earlier search: every prefix in the table's order until one holds dst.
int WalkAll(Table& t, const Addr& dst) {
  int got = -1;
  t.routes.Range([&](const Prefix& p, const std::vector<int>& v) {
    if (v.empty() || !p.Contains(dst)) return true;
    got = v.front();
    return false;
  });
  return got;
}

int Longest(Table& t, const Addr& dst) {
  int got = -1;
  LongestFirst(t.lens, dst, [&](const Prefix& m) {
    auto [v, ok] = t.routes.Load(m);
    if (!ok || v.empty()) return false;
    got = v.front();
    return true;
  });
  return got;
}

template <int (*Search)(Table&, const Addr&)>
void BM_Lookup(benchmark::State& state) {
  Table& t = TableOf(static_cast<int>(state.range(0)));
  const bool hit = state.range(1) != 0;
  const auto& probes = hit ? t.hits : t.misses;
  size_t i = 0, wrong = 0;
  for (auto _ : state) {
    const int got = Search(t, probes[i++ % probes.size()]);
    benchmark::DoNotOptimize(got);
    wrong += (got >= 0) != hit;
  }
  if (wrong) state.SkipWithError("a lookup gave the wrong answer");
  state.SetItemsProcessed(state.iterations());
}

std::string RunName(const char* fn, int n, int hit) {
  return std::string(fn) + "/" + std::to_string(n) + "/" + std::to_string(hit);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Lookup, Longest)->ArgsProduct({{10, 1000, 10000}, {1, 0}});
BENCHMARK_TEMPLATE(BM_Lookup, WalkAll)->ArgsProduct({{10, 1000, 10000}, {1, 0}});

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto rates = reporter.Counter("items_per_second");
  for (int n : kSizes) {
    for (int hit : {1, 0}) {
      auto a = rates.find(RunName("BM_Lookup<Longest>", n, hit));
      auto b = rates.find(RunName("BM_Lookup<WalkAll>", n, hit));
      if (a == rates.end() || b == rates.end() || b->second <= 0) continue;
      std::printf(
          "ratio: route lookup, %d routes, %s: longest first %.3f us vs walk over all %.3f us: "
          "%.1fx\n",
          n, hit ? "hits" : "misses", 1e6 / a->second, 1e6 / b->second, a->second / b->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
