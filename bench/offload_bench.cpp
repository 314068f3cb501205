// Per-packet cost of the TUN offload code: splitting a 64 KiB TCP
// super-packet into MTU-sized packets, and coalescing a batch of 128
// segments for writing, side by side with the naive way (a fresh buffer per
// segment, or a super-packet assembled by copying every payload).
// Both sides validate and compute the same checksums; the difference is the
// copies and allocations. Prints ns per packet, allocations per packet and
// the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <vector>

#include "bench/counter_reporter.h"
#include "nexmesh2/device/offload.h"

// Every allocation of the program is counted; new and delete below are a
// matched pair over malloc, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace nexmesh2::device;

constexpr int kOff = 16;
constexpr size_t kMSS = 1368;  // MTU 1420 less 20 + 32 header bytes
constexpr size_t kIPH = 20, kTH = 32, kHdr = kIPH + kTH;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// A TCP/IPv4 packet with full checksums.
std::vector<uint8_t> Segment(size_t payload, uint32_t seq, uint16_t id) {
  std::vector<uint8_t> p(kHdr + payload);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  Put16(&p[4], id);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint8_t* th = &p[kIPH];
  Put16(th, 40000);
  Put16(th + 2, 443);
  Put32(th + 4, seq);
  Put32(th + 8, 1);
  th[12] = (kTH / 4) << 4;
  th[13] = 0x10;
  Put16(th + 14, 512);
  th[20] = th[21] = 1;
  th[22] = 8;
  th[23] = 10;  // timestamp option
  for (size_t i = 0; i < payload; ++i) p[kHdr + i] = static_cast<uint8_t>(seq + i);
  Put16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), kIPH}))));
  uint64_t s = PseudoHeaderSum(6, {&p[12], 4}, {&p[16], 4}, static_cast<uint32_t>(p.size() - kIPH));
  Put16(th + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({th, p.size() - kIPH}, s))));
  return p;
}

struct Buffers {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> spans;
  Buffers(size_t n, size_t cap) : storage(n, std::vector<uint8_t>(kOff + cap)) {
    for (auto& s : storage) spans.emplace_back(s);
  }
};

// ---- split ----

constexpr size_t kSuperPayload = 65535 - kHdr;
const size_t kSegments = (kSuperPayload + kMSS - 1) / kMSS;

void BM_SplitOurs(benchmark::State& state) {
  std::vector<uint8_t> super = Segment(kSuperPayload, 1000, 7);
  VirtioNetHdr hdr{1, VirtioNetHdr::kGSOTCPv4, kHdr, kMSS, kIPH, 16};
  Buffers b(128, 65536);
  std::memcpy(b.storage[0].data() + kOff, super.data(), super.size());
  std::vector<int> sizes(128);
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    // The read leaves the super-packet in the first buffer; only its
    // header changes when it becomes the first segment.
    std::memcpy(b.storage[0].data() + kOff, super.data(), kHdr);
    SplitResult r = GSOSplit(hdr, b.spans[0].subspan(kOff, super.size()), b.spans, sizes, kOff);
    benchmark::DoNotOptimize(r.count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSegments));
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations() * kSegments);
}

// The naive way: every segment into a buffer of its own, headers fixed and
// checksums computed the same way.
void BM_SplitNaive(benchmark::State& state) {
  std::vector<uint8_t> super = Segment(kSuperPayload, 1000, 7);
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k * kMSS < kSuperPayload; ++k) {
      size_t pay = std::min(kMSS, kSuperPayload - k * kMSS);
      std::vector<uint8_t> seg(super.begin(), super.begin() + kHdr);
      seg.insert(seg.end(), super.begin() + kHdr + k * kMSS, super.begin() + kHdr + k * kMSS + pay);
      Put16(&seg[2], static_cast<uint16_t>(seg.size()));
      Put16(&seg[4], static_cast<uint16_t>(7 + k));
      seg[10] = seg[11] = 0;
      Put16(&seg[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({seg.data(), kIPH}))));
      uint8_t* th = &seg[kIPH];
      Put32(th + 4, static_cast<uint32_t>(1000 + k * kMSS));
      th[16] = th[17] = 0;
      uint64_t s = PseudoHeaderSum(6, {&seg[12], 4}, {&seg[16], 4}, static_cast<uint32_t>(seg.size() - kIPH));
      Put16(th + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({th, seg.size() - kIPH}, s))));
      out.push_back(std::move(seg));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSegments));
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations() * kSegments);
}

// ---- coalesce ----

constexpr size_t kBatch = 128;

