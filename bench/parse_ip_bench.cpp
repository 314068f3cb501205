// ParseIP and ReleaseIP per packet (records from the process-wide pool),
// side by side with the naive parse that allocates a fresh record for
// every packet. Prints ns per packet, allocations per packet and the ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "bench/counter_reporter.h"
#include "nexmesh2/protocol/ip.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Per thread, so each benchmark thread reports its own allocations.
thread_local uint64_t gAllocs = 0;
}  // namespace

void* operator new(size_t n) {
  ++gAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace nexmesh2::protocol;

std::vector<std::vector<uint8_t>> Packets() {
  std::vector<std::vector<uint8_t>> ps;
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> p(i % 2 ? 1420 : 60, static_cast<uint8_t>(i));
    p[0] = i % 2 ? 0x60 : 0x45;
    ps.push_back(std::move(p));
  }
  return ps;
}

void BM_ParseIPPooled(benchmark::State& state) {
  auto ps = Packets();
  for (auto& p : ps) ReleaseIP(*ParseIP(p));
  const uint64_t a0 = gAllocs;
  size_t i = 0;
  for (auto _ : state) {
    auto r = ParseIP(ps[i++ & 63]);
    benchmark::DoNotOptimize((*r)->Dst());
    ReleaseIP(*r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/pkt"] = benchmark::Counter(
      static_cast<double>(gAllocs - a0) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

// The naive parse: a fresh record per packet, freed after use.
std::unique_ptr<IPPacket> NaiveParse(std::span<const uint8_t> b) {
  if (b.size() < 20) return nullptr;
  auto p = std::make_unique<IPPacket>();
  p->version = b[0] >> 4;
  if (p->version == 4) {
    p->src = Addr::From4(b.data() + 12);
    p->dst = Addr::From4(b.data() + 16);
  } else if (p->version == 6 && b.size() >= 40) {
    p->src = Addr::From16(b.data() + 8);
    p->dst = Addr::From16(b.data() + 24);
  } else {
    return nullptr;
  }
  return p;
}

void BM_ParseIPNaive(benchmark::State& state) {
  auto ps = Packets();
  const uint64_t a0 = gAllocs;
  size_t i = 0;
  for (auto _ : state) {
    auto r = NaiveParse(ps[i++ & 63]);
    benchmark::DoNotOptimize(r->Dst());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/pkt"] = benchmark::Counter(
      static_cast<double>(gAllocs - a0) / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_ParseIPPooled)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ParseIPNaive)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto rate = rep.Counter("items_per_second"), allocs = rep.Counter("allocs/pkt");
  // The console reporter may leave a colour reset at the start of the next
  // line; keep it off the ratio lines.
  std::cout << "\n";
  for (int t : {1, 4}) {
    const std::string suffix = "/real_time/threads:" + std::to_string(t);
    const std::string ours = "BM_ParseIPPooled" + suffix, naive = "BM_ParseIPNaive" + suffix;
    if (!rate.count(ours) || !rate.count(naive) || rate[naive] <= 0) continue;
    // items_per_second sums over threads; per packet is per thread.
    std::cout << "ratio: ParseIP pooled/naive threads=" << t << ": " << 1e9 * t / rate[ours] << " vs "
              << 1e9 * t / rate[naive] << " ns/packet, " << allocs[ours] << " vs " << allocs[naive]
              << " allocs/packet " << rate[ours] / rate[naive] << "x\n";
  }
  benchmark::Shutdown();
  return 0;
}
