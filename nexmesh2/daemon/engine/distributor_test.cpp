#include "nexmesh2/daemon/engine/distributor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace nexmesh2::daemon::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// A TCP or UDP packet between two fixed addresses and the given ports.
Bytes Ported(bool v6, uint8_t proto, uint16_t sport, uint16_t dport, size_t n = 200) {
  Bytes p(n);
  size_t l4;
  if (v6) {
    p[0] = 0x60;
    p[6] = proto;
    p[8] = 0xfd, p[23] = 1;   // fd00::1
    p[24] = 0xfd, p[39] = 2;  // fd00::2
    l4 = 40;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    p[9] = proto;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    l4 = 20;
  }
  p[l4] = sport >> 8;
  p[l4 + 1] = sport & 0xff;
  p[l4 + 2] = dport >> 8;
  p[l4 + 3] = dport & 0xff;
  return p;
}

TEST(FlowHashTest, PacketsOfOneFlowHashAlike) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto a = Ported(v6, 6, 40000, 5201, 1400);
    auto b = Ported(v6, 6, 40000, 5201, 60);  // another size, other payload bytes
    b.back() ^= 0xff;
    EXPECT_EQ(FlowHash(a), FlowHash(b));
    // Either port, the protocol or an address makes another flow.
    EXPECT_NE(FlowHash(a), FlowHash(Ported(v6, 6, 40001, 5201)));
    EXPECT_NE(FlowHash(a), FlowHash(Ported(v6, 6, 40000, 5202)));
    EXPECT_NE(FlowHash(a), FlowHash(Ported(v6, 17, 40000, 5201)));
    auto other = a;
    other[v6 ? 39 : 19] ^= 1;
    EXPECT_NE(FlowHash(a), FlowHash(other));
  }
}

TEST(FlowHashTest, FragmentsOfOneDatagramHashAlike) {
  auto first = Ported(false, 17, 1000, 2000, 1400);
  first[6] = 0x20;  // more fragments, offset 0: carries the ports
  auto later = Ported(false, 17, 0x1234, 0x5678, 600);
  later[6] = 0x00;
  later[7] = 0xaf;  // an offset: what stands where the ports were is data
  EXPECT_EQ(FlowHash(first), FlowHash(later));
}

TEST(FlowHashTest, FlowsSpreadOverTheStreams) {
  constexpr size_t kStreams = 6;
  std::set<size_t> used;
  for (uint16_t port = 40000; port < 40064; ++port)
    used.insert(LaneFor(FlowHash(Ported(false, 6, port, 5201)), kStreams));
  EXPECT_EQ(used.size(), kStreams);
}

TEST(FlowHashTest, ShortAndOddPacketsDoNotReadPastTheirEnd) {
  for (uint8_t version : {0x45, 0x60}) {
    for (size_t n : {0, 1, 19, 20, 39, 40, 43}) {
      Bytes p(n, version);
      (void)FlowHash(p);  // ASan reports an overread
    }
  }
  auto shortHeader = Ported(false, 6, 1, 2, 24);
  shortHeader.resize(22);  // TCP, but no room for both ports
  (void)FlowHash(shortHeader);
  auto bigIhl = Ported(false, 6, 1, 2, 24);
  bigIhl[0] = 0x4f;  // a 60-byte header in a 24-byte packet
  (void)FlowHash(bigIhl);
}

class Counted final : public DistributorEvents {
 public:
  explicit Counted(Packets& pools) : pools_(pools) {}
  void Release(PayloadPtr p) override {
    released++;
    pools_.Release(std::move(p));
  }
  void Dropped(PayloadPtr p) override {
    dropped++;
    pools_.Release(std::move(p));
  }
  size_t released = 0, dropped = 0;

 private:
  Packets& pools_;
};