struct Flow {
  Buffers bufs{kBatch, kHdr + kMSS};
  std::vector<std::vector<uint8_t>> pristine;
  Flow() {
    for (size_t i = 0; i < kBatch; ++i) {
      auto s = Segment(kMSS, static_cast<uint32_t>(1000 + i * kMSS), static_cast<uint16_t>(i));
      std::memcpy(bufs.storage[i].data() + kOff, s.data(), s.size());
      pristine.push_back(s);
    }
  }
  void RestoreHeaders() {
    for (size_t i = 0; i < kBatch; ++i) std::memcpy(bufs.storage[i].data() + kOff, pristine[i].data(), kHdr);
  }
};

void CoalesceOurs(benchmark::State& state, bool verify) {
  Flow f;
  TCPCoalescer c(verify);
  c.Plan(f.bufs.spans, kOff);  // tables grow once
  size_t bytes = 0;
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    f.RestoreHeaders();
    c.Plan(f.bufs.spans, kOff);
    for (size_t g = 0; g < c.Groups().size(); ++g) bytes += c.Pieces(g).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations() * kBatch);
}

void BM_CoalesceOurs(benchmark::State& state) { CoalesceOurs(state, true); }
// The daemon's writer: TCP checksums trusted, payloads never read.
void BM_CoalesceTrusting(benchmark::State& state) { CoalesceOurs(state, false); }

// The naive way: validate each segment, then copy the run into a
// super-packet buffer per group (buffers kept from batch to batch, so this
// measures the copies, not the allocator).
void BM_CoalesceNaive(benchmark::State& state) {
  Flow f;
  std::vector<std::vector<uint8_t>> out(kBatch);
  for (auto& o : out) o.reserve(65535);
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    f.RestoreHeaders();
    size_t groups = 0;
    std::vector<uint8_t>* cur = nullptr;
    for (size_t i = 0; i < kBatch; ++i) {
      const uint8_t* p = f.bufs.storage[i].data() + kOff;
      const size_t n = kHdr + kMSS;
      uint64_t s = PseudoHeaderSum(6, {p + 12, 4}, {p + 16, 4}, static_cast<uint32_t>(n - kIPH));
      bool valid = ChecksumFold(ChecksumAdd({p, kIPH})) == 0xffff &&
                   ChecksumFold(ChecksumAdd({p + kIPH, n - kIPH}, s)) == 0xffff;
      if (!cur || !valid || cur->size() + kMSS > 65535) {
        cur = &out[groups++];
        cur->assign(p, p + n);
      } else {
        cur->insert(cur->end(), p + kHdr, p + n);
      }
    }
    for (size_t g = 0; g < groups; ++g) {
      auto& sp = out[g];
      Put16(&sp[2], static_cast<uint16_t>(sp.size()));
      sp[10] = sp[11] = 0;
      Put16(&sp[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({sp.data(), kIPH}))));
      Put16(&sp[kIPH + 16], ChecksumFold(PseudoHeaderSum(6, {&sp[12], 4}, {&sp[16], 4},
                                                        static_cast<uint32_t>(sp.size() - kIPH))));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations() * kBatch);
}

BENCHMARK(BM_SplitOurs);
BENCHMARK(BM_SplitNaive);
BENCHMARK(BM_CoalesceOurs);
BENCHMARK(BM_CoalesceTrusting);
BENCHMARK(BM_CoalesceNaive);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto rate = rep.Counter("items_per_second"), allocs = rep.Counter("allocs/pkt");
  // The console reporter may leave a colour reset at the start of the next
  // line; keep it off the ratio lines.
  std::cout << "\n";
  for (const char* what : {"Split", "Coalesce"}) {
    std::string ours = std::string("BM_") + what + "Ours", naive = std::string("BM_") + what + "Naive";
    if (!rate.count(ours) || !rate.count(naive) || rate[naive] <= 0) continue;
    std::cout << "ratio: offload " << what << " ours/naive: " << 1e9 / rate[ours] << " vs "
              << 1e9 / rate[naive] << " ns/packet, " << allocs[ours] << " vs " << allocs[naive]
              << " allocs/packet " << rate[ours] / rate[naive] << "x\n";
  }
  if (rate.count("BM_CoalesceTrusting") && rate.count("BM_CoalesceOurs") && rate["BM_CoalesceOurs"] > 0) {
    std::cout << "ratio: offload Coalesce trusting/verifying: " << 1e9 / rate["BM_CoalesceTrusting"]
              << " vs " << 1e9 / rate["BM_CoalesceOurs"] << " ns/packet "
              << rate["BM_CoalesceTrusting"] / rate["BM_CoalesceOurs"] << "x\n";
  }
  benchmark::Shutdown();
  return 0;
}
