// Steady-state cost of the daemon's own packet path, with every allocation
// of the process counted. Packets read from an in-memory TUN device go
// through the TUN reader, the node writer and the peer's distributor; this
// bench's thread stands in for the peer's stream: it takes each packet from
// its lane and hands it on toward the TUN device as a stream reader does (a
// record and a buffer with headroom from the daemon's pools, the packet
// copied, the sent one returned), and the TUN writer writes them back in
// batches. Reported: packets per second
// and allocations per packet ("allocs_per_packet"; the goal is 0).
//
// The reference run beside it is the same hand-off with a fresh record and
// buffer from the allocator for every packet at every hop.
//
// BM_TwoHostsOverTCP is the real path: two daemons with their libp2p hosts
// on loopback TCP (Noise, yamux, the packet protocol's streams), packets
// from A's TUN device to B's, every allocation of both counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <thread>

#include "bench/counter_reporter.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "tools/devprovider/server.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
void* Counted(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  const size_t al = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace nd = nexmesh2::daemon;

namespace {

// Packets per round: below one stream's share of the peer's bound, so that
// nothing is dropped (a drop logs, and logging allocates), and whole TUN
// batches, so that the TUN writer never waits on the clock (virtual here).
constexpr uint64_t kRound = 6 * 128;
constexpr size_t kPacketSize = 1400;

struct Fixture {
  Fixture() {
    auto peer = nd::testing::NewIdentity();
    auto cfg = nd::testing::LoopbackConfig("10.1.0.1/24", {}, "/dev/null");
    cfg->LogConfigs = {nexmesh2::mlog::CoreConfig{"file", "/dev/null", "warn", "console", false}};
    cfg->Peers = {{peer.id, {nd::testing::P("10.1.0.2/32")}, {}}};
    // The peer is never reached: its connect waits on this clock, which
    // never moves, so nothing but the packet path runs.
    auto n = nd::testing::MakeNode(cfg, 128, &clock);
    if (!n.ok()) {
      std::cerr << "pipeline_bench: " << n.error().Message() << "\n";
      std::exit(1);
    }
    node = std::move(*n);
    node.tun->CountOnly(true);
    (void)node.d->Start();
    pkt = nd::testing::IPv4("10.1.0.1", "10.1.0.2", kPacketSize, 6);
    // The first packet makes the peer's state; a whole TUN batch of them.
    node.tun->Generate(pkt, 128);
    while (!(peer_ = node.impl()->peerByID(peer.id))) std::this_thread::yield();
    lane = std::make_shared<nexmesh2::daemon::engine::Lane>(peer_->Sender(),
                                                            [this] { (void)ready.TryPut(1); });
    peer_->Sender().AddLane(lane);
    stream = std::thread([this] { Stream(); });
  }
  ~Fixture() {
    stop = true;
    stream.join();
    peer_->Sender().RemoveLane(lane, {});
    (void)node.d->Close();
  }

  // The peer's stream, its writer and the far side's reader in one: every
  // packet sent to the peer comes back toward the TUN device.
  void Stream() {
    auto* d = node.impl();
    std::array<nd::PayloadPtr, nexmesh2::daemon::engine::kPacketBatch> got;
    while (!stop) {
      const size_t k = lane->TakeBatch(std::span<nd::PayloadPtr>(got));
      if (k == 0) {
        (void)ready.TakeUntil(d->Ctx(), std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        continue;
      }
      for (size_t i = 0; i < k; ++i) {
        nd::PayloadPtr in = d->Packets().Get(got[i]->Data.size() + nd::kHeadroom);
        in->Dst = got[i]->Dst;
        std::memcpy(in->Data.data() + nd::kHeadroom, got[i]->Data.data(), got[i]->Data.size());
        lane->Sent(std::move(got[i]));
        while (!d->WriteToDevChan().TryPut(in)) std::this_thread::yield();
      }
      peer_->Sender().Took();
    }
  }

  void Round() {
    node.tun->Generate(kRound);
    sent += kRound;
    if (!node.tun->WaitWrittenCount(sent)) {
      std::cerr << "pipeline_bench: packets lost\n";
      std::exit(1);
    }
  }

  base::VirtualClock clock;
  nd::testing::Node node;
  std::vector<uint8_t> pkt;
  std::shared_ptr<nd::Peer> peer_;
  std::shared_ptr<nexmesh2::daemon::engine::Lane> lane;
  base::Chan<int> ready{1};  // the lane has packets
  std::thread stream;
  std::atomic<bool> stop{false};
  uint64_t sent = 128;
};

void BM_DaemonPipeline(benchmark::State& state) {
  static Fixture f;
  for (int i = 0; i < 20; ++i) f.Round();  // pools and queues warm
  const uint64_t a0 = gAllocs.load();
  uint64_t packets = 0;
  for (auto _ : state) {
    f.Round();
    packets += kRound;
  }
  const uint64_t allocs = gAllocs.load() - a0;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(packets);
}

// Two daemons, A sending to B over a real libp2p connection.
struct TwoHosts {
  TwoHosts() {
    auto port = provider.Start("127.0.0.1", 0);
    if (!port.ok()) Fail(port.error().Message());
    const std::string url = "http://127.0.0.1:" + std::to_string(*port);
    auto ia = nd::testing::NewIdentity(), ib = nd::testing::NewIdentity();
    auto ca = nd::testing::LoopbackConfig("10.8.0.1/24", {url}, "/dev/null", ia);
    auto cb = nd::testing::LoopbackConfig("10.8.0.2/24", {url}, "/dev/null", ib);
    for (auto* c : {&ca, &cb})
      (*c)->LogConfigs = {nexmesh2::mlog::CoreConfig{"file", "/dev/null", "warn", "console", false}};
    ca->Peers = {{ib.id, {nd::testing::P("10.8.0.2/32")}, {}}};
    cb->Peers = {{ia.id, {nd::testing::P("10.8.0.1/32")}, {}}};
    auto na = nd::testing::MakeNode(ca, 128), nb = nd::testing::MakeNode(cb, 128);
    if (!na.ok() || !nb.ok()) Fail("nodes did not start");
    a = std::move(*na);
    b = std::move(*nb);
    b.tun->CountOnly(true);
    (void)a.d->Start();
    (void)b.d->Start();
    if (!nd::testing::Eventually(
            [&] { return !provider.Record(ia.id).empty() && !provider.Record(ib.id).empty(); }))
      Fail("nodes did not advertise");
    pkt = nd::testing::IPv4("10.8.0.1", "10.8.0.2", kPacketSize, 6);
    // The first packets bring the connection and the streams up.
    for (int i = 0; i < 100 && b.tun->WrittenCount() == 0; ++i) {
      a.tun->Generate(pkt, 1);
      sent++;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (b.tun->WrittenCount() == 0) Fail("no packet crossed");
    delivered = b.tun->WrittenCount();
  }
  ~TwoHosts() {
    (void)a.d->Close();
    (void)b.d->Close();
  }
  [[noreturn]] static void Fail(const std::string& why) {
    std::cerr << "pipeline_bench: " << why << "\n";
    std::exit(1);
  }
  // One round: kRound packets into A's TUN device, until B has written
  // them all (a round that loses some to a full queue waits them out).
  uint64_t Round() {
    a.tun->Generate(pkt, kRound);
    const uint64_t want = delivered + kRound;
    (void)b.tun->WaitWrittenCount(want, std::chrono::seconds(2));
    const uint64_t now = b.tun->WrittenCount();
    const uint64_t got = now - delivered;
    delivered = now;
    return got;
  }

  tools::devprovider::Server provider;
  nd::testing::Node a, b;
  std::vector<uint8_t> pkt;
  uint64_t sent = 0, delivered = 0;
};

void BM_TwoHostsOverTCP(benchmark::State& state) {
  static TwoHosts f;
  for (int i = 0; i < 20; ++i) f.Round();  // pools, windows and queues warm
  const uint64_t a0 = gAllocs.load();
  uint64_t packets = 0, offered = 0;
  for (auto _ : state) {
    packets += f.Round();
    offered += kRound;
  }
  const uint64_t allocs = gAllocs.load() - a0;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<uint64_t>(packets, 1));
  state.counters["lost_per_packet"] =
      static_cast<double>(offered - packets) / static_cast<double>(std::max<uint64_t>(offered, 1));
}

// The reference: the same three hand-offs between threads (reader -> node
// writer -> stream -> TUN writer) over the same queues, with a fresh record
// and buffer from the allocator at every hop.
void BM_AllocatingHandOff(benchmark::State& state) {
  struct Rec {
    std::vector<uint8_t> data;
  };
  using Ptr = std::unique_ptr<Rec>;
  base::Chan<Ptr> q1(2000), q2(2000), q3(2000);
  auto ctx = base::Context::Background();
  auto stage = [&](base::Chan<Ptr>& in, base::Chan<Ptr>* out, std::atomic<uint64_t>* done) {
    while (true) {
      auto r = in.Take(ctx);
      if (!r.ok()) return;
      if (!out) {
        done->fetch_add(1);
        continue;
      }
      auto next = std::make_unique<Rec>();
      next->data.assign((*r)->data.begin(), (*r)->data.end());
      (void)out->Put(ctx, std::move(next));
    }
  };
  std::atomic<uint64_t> done{0};
  std::thread t1(stage, std::ref(q1), &q2, nullptr), t2(stage, std::ref(q2), &q3, nullptr),
      t3(stage, std::ref(q3), nullptr, &done);
  auto pkt = nd::testing::IPv4("10.1.0.1", "10.1.0.2", kPacketSize, 6);
  uint64_t sent = 0;
  const uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    for (uint64_t i = 0; i < kRound; ++i) {
      auto r = std::make_unique<Rec>();
      r->data.assign(pkt.begin(), pkt.end());
      (void)q1.Put(ctx, std::move(r));
    }
    sent += kRound;
    while (done.load() < sent) std::this_thread::yield();
  }
  const uint64_t allocs = gAllocs.load() - a0;
  q1.Close();
  q2.Close();
  q3.Close();
  t1.join();
  t2.join();
  t3.join();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) / static_cast<double>(sent);
}

BENCHMARK(BM_DaemonPipeline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocatingHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHostsOverTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto rates = rep.Counter("items_per_second");
  const auto allocs = rep.Counter("allocs_per_packet");
  auto a = rates.find("BM_DaemonPipeline/real_time");
  auto b = rates.find("BM_AllocatingHandOff/real_time");
  if (a != rates.end() && b != rates.end() && b->second > 0) {
    std::cout << "ratio: daemon pipeline vs allocating hand-off: " << a->second / 1e6 << " vs "
              << b->second / 1e6 << " M packets/s " << a->second / b->second << "x\n";
  }
  if (auto x = allocs.find("BM_DaemonPipeline/real_time"); x != allocs.end())
    std::cout << "daemon pipeline allocations per packet (steady state): " << x->second << "\n";
  if (auto x = allocs.find("BM_TwoHostsOverTCP/real_time"); x != allocs.end())
    std::cout << "two hosts over TCP allocations per packet (steady state, both daemons): "
              << x->second << "\n";
  benchmark::Shutdown();
  return 0;
}