// One peer's distributor over two hand-made streams, the test playing the
// node writer and the streams' writers. Packets carry their flow's source
// port and their number within the flow.
class DistributorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& l : lanes) {
      l = std::make_shared<Lane>(d, [] {});
      d.AddLane(l);
    }
    // Two flows that start on different streams.
    portB = portA + 1;
    while (LaneFor(FlowHash(Packet(portB, 0)), 2) == LaneFor(FlowHash(Packet(portA, 0)), 2))
      portB++;
    laneOf[portA] = LaneFor(FlowHash(Packet(portA, 0)), 2);
    laneOf[portB] = 1 - laneOf[portA];
  }
  Bytes Packet(uint16_t port, int i) {
    auto pkt = Ported(false, 6, port, 5201, size);
    pkt[24] = static_cast<uint8_t>(i >> 8);
    pkt[25] = static_cast<uint8_t>(i);
    return pkt;
  }
  // As the node writer does: admits (or refuses) each packet, and kicks the
  // distributor once per batch. The number admitted.
  size_t Queue(uint16_t port, int count) {
    size_t admitted = 0;
    for (int i = 0; i < count; ++i) {
      auto pkt = Packet(port, i);
      PayloadPtr p = pools.Get(pkt.size());
      std::memcpy(p->Data.data(), pkt.data(), pkt.size());
      if (d.Admit(p)) {
        admitted++;
      } else {
        pools.Release(std::move(p));
      }
      EXPECT_LE(d.Held(), kQueueCapacity);
      if (i % kPacketBatch == kPacketBatch - 1) d.Kick();
    }
    d.Kick();
    return admitted;
  }
  static std::string Name(const PayloadPtr& p) {
    auto b = p->Data.span();
    return std::to_string(b[20] << 8 | b[21]) + ":" + std::to_string(b[24] << 8 | b[25]);
  }
  // Takes what the stream's lane holds, as its writer would (one at a time,
  // each sent at once), until nothing comes: "port:number" per packet.
  std::vector<std::string> Take(const std::shared_ptr<Lane>& l) {
    std::vector<std::string> out;
    PayloadPtr p;
    while (l->TakeBatch(std::span<PayloadPtr>(&p, 1)) == 1) {
      out.push_back(Name(p));
      l->Sent(std::move(p));
      d.Took();
    }
    return out;
  }
  static std::vector<std::string> Seq(uint16_t port, int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(std::to_string(port) + ":" + std::to_string(i));
    return v;
  }

  Packets pools;
  Counted events{pools};
  Distributor d{events};
  std::array<std::shared_ptr<Lane>, 2> lanes;
  size_t size = 100;
  uint16_t portA = 40000, portB = 0;
  std::map<uint16_t, size_t> laneOf;
};

TEST_F(DistributorTest, OtherFlowsPassAFullStream) {
  // More of flow A than its stream's lane holds, then a few of flow B.
  Queue(portA, 700);
  Queue(portB, 10);
  auto& a = lanes[laneOf[portA]];
  auto& b = lanes[laneOf[portB]];
  EXPECT_EQ(Take(b), Seq(portB, 0, 10));
  // A's writer catches up: the rest of A follows, in order.
  EXPECT_EQ(Take(a), Seq(portA, 0, 700));
  EXPECT_EQ(d.Held(), 0u);
  EXPECT_EQ(events.dropped, 0u);
}

TEST_F(DistributorTest, APeerHoldsAtMostItsBoundAndAStalledStreamOnlyItsShare) {
  // A's stream has stalled (its writer takes nothing) while A keeps
  // sending: past its share A's packets are dropped, and the peer's bound
  // is never reached, so B's flow still passes.
  EXPECT_EQ(Queue(portA, 3000), 3000u);
  auto& a = lanes[laneOf[portA]];
  auto& b = lanes[laneOf[portB]];
  EXPECT_EQ(a->Share(), kStreamShare);
  EXPECT_EQ(events.dropped, 3000u - kStreamShare);
  EXPECT_EQ(Queue(portB, 10), 10u);
  EXPECT_EQ(Take(b), Seq(portB, 0, 10));
  // B stalls too: once both hold their share the peer is at its bound, and
  // the node writer's packets are refused at the door.
  EXPECT_EQ(Queue(portB, 3000), kStreamShare);
  EXPECT_EQ(d.Held(), kQueueCapacity);
  EXPECT_EQ(Queue(portA, 1) + Queue(portB, 1), 0u);
  EXPECT_EQ(Take(a), Seq(portA, 0, kStreamShare));
}

