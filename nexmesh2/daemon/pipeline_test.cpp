#include <gtest/gtest.h>

#include <thread>

#include "nexmesh2/daemon/daemon_testing.h"

namespace nexmesh2::daemon {
namespace {

using testing::IPv4;
using testing::P;

// The TUN writer's wait, spelled out here rather than taken from the code:
// a test that used the code's constant would follow it to any length.
constexpr std::chrono::microseconds kWait{1000};

class PipelineTest : public ::testing::Test {
 protected:
  void Make(int batch, bool broadcastForward = false, bool start = true) {
    log = testing::TempDir() + "/daemon.log";
    a = testing::NewIdentity().id;
    b = testing::NewIdentity().id;
    auto cfg = testing::LoopbackConfig("10.1.0.1/24", {}, log);
    cfg->EnableBroadcastForward = broadcastForward;
    cfg->Peers = {{a, {P("10.1.0.2/32"), P("10.1.0.3/32")}, {}}, {b, {P("10.1.0.4/32")}, {}}};
    // No bootstrap to wait for.
    auto n = testing::MakeNode(cfg, batch, &clock);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    node = std::move(*n);
    if (start) (void)node.d->Start();
  }
  // Packets queued for a peer (taken out of its queue).
  std::vector<std::vector<uint8_t>> Queued(const std::string& id) {
    std::vector<std::vector<uint8_t>> out;
    auto p = node.impl()->peerByID(id);
    if (!p) return out;
    while (auto x = p->TUN2StreamCh().TryTake()) {
      out.emplace_back((*x)->Data.data(), (*x)->Data.data() + (*x)->Data.size());
    }
    return out;
  }
  size_t QueuedCount(const std::string& id) {
    auto p = node.impl()->peerByID(id);
    return p ? p->TUN2StreamCh().Size() : 0;
  }

