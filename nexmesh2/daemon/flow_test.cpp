#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "nexmesh2/daemon/daemon_testing.h"

namespace nexmesh2::daemon {

// Drives a peer's distributor with hand-made stream shares.
struct PeerTestAccess {
  static void AddLane(Peer& p, std::shared_ptr<Lane> l) { p.addLane(std::move(l)); }
  static void RemoveLane(Peer& p, const std::shared_ptr<Lane>& l) { p.removeLane(l); }
};

namespace {

using testing::IPv4;
using testing::IPv6;

// A TCP or UDP packet between the two addresses and ports.
std::vector<uint8_t> Ported(bool v6, uint8_t proto, uint16_t sport, uint16_t dport,
                            size_t n = 200) {
  auto p = v6 ? IPv6("fd00::1", "fd00::2", n) : IPv4("10.0.0.1", "10.0.0.2", n, proto);
  if (v6) p[6] = proto;
  const size_t l4 = v6 ? 40 : 20;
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
  auto later = IPv4("10.0.0.1", "10.0.0.2", 600, 17);
  later[6] = 0x00;
  later[7] = 0xaf;  // an offset, no ports in it
  EXPECT_EQ(FlowHash(first), FlowHash(later));
}

TEST(FlowHashTest, FlowsSpreadOverTheStreams) {
  constexpr size_t kStreams = kTargetStreamNum + 1;
  std::set<size_t> used;
  for (uint16_t port = 40000; port < 40064; ++port)
    used.insert(LaneFor(FlowHash(Ported(false, 6, port, 5201)), kStreams));
  EXPECT_EQ(used.size(), kStreams);
}

TEST(FlowHashTest, ShortAndOddPacketsDoNotReadPastTheirEnd) {
  for (uint8_t version : {0x45, 0x60}) {
    for (size_t n : {0, 1, 19, 20, 39, 40, 43}) {
      std::vector<uint8_t> p(n, version);
      (void)FlowHash(p);  // ASan reports an overread
    }
  }
  auto shortHeader = IPv4("10.0.0.1", "10.0.0.2", 22, 6);  // TCP, but no room for ports
  (void)FlowHash(shortHeader);
  auto bigIhl = IPv4("10.0.0.1", "10.0.0.2", 24, 6);
  bigIhl[0] = 0x4f;  // a 60-byte header in a 24-byte packet
  (void)FlowHash(bigIhl);
}

// A peer's distributor over two hand-made streams; packets carry their
// flow's source port and their number within the flow.
class DistributorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = testing::MakeNode(testing::LoopbackConfig("10.0.0.1/24", {}, testing::TempDir() + "/d.log"));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    node = std::move(*n);
    peer = node.impl()->findOrMakePeer(*PeerId::Decode(testing::StrangerID()));
    for (auto& l : lanes) {
      l = std::make_shared<Lane>(io.get_executor());
      PeerTestAccess::AddLane(*peer, l);
    }
    // Two flows that start on different streams.
    portB = portA + 1;
    while (LaneFor(FlowHash(Ported(false, 6, portB, 5201)), 2) ==
           LaneFor(FlowHash(Ported(false, 6, portA, 5201)), 2))
      portB++;
    laneOf[portA] = LaneFor(FlowHash(Ported(false, 6, portA, 5201)), 2);
    laneOf[portB] = 1 - laneOf[portA];
  }
  void TearDown() override { (void)node.d->Close(); }
  void Queue(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto pkt = Ported(false, 6, port, 5201, 100);
      pkt[24] = static_cast<uint8_t>(i >> 8);
      pkt[25] = static_cast<uint8_t>(i);
      PayloadPtr p = node.impl()->getPayload();
      p->Data = node.impl()->Buffers().Get(pkt.size());
      std::memcpy(p->Data.data(), pkt.data(), pkt.size());
      ASSERT_TRUE(peer->TUN2StreamCh().TryPutOrKeep(p));
    }
    peer->Kick();
  }
  // Takes what the stream's share holds, as its writer would, and lets the
  // distributor refill it, until nothing comes: "port:number" per packet.
  std::vector<std::string> Take(const std::shared_ptr<Lane>& l) {
    std::vector<std::string> out;
    while (auto p = l->q.TryTake()) {
      auto b = (*p)->Data.span();
      out.push_back(std::to_string(b[20] << 8 | b[21]) + ":" + std::to_string(b[24] << 8 | b[25]));
      node.impl()->releasePayload(std::move(*p));
      if (l->q.Size() == 0) peer->Kick();
    }
    return out;
  }
  static std::vector<std::string> Seq(uint16_t port, int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(std::to_string(port) + ":" + std::to_string(i));
    return v;
  }

  boost::asio::io_context io;
  testing::Node node;
  std::shared_ptr<Peer> peer;
  std::array<std::shared_ptr<Lane>, 2> lanes;
  uint16_t portA = 40000, portB = 0;
  std::map<uint16_t, size_t> laneOf;
};

TEST_F(DistributorTest, OtherFlowsPassAFullStream) {
  // More of flow A than its stream's share holds, then a few of flow B.
  Queue(portA, 700);
  Queue(portB, 10);
  auto& a = lanes[laneOf[portA]];
  auto& b = lanes[laneOf[portB]];
  EXPECT_EQ(a->q.Size(), kLaneCapacity);
  EXPECT_EQ(Take(b), Seq(portB, 0, 10));
  // A's writer catches up: the rest of A follows, in order.
  EXPECT_EQ(Take(a), Seq(portA, 0, 700));
}

TEST_F(DistributorTest, AStreamThatEndsHandsItsQueueOn) {
  Queue(portA, 700);
  Queue(portB, 10);
  auto& a = lanes[laneOf[portA]];
  auto& b = lanes[laneOf[portB]];
  // A's stream ends without writing anything: all it held goes to B's,
  // behind what B already had and ahead of A's newer packets.
  PeerTestAccess::RemoveLane(*peer, a);
  auto got = Take(b);
  auto want = Seq(portB, 0, 10);
  for (auto& s : Seq(portA, 0, 700)) want.push_back(s);
  EXPECT_EQ(got, want);
  EXPECT_EQ(a->q.Size(), 0u);
}

}  // namespace
}  // namespace nexmesh2::daemon