TEST(DistributorBoundTest, WithoutAStreamThePeerQueuesUpToItsBound) {
  Packets pools;
  Counted events{pools};
  Distributor alone{events};
  size_t admitted = 0;
  for (int i = 0; i < 2500; ++i) {
    PayloadPtr p = pools.Get(60);
    std::memset(p->Data.data(), 0x45, 60);
    if (alone.Admit(p)) {
      admitted++;
    } else {
      pools.Release(std::move(p));
    }
  }
  alone.Kick();
  EXPECT_EQ(admitted, kQueueCapacity);
  EXPECT_EQ(alone.Held(), kQueueCapacity);
  EXPECT_EQ(alone.Queue().Size(), kQueueCapacity);
}

TEST_F(DistributorTest, AStreamThatEndsHandsOnAllItHadNotBegun) {
  size = 1500;
  Queue(portA, 700);
  Queue(portB, 10);
  auto& a = lanes[laneOf[portA]];
  auto& b = lanes[laneOf[portB]];
  // A's writer writes into a stream that then blocks and breaks: a room of
  // 2 KiB takes three packets, the first goes out whole, the second breaks
  // off in its middle, the third is not begun.
  std::vector<std::string> sent;
  struct Writer final : PacketSource {
    Lane& lane;
    std::vector<std::string>& sent;
    Writer(Lane& l, std::vector<std::string>& s) : lane(l), sent(s) {}
    size_t TakeBatch(std::span<PayloadPtr> out) override { return lane.TakeBatch(out); }
    void Sent(PayloadPtr p) override {
      sent.push_back(Name(p));
      lane.Sent(std::move(p));
    }
  } writer(*a, sent);
  Encoder enc(writer);
  Bytes room(2048);
  ASSERT_EQ(enc.Fill(room), room.size());
  std::vector<PayloadPtr> unsent;
  enc.Stop(&unsent);
  EXPECT_EQ(sent, Seq(portA, 0, 2));
  // Everything else of A goes to B's stream, behind what B already had,
  // in order: only the packet broken off is lost.
  d.RemoveLane(a, std::move(unsent));
  auto want = Seq(portB, 0, 10);
  for (auto& s : Seq(portA, 2, 700)) want.push_back(s);
  EXPECT_EQ(Take(b), want);
  EXPECT_EQ(d.Held(), 0u);
  EXPECT_EQ(events.dropped, 0u);
}

TEST_F(DistributorTest, WhatTheLastStreamLeftWaitsForTheNext) {
  Queue(portA, 20);
  auto& a = lanes[laneOf[portA]];
  auto& b = lanes[laneOf[portB]];
  d.RemoveLane(b, {});
  PayloadPtr first;
  ASSERT_EQ(a->TakeBatch(std::span<PayloadPtr>(&first, 1)), 1u);
  // The last stream ends holding the packet its writer took and 19 more.
  d.RemoveLane(a, [&] {
    std::vector<PayloadPtr> v;
    v.push_back(std::move(first));
    return v;
  }());
  EXPECT_EQ(d.Held(), 20u);
  Queue(portA, 0);
  auto next = std::make_shared<Lane>(d, [] {});
  d.AddLane(next);
  EXPECT_EQ(Take(next), Seq(portA, 0, 20));
  EXPECT_EQ(d.Held(), 0u);
}

