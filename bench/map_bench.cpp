// Read-mostly lookups: xmap::Map against a std::shared_mutex-guarded
// std::unordered_map, with the same keys, the same lookup sequence and the
// same rare writes (thread 0 replaces one value every 1024 lookups).
// Prints one "ratio:" line per table size and reader count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/counter_reporter.h"
#include "nexmesh2/pkgs/xmap/map.h"

namespace {

using Key = uint32_t;
using Value = const void*;  // the daemon's tables hold pointers to peer states

constexpr int kWriteEvery = 1024;
int dummy[4096];

Key KeyAt(int64_t i) { return 0x0a000001u + static_cast<Key>(i); }  // 10.0.0.1, 10.0.0.2, ...

struct LockedMap {
  mutable std::shared_mutex mu;
  std::unordered_map<Key, Value> m;
  std::pair<Value, bool> Load(Key k) const {
    std::shared_lock lock(mu);
    auto it = m.find(k);
    if (it == m.end()) return {nullptr, false};
    return {it->second, true};
  }
  void Store(Key k, Value v) {
    std::unique_lock lock(mu);
    m[k] = v;
  }
};

template <class M>
M& Table(int64_t keys) {
  static std::map<int64_t, M*> tables;  // filled by thread 0 before the others start
  static std::mutex mu;
  std::lock_guard lock(mu);
  M*& t = tables[keys];
  if (t == nullptr) {
    t = new M;
    for (int64_t i = 0; i < keys; i++) t->Store(KeyAt(i), &dummy[i % 4096]);
    if constexpr (std::is_same_v<M, nexmesh2::pkgs::xmap::Map<Key, Value>>) {
      (void)t->Load(KeyAt(0));  // settle: every key in the snapshot
      t->Range([](Key, Value) { return true; });
    }
  }
  return *t;
}

template <class M>
void BM_Load(benchmark::State& state) {
  const int64_t keys = state.range(0);
  M& m = Table<M>(keys);
  uint32_t x = 0x12345u * static_cast<uint32_t>(state.thread_index() + 1);
  int64_t n = 0;
  int64_t found = 0;
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    Key k = KeyAt(static_cast<int64_t>(x >> 8) % keys);
    auto [v, ok] = m.Load(k);
    benchmark::DoNotOptimize(v);
    found += ok;
    if (state.thread_index() == 0 && ++n % kWriteEvery == 0) m.Store(k, v);
  }
  if (found != state.iterations()) state.SkipWithError("lookup missed a stored key");
  state.SetItemsProcessed(state.iterations());
}

using XMap = nexmesh2::pkgs::xmap::Map<Key, Value>;

constexpr int kKeyCounts[] = {64, 1024};
constexpr int kReaderCounts[] = {1, 8};

std::string RunName(const char* kind, int keys, int threads) {
  return std::string(kind) + "/" + std::to_string(keys) +
         "/real_time/threads:" + std::to_string(threads);
}

// Each map's run sits right next to its reference run, so a load change on a
// shared machine hits both alike.
void RegisterPairs() {
  for (int keys : kKeyCounts) {
    for (int threads : kReaderCounts) {
      benchmark::RegisterBenchmark("BM_Load<XMap>", BM_Load<XMap>)
          ->Arg(keys)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_Load<LockedMap>", BM_Load<LockedMap>)
          ->Arg(keys)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterPairs();
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto rates = reporter.Counter("items_per_second");
  for (int keys : kKeyCounts) {
    for (int threads : kReaderCounts) {
      auto a = rates.find(RunName("BM_Load<XMap>", keys, threads));
      auto b = rates.find(RunName("BM_Load<LockedMap>", keys, threads));
      if (a == rates.end() || b == rates.end() || b->second <= 0) continue;
      std::printf(
          "ratio: map read-mostly lookups, %d keys, %d readers: xmap::Map %.1f Mops/s"
          " vs shared_mutex map %.1f Mops/s: %.2fx\n",
          keys, threads, a->second / 1e6, b->second / 1e6, a->second / b->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
