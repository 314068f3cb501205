// TUN read and write throughput with real kernel TCP traffic: the device
// with the virtio-net header and offloads (batches of 128, super-packets)
// side by side with the same device without them (one packet per call).
// Each iteration sends 64 MiB over one TCP connection that crosses the
// device twice per byte (see reflector_testing.h). Needs root; runs in a
// network namespace of its own. Prints packets/s and Gbit/s and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <map>

#include "bench/counter_reporter.h"
#include "nexmesh2/device/device.h"
#include "nexmesh2/device/netns_testing.h"
#include "nexmesh2/device/reflector_testing.h"

namespace {

using namespace nexmesh2::device;
using nexmesh2::protocol::Addr;
using nexmesh2::protocol::Prefix;

constexpr int kMTU = 1420;
constexpr size_t kBytes = 64 << 20;

void BM_TUNThroughput(benchmark::State& state) {
  const bool offload = state.range(0) != 0;
  auto made = CreateNativeTUN("vzbench0", kMTU, TUNOptions{.vnetHdr = offload});
  if (!made.ok()) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  NativeTUN& dev = **made;
  if (auto err = dev.AddAddress(*Prefix::Parse("10.78.0.1/24")); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  if (auto err = dev.Up(); err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::vector<uint8_t> data(kBytes, 0x5a);
  uint64_t packets = 0;
  {
    testing::Reflector r(dev, *Addr::Parse("10.78.0.1"), *Addr::Parse("10.78.0.2"), *Addr::Parse("10.78.0.3"), kMTU);
    for (auto _ : state) {
      if (!testing::Transfer(*Addr::Parse("10.78.0.1"), *Addr::Parse("10.78.0.2"), data, nullptr)) {
        state.SkipWithError("transfer failed");
        break;
      }
    }
    (void)dev.Close();
    packets = r.stats.packetsRead.load();
  }
  const double bytes = static_cast<double>(state.iterations()) * kBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["Gbit/s"] = benchmark::Counter(bytes * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["batch"] = dev.BatchSize();
}

BENCHMARK(BM_TUNThroughput)->ArgName("offload")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (auto why = testing::WhyNoTUN(); !why.empty()) {
    std::cout << "tun_throughput_bench skipped: " << why << "\n";
    return 0;
  }
  auto ns = testing::ScopedNetns::Enter();
  if (!ns) {
    std::cout << "tun_throughput_bench skipped: cannot make a network namespace\n";
    return 0;
  }
  testing::RunCommand({"ip", "link", "set", "lo", "up"});
  bench::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto gbit = rep.Counter("Gbit/s"), pps = rep.Counter("packets/s");
  // The console reporter may leave a colour reset at the start of the next
  // line; keep it off the ratio lines.
  std::cout << "\n";
  const std::string on = "BM_TUNThroughput/offload:1/min_time:2.000/real_time";
  const std::string off = "BM_TUNThroughput/offload:0/min_time:2.000/real_time";
  if (gbit.count(on) && gbit.count(off) && gbit[off] > 0) {
    std::cout << "ratio: tun offload/single: " << gbit[on] << " vs " << gbit[off] << " Gbit/s, "
              << pps[on] / 1e6 << " vs " << pps[off] / 1e6 << " Mpackets/s read " << gbit[on] / gbit[off]
              << "x\n";
  }
  benchmark::Shutdown();
  return 0;
}