// The node writer, three streams' writers and streams ending and starting
// all at once (written for TSan): every packet admitted is sent or dropped
// exactly once, none is held at the end, and each flow's packets are sent
// in order.
TEST(DistributorConcurrencyTest, WritersAndStreamChurnLoseNothingAndKeepEachFlowInOrder) {
  constexpr int kFlows = 16, kPerFlow = 4000;
  struct Events final : DistributorEvents {
    explicit Events(Packets& pools) : pools(pools) {}
    void Release(PayloadPtr p) override {
      const auto b = p->Data.span();
      const int flow = (b[20] << 8 | b[21]) - 40000, seq = b[24] << 8 | b[25];
      {
        std::lock_guard lk(mu);
        if (seq <= last[flow]) disorder++;
        last[flow] = seq;
      }
      released++;
      pools.Release(std::move(p));
    }
    void Dropped(PayloadPtr p) override {
      dropped++;
      pools.Release(std::move(p));
    }
    Packets& pools;
    std::mutex mu;
    std::array<int, kFlows> last = [] {
      std::array<int, kFlows> a;
      a.fill(-1);
      return a;
    }();
    int disorder = 0;
    std::atomic<size_t> released{0}, dropped{0};
  };
  Packets pools;
  Events events{pools};
  Distributor d{events};
  std::atomic<bool> done{false};
  // A stream's writer: takes and sends; every 50 rounds its stream ends,
  // giving back part of what it took, and a new one starts.
  auto writer = [&](int seed) {
    auto lane = std::make_shared<Lane>(d, [] {});
    d.AddLane(lane);
    std::array<PayloadPtr, 16> got;
    for (int round = 1; !done.load(); ++round) {
      const size_t k = lane->TakeBatch(std::span<PayloadPtr>(got.data(), 1 + (round + seed) % 16));
      if (round % 50 == 0) {
        std::vector<PayloadPtr> unsent;
        for (size_t i = 0; i < k; ++i) {
          if (i == 0) {
            lane->Sent(std::move(got[i]));  // the one broken off
          } else {
            unsent.push_back(std::move(got[i]));
          }
        }
        d.RemoveLane(lane, std::move(unsent));
        lane = std::make_shared<Lane>(d, [] {});
        d.AddLane(lane);
        continue;
      }
      for (size_t i = 0; i < k; ++i) lane->Sent(std::move(got[i]));
      d.Took();
      if (k == 0) std::this_thread::yield();
    }
    d.RemoveLane(lane, {});
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) writers.emplace_back(writer, i);
  size_t admitted = 0;
  for (int seq = 0; seq < kPerFlow; ++seq) {
    // Mostly within bounds, now and then at them.
    while (seq % 64 != 0 && d.Held() > kQueueCapacity / 2) std::this_thread::yield();
    for (int flow = 0; flow < kFlows; ++flow) {
      auto pkt = Ported(false, 6, static_cast<uint16_t>(40000 + flow), 5201, 64);
      pkt[24] = static_cast<uint8_t>(seq >> 8);
      pkt[25] = static_cast<uint8_t>(seq);
      PayloadPtr p = pools.Get(pkt.size());
      std::memcpy(p->Data.data(), pkt.data(), pkt.size());
      if (d.Admit(p)) {
        admitted++;
      } else {
        pools.Release(std::move(p));
      }
    }
    d.Kick();
  }
  done = true;
  for (auto& t : writers) t.join();
  // A last stream takes whatever is left.
  auto last = std::make_shared<Lane>(d, [] {});
  d.AddLane(last);
  PayloadPtr p;
  while (last->TakeBatch(std::span<PayloadPtr>(&p, 1)) == 1) {
    last->Sent(std::move(p));
    d.Took();
  }
  EXPECT_EQ(d.Held(), 0u);
  EXPECT_EQ(events.released + events.dropped, admitted);
  EXPECT_EQ(events.disorder, 0);
}

}  // namespace
}  // namespace nexmesh2::daemon::engine