  base::VirtualClock clock;
  std::string log, a, b;
  testing::Node node;
};

TEST_F(PipelineTest, OwnAddressLoopsBackWithHeadroomAndReachesNoPeer) {
  Make(1);
  auto pkt = IPv4("10.1.0.1", "10.1.0.1");
  node.tun->Inject(pkt);
  ASSERT_TRUE(node.tun->WaitWritten(1));
  EXPECT_EQ(node.tun->Written()[0], pkt);
  EXPECT_EQ(node.impl()->peerByID(a), nullptr);
  EXPECT_EQ(node.impl()->peerByID(b), nullptr);
}

TEST_F(PipelineTest, UnicastIsQueuedForItsPeerByteForByte) {
  Make(1);
  auto toA = IPv4("10.1.0.1", "10.1.0.2", 100);
  auto toB = IPv4("10.1.0.1", "10.1.0.4", 1400);
  node.tun->Inject({toA, toB});
  ASSERT_TRUE(testing::Eventually([&] { return QueuedCount(a) == 1 && QueuedCount(b) == 1; }));
  EXPECT_EQ(Queued(a), std::vector<std::vector<uint8_t>>{toA});
  EXPECT_EQ(Queued(b), std::vector<std::vector<uint8_t>>{toB});
  EXPECT_TRUE(node.impl()->HasDestination(*protocol::Addr::Parse("10.1.0.2")));
}

TEST_F(PipelineTest, DropsWithTheirWarnings) {
  Make(1);
  // Too short to be an IP packet.
  node.tun->Inject(std::vector<uint8_t>(10, 0x45));
  EXPECT_TRUE(testing::WaitLog(log, "[routineReadFromTUN] drop packet, because invalid IP packet"));
  EXPECT_TRUE(testing::WaitLog(log, "invalid packet: [69 69 69 69 69 69 69 69 69 69]"));
  // No route covers it.
  node.tun->Inject(IPv4("10.1.0.1", "10.9.9.9"));
  EXPECT_TRUE(testing::WaitLog(log,
                               "[routineWriteToNode] drop packet: 10.9.9.9, because the routing "
                               "rule corresponding to 10.9.9.9 was not found"));
  // A peer queue that nobody drains fills up at its capacity.
  // (In two steps, so the reader cannot outrun the node writer.)
  for (int i = 0; i < 4; ++i) {
    std::vector<std::vector<uint8_t>> part(kQueueCapacity / 4, IPv4("10.1.0.1", "10.1.0.4"));
    node.tun->Inject(part);
    ASSERT_TRUE(
        testing::Eventually([&] { return QueuedCount(b) == (i + 1) * kQueueCapacity / 4; }));
  }
  node.tun->Inject(std::vector<std::vector<uint8_t>>(3, IPv4("10.1.0.1", "10.1.0.4")));
  EXPECT_TRUE(testing::WaitLog(
      log, "[routineWriteToNode] drop packet: 10.1.0.4, because the sending queue is already full",
      3));
  EXPECT_EQ(QueuedCount(b), kQueueCapacity);
}

TEST_F(PipelineTest, ReaderDropsWhenTheNodeQueueIsFullAndNeverBlocks) {
  Make(128, false, false);
  // Only the reader runs: nothing drains the queue toward the peers.
  std::thread reader([&] { node.impl()->routineReadFromTUN(); });
  std::vector<std::vector<uint8_t>> burst(kQueueCapacity + 1, IPv4("10.1.0.1", "10.1.0.2"));
  node.tun->Inject(burst);
  EXPECT_TRUE(testing::WaitLog(
      log,
      "[routineReadFromTUN] drop packet: 10.1.0.2, because the sending queue is already full"));
  EXPECT_EQ(node.impl()->ReadFromDevChan().Size(), kQueueCapacity);
  (void)node.d->Close();  // closes the device, which ends the reader
  reader.join();
}

TEST_F(PipelineTest, BroadcastsAreDroppedUnlessForwardedAndThenGoToEveryAddress) {
  for (bool forward : {false, true}) {
    SCOPED_TRACE(forward ? "forwarding on" : "forwarding off");
    Make(1, forward);
    // Three destinations, two peers, in the address table.
    node.tun->Inject(
        {IPv4("10.1.0.1", "10.1.0.2"), IPv4("10.1.0.1", "10.1.0.3"), IPv4("10.1.0.1", "10.1.0.4")});
    ASSERT_TRUE(testing::Eventually([&] { return QueuedCount(a) == 2 && QueuedCount(b) == 1; }));
    (void)Queued(a);
    (void)Queued(b);
    for (const char* dst : {"255.255.255.255", "224.0.0.251", "10.1.0.255"}) {
      node.tun->Inject(IPv4("10.1.0.1", dst));
      EXPECT_TRUE(
          testing::WaitLog(log, std::string("addr '") + dst + "' id added to broadcast cache"));
    }
    if (forward) {
      ASSERT_TRUE(testing::Eventually([&] { return QueuedCount(a) == 6 && QueuedCount(b) == 3; }));
    } else {
      // Settle, then nothing may have been queued.
      node.tun->Inject(IPv4("10.1.0.1", "10.1.0.4"));
      ASSERT_TRUE(testing::Eventually([&] { return QueuedCount(b) == 1; }));
      EXPECT_EQ(QueuedCount(a), 0u);
    }
    // Cached once: a second packet to the same broadcast logs nothing new.
    node.tun->Inject(IPv4("10.1.0.1", "255.255.255.255"));
    node.tun->Inject(IPv4("10.1.0.1", "10.1.0.4"));
    ASSERT_TRUE(testing::Eventually([&] { return QueuedCount(b) >= 2; }));
    EXPECT_EQ(testing::Count(testing::ReadFile(log),
                             "addr '255.255.255.255' id added to broadcast cache"),
              1u);
    (void)node.d->Close();
  }
}

// The TUN writer's wait runs on the daemon's clock: held here in virtual
// time, a lone packet is written when 1 ms has passed and not before.
TEST_F(PipelineTest, TUNWriterBatchesUpToTheBatchSizeOrOneMillisecond) {
  using namespace std::chrono_literals;
  Make(128);
  node.tun->Inject(IPv4("10.1.0.1", "10.1.0.1"));
  ASSERT_TRUE(testing::Eventually([&] { return node.impl()->TUNWaits() == 1; }));
  clock.Advance(kWait - 1us);
  EXPECT_FALSE(node.tun->WaitWritten(1, 20ms));
  clock.Advance(1us);
  ASSERT_TRUE(node.tun->WaitWritten(1));
  EXPECT_EQ(node.tun->WriteCalls(), std::vector<size_t>{1});

  // 128 at once leave in one batch, without waiting; the wait the first of
  // them armed leads to no empty write afterwards.
  std::vector<std::vector<uint8_t>> burst(128, IPv4("10.1.0.1", "10.1.0.1"));
  node.tun->Inject(burst);
  ASSERT_TRUE(node.tun->WaitWritten(129));
  clock.Advance(10 * kWait);
  const uint64_t waits = node.impl()->TUNWaits();
  node.tun->Inject(IPv4("10.1.0.1", "10.1.0.1"));
  ASSERT_TRUE(testing::Eventually([&] { return node.impl()->TUNWaits() == waits + 1; }));
  clock.Advance(kWait);
  ASSERT_TRUE(node.tun->WaitWritten(130));
  EXPECT_EQ(node.tun->WriteCalls(), (std::vector<size_t>{1, 128, 1}));
}

TEST_F(PipelineTest, FailedTUNWriteLosesTheBatchAndWritingGoesOn) {
  Make(1);
  node.tun->FailWrites(true);
  node.tun->Inject(IPv4("10.1.0.1", "10.1.0.1"));
  EXPECT_TRUE(testing::WaitLog(log, "Error writing batch to TUN: input/output error"));
  node.tun->FailWrites(false);
  node.tun->Inject(IPv4("10.1.0.1", "10.1.0.1"));
  EXPECT_TRUE(node.tun->WaitWritten(1));
}

}  // namespace
}  // namespace nexmesh2::daemon
