// Whole daemons on loopback with in-memory TUN devices and the development
// provider service: packets cross between two nodes as on real ones.
#include "nexmesh2/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>

#include "libp2p/core/msgio.h"
#include "libp2p/core/varint.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "nexmesh2/device/netns_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

using testing::IPv4;
using testing::IPv6;
using testing::P;

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = provider.Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    url = "http://127.0.0.1:" + std::to_string(*port);
    ia = testing::NewIdentity();
    ib = testing::NewIdentity();
  }
  void Make(int batch = 1) {
    logA = testing::TempDir() + "/a.log";
    logB = testing::TempDir() + "/b.log";
    auto ca = testing::LoopbackConfig("10.7.0.1/24", {url}, logA, ia);
    auto cb = testing::LoopbackConfig("10.7.0.2/24", {url}, logB, ib);
    ca->Peers = {{ib.id, {P("10.7.0.2/32"), P("fd07::2/128")}, {}}};
    cb->Peers = {{ia.id, {P("10.7.0.1/32"), P("fd07::1/128")}, {}}};
    auto na = testing::MakeNode(ca, batch), nb = testing::MakeNode(cb, batch);
    ASSERT_TRUE(na.ok() && nb.ok());
    a = std::move(*na);
    b = std::move(*nb);
    (void)a.d->Start();
    (void)b.d->Start();
    // Both have advertised themselves.
    ASSERT_TRUE(testing::Eventually(
        [&] { return !provider.Record(ia.id).empty() && !provider.Record(ib.id).empty(); }));
  }

  tools::devprovider::Server provider;
  std::string url, logA, logB;
  testing::Identity ia, ib;
  testing::Node a, b;
};

TEST_F(TwoNodes, PacketsCrossBothWaysExactlyOverIPv4AndIPv6) {
  Make();
  auto ping = IPv4("10.7.0.1", "10.7.0.2", 84);
  a.tun->Inject(ping);
  ASSERT_TRUE(b.tun->WaitWritten(1));
  EXPECT_EQ(b.tun->Written()[0], ping);
  EXPECT_TRUE(testing::WaitLog(logA, "successfully create new stream " + ib.id));

  auto reply = IPv4("10.7.0.2", "10.7.0.1", 84);
  b.tun->Inject(reply);
  ASSERT_TRUE(a.tun->WaitWritten(1));
  EXPECT_EQ(a.tun->Written()[0], reply);

  auto six = IPv6("fd07::1", "fd07::2", 1280);
  a.tun->Inject(six);
  ASSERT_TRUE(b.tun->WaitWritten(2));
  EXPECT_EQ(b.tun->Written()[1], six);

  EXPECT_EQ(*a.d->PeerState(ib.id), "p2p");
  auto rtt = a.d->Ping(base::Context::Background(), ib.id);
  EXPECT_FALSE(rtt.err) << rtt.err.Message();
  EXPECT_GT(rtt.rtt.count(), 0);
}

TEST_F(TwoNodes, ManyPacketsArriveAllAndStreamsStayBounded) {
  Make(128);
  constexpr size_t kN = 3000;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < kN; ++i) {
    auto p = IPv4("10.7.0.1", "10.7.0.2", 100 + i % 1300);
    p[20] = static_cast<uint8_t>(i);
    p[21] = static_cast<uint8_t>(i >> 8);
    sent.push_back(p);
  }
  // In slices, so that nothing is dropped at the sender's full queues.
  for (size_t i = 0; i < kN; i += 100) {
    a.tun->Inject(std::vector<std::vector<uint8_t>>(sent.begin() + i, sent.begin() + i + 100));
    ASSERT_TRUE(b.tun->WaitWritten(i + 100)) << i;
  }
  auto got = b.tun->Written();
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent);
  auto peer = a.impl()->peerByID(ib.id);
  ASSERT_TRUE(peer);
  EXPECT_LE(peer->StreamNum(), kTargetStreamNum + 1);
  EXPECT_GE(peer->StreamNum(), 1);
}

TEST_F(TwoNodes, EveryFlowArrivesInOrderWhileFlowsShareTheStreams) {
  Make(128);
  // Eight TCP connections, their packets interleaved; each packet numbers
  // itself within its flow.
  constexpr size_t kFlows = 8, kPerFlow = 400;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < kPerFlow; ++i) {
    for (size_t f = 0; f < kFlows; ++f) {
      auto p = IPv4("10.7.0.1", "10.7.0.2", 200 + (i * 7 + f) % 1200, 6);
      p[20] = 0x9c;  // source port 40000 + f
      p[21] = static_cast<uint8_t>(0x40 + f);
      p[22] = 0x14;  // destination port 5201
      p[23] = 0x51;
      p[24] = static_cast<uint8_t>(i);
      p[25] = static_cast<uint8_t>(i >> 8);
      sent.push_back(p);
    }
  }
  for (size_t i = 0; i < sent.size(); i += 200) {
    a.tun->Inject(std::vector<std::vector<uint8_t>>(sent.begin() + i, sent.begin() + i + 200));
    ASSERT_TRUE(b.tun->WaitWritten(i + 200)) << i;
  }
  std::vector<size_t> next(kFlows, 0);
  for (const auto& p : b.tun->Written()) {
    ASSERT_GE(p.size(), 26u);
    const size_t f = p[21] - 0x40;
    ASSERT_LT(f, kFlows);
    EXPECT_EQ(p[24] | (p[25] << 8), next[f]) << "flow " << f;
    next[f] = (p[24] | (p[25] << 8)) + 1;
  }
  EXPECT_EQ(next, std::vector<size_t>(kFlows, kPerFlow));
}

// While B's TUN device takes nothing, B's queue toward it fills and its
// stream readers hold the streams back instead of dropping; once the device
// takes again they are woken and every packet arrives, in order. A node
// closed while its readers wait closes all the same.
TEST_F(TwoNodes, AFullTUNQueueHoldsTheStreamsBackAndLosesNothing) {
  Make(128);
  a.tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
  ASSERT_TRUE(b.tun->WaitWritten(1));
  b.tun->HoldWrites(true);
  constexpr size_t kN = kQueueCapacity + 600;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < kN; ++i) {
    auto p = IPv4("10.7.0.1", "10.7.0.2", 100, 17);
    p[24] = static_cast<uint8_t>(i);
    p[25] = static_cast<uint8_t>(i >> 8);
    sent.push_back(p);
  }
  auto peer = a.impl()->peerByID(ib.id);
  ASSERT_TRUE(peer);
  // In slices that A's streams take away at once: nothing waits at A.
  for (size_t i = 0; i < kN; i += 100) {
    a.tun->Inject(std::vector<std::vector<uint8_t>>(sent.begin() + i, sent.begin() + i + 100));
    ASSERT_TRUE(testing::Eventually([&] { return peer->Held() == 0; })) << i;
  }
  ASSERT_TRUE(testing::Eventually(
      [&] { return b.impl()->WriteToDevChan().Size() == kQueueCapacity; }));
  b.tun->HoldWrites(false);
  ASSERT_TRUE(b.tun->WaitWritten(1 + kN));
  auto got = b.tun->Written();
  got.erase(got.begin());
  EXPECT_TRUE(got == sent) << "lost or out of order";

  b.tun->HoldWrites(true);
  for (size_t i = 0; i < kN; i += 100) {
    a.tun->Inject(std::vector<std::vector<uint8_t>>(sent.begin() + i, sent.begin() + i + 100));
    ASSERT_TRUE(testing::Eventually([&] { return peer->Held() == 0; })) << i;
  }
  ASSERT_TRUE(testing::Eventually(
      [&] { return b.impl()->WriteToDevChan().Size() == kQueueCapacity; }));
  EXPECT_FALSE(b.d->Close());
  EXPECT_EQ(b.impl()->RunningTasks(), 0u);
}

TEST_F(TwoNodes, StreamFromANodeNoEntryNamesIsReset) {
  Make();
  auto stranger = testing::LoopbackConfig("10.7.0.3/24", {url}, testing::TempDir() + "/c.log");
  auto c = testing::MakeNode(stranger);
  ASSERT_TRUE(c.ok());
  auto* ch = c->impl()->Host();
  auto* ah = a.d->Host();
  AddrInfo target{ah->ID(), ah->Addrs()};
  ASSERT_FALSE(c->impl()->runSync(ch->Connect(base::Context::Background(), target)));
  auto s = c->impl()->runSync(
      ch->NewStream(base::Context::Background(), ah->ID(), {std::string(kProtocolID)}));
  // The reset may come before or after the protocol is confirmed.
  if (s.ok()) {
    std::shared_ptr<libp2p::host::Stream> st(std::move(*s));
    auto pkt = IPv4("10.7.0.3", "10.7.0.1");
    std::vector<uint8_t> msg;
    libp2p::core::AppendUvarint(msg, pkt.size());
    msg.insert(msg.end(), pkt.begin(), pkt.end());
    (void)c->impl()->runSync(st->Write(std::span<const uint8_t>(msg)));
    std::vector<uint8_t> buf(16);
    auto r = c->impl()->runSync(st->Read(std::span<uint8_t>(buf)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), libp2p::core::ErrStreamReset)) << r.error().Message();
  } else {
    EXPECT_TRUE(base::Is(s.error(), libp2p::core::ErrStreamReset)) << s.error().Message();
  }
  EXPECT_EQ(a.impl()->peerByID(c->d->LocalID()), nullptr);
  EXPECT_TRUE(a.tun->Written().empty());
  (void)c->d->Close();
}

TEST_F(TwoNodes, MalformedMessagesAreDroppedAndTooLargeEndsTheStream) {
  Make();
  // Open the path a -> b so that b's peer state for a exists and b trusts a.
  a.tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
  ASSERT_TRUE(b.tun->WaitWritten(1));
  // A raw stream from a's host to b: the protocol's own framing by hand.
  auto* ah = a.d->Host();
  auto s = a.impl()->runSync(
      ah->NewStream(base::Context::Background(), b.d->Host()->ID(), {std::string(kProtocolID)}));
  ASSERT_TRUE(s.ok());
  std::shared_ptr<libp2p::host::Stream> st(std::move(*s));
  auto good = IPv4("10.7.0.1", "10.7.0.2", 77);
  std::vector<uint8_t> msg;
  libp2p::core::AppendUvarint(msg, 0);  // empty body
  libp2p::core::AppendUvarint(msg, 5);  // not an IP packet
  msg.insert(msg.end(), {1, 2, 3, 4, 5});
  libp2p::core::AppendUvarint(msg, good.size());
  msg.insert(msg.end(), good.begin(), good.end());
  ASSERT_FALSE(a.impl()->runSync(st->Write(std::span<const uint8_t>(msg))));
  ASSERT_TRUE(b.tun->WaitWritten(2));
  EXPECT_EQ(b.tun->Written()[1], good);
  EXPECT_TRUE(testing::WaitLog(logB, "invalid packet: [1 2 3 4 5]"));
  EXPECT_TRUE(testing::WaitLog(logB, "invalid packet: []"));

  // One byte over the limit ends the stream at b.
  std::vector<uint8_t> big;
  libp2p::core::AppendUvarint(big, kMaxMessageSize + 1);
  ASSERT_FALSE(a.impl()->runSync(st->Write(std::span<const uint8_t>(big))));
  EXPECT_TRUE(testing::WaitLog(logB, "error: message too large"));
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE(a.impl()->runSync(st->Read(std::span<uint8_t>(buf))).ok());
  EXPECT_TRUE(testing::WaitLog(logB, "] closed!"));
}

TEST_F(TwoNodes, PacketsFromAPeerPassOnlyFromItsOwnAddressesAndRoutes) {
  Make();
  // b knows a third member c, and that a routes a LAN.
  const auto ic = testing::NewIdentity();
  b.d->AddPeerRoutes(ic.id, {P("10.7.0.9/32")}, {});
  b.d->AddPeerRoutes(ia.id, {}, {{P("192.168.50.0/24"), 200}});
  a.tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
  ASSERT_TRUE(b.tun->WaitWritten(1));

  // a, hostile, writes packets by hand: some as c, some as an outside host.
  auto s = a.impl()->runSync(a.d->Host()->NewStream(base::Context::Background(),
                                                    b.d->Host()->ID(), {std::string(kProtocolID)}));
  ASSERT_TRUE(s.ok());
  std::shared_ptr<libp2p::host::Stream> st(std::move(*s));
  const auto lanHost = IPv4("192.168.50.7", "10.7.0.2", 70);
  const auto own6 = IPv6("fd07::1", "fd07::2", 90);
  constexpr int kSpoofed = 200;
  std::vector<uint8_t> msg;
  auto add = [&](const std::vector<uint8_t>& pkt) {
    libp2p::core::AppendUvarint(msg, pkt.size());
    msg.insert(msg.end(), pkt.begin(), pkt.end());
  };
  for (int i = 0; i < kSpoofed / 4; ++i) {
    add(IPv4("10.7.0.9", "10.7.0.2", 64));         // another member
    add(IPv4("8.8.8.8", "10.7.0.2", 64));          // outside the network
    add(IPv4("192.168.51.1", "10.7.0.2", 64));     // next to the routed LAN
    add(IPv6("fd07::9", "fd07::2", 80));           // another member's range
  }
  add(lanHost);  // the routed LAN's hosts may come through a
  add(own6);
  ASSERT_FALSE(a.impl()->runSync(st->Write(std::span<const uint8_t>(msg))));
  ASSERT_TRUE(b.tun->WaitWritten(3));
  // One stream keeps order: every spoofed packet was handled before these.
  auto got = b.tun->Written();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], lanHost);
  EXPECT_EQ(got[2], own6);
  // Dropped with a warning that does not repeat per packet.
  const std::string warn = "because its source is neither an address of " + ia.id;
  EXPECT_TRUE(testing::WaitLog(logB, warn));
  const size_t warned = testing::Count(testing::ReadFile(logB), warn);
  EXPECT_LE(warned, 2u);

  // Once the LAN is no longer a's, its hosts no longer pass.
  b.d->SetPeerRoutes(ia.id, {P("10.7.0.1/32"), P("fd07::1/128")}, {});
  msg.clear();
  add(lanHost);
  add(IPv4("10.7.0.1", "10.7.0.2", 71));
  ASSERT_FALSE(a.impl()->runSync(st->Write(std::span<const uint8_t>(msg))));
  ASSERT_TRUE(b.tun->WaitWritten(4));
  got = b.tun->Written();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], IPv4("10.7.0.1", "10.7.0.2", 71));
  (void)st->Reset();
}

TEST_F(TwoNodes, CloseEndsEveryTaskAndAPeerSeesTheNodeGo) {
  Make();
  a.tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
  ASSERT_TRUE(b.tun->WaitWritten(1));
  ASSERT_EQ(*a.d->PeerState(ib.id), "p2p");
  EXPECT_FALSE(b.d->Close());
  EXPECT_FALSE(b.d->Close());
  EXPECT_EQ(b.impl()->RunningTasks(), 0u);
  EXPECT_TRUE(b.tun->Closed());
  EXPECT_TRUE(testing::Eventually([&] { return *a.d->PeerState(ib.id) == "Not Connected"; }));
  EXPECT_TRUE(testing::Eventually([&] { return a.impl()->peerByID(ib.id)->StreamNum() == 0; }));
  EXPECT_FALSE(a.d->Close());
  EXPECT_EQ(a.impl()->RunningTasks(), 0u);
}

// The threads of this process, every daemon's included.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A node that talks to 20 members, each over its full set of streams, runs
// as many threads as with one: a peer's waits, lookups and stream requests
// run on what every peer shares.
TEST(ManyPeersTest, ConnectedPeersAddNoThread) {
  tools::devprovider::Server provider;
  auto port = provider.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  constexpr int kPeers = 20;
  const auto ia = testing::NewIdentity();
  std::vector<testing::Identity> ids;
  auto addrOf = [](int i) { return "10.8.1." + std::to_string(i + 1); };
  auto ca = testing::LoopbackConfig("10.8.0.1/16", {url}, testing::TempDir() + "/a.log", ia);
  for (int i = 0; i < kPeers; ++i) {
    ids.push_back(testing::NewIdentity());
    ca->Peers.push_back({ids[i].id, {P(addrOf(i) + "/32")}, {}});
  }
  auto na = testing::MakeNode(ca);
  ASSERT_TRUE(na.ok());
  testing::Node a = std::move(*na);
  std::vector<testing::Node> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto c = testing::LoopbackConfig(addrOf(i) + "/16", {url},
                                     testing::TempDir() + "/p.log", ids[i]);
    c->Peers = {{ia.id, {P("10.8.0.1/32")}, {}}};
    auto n = testing::MakeNode(c);
    ASSERT_TRUE(n.ok());
    peers.push_back(std::move(*n));
    ASSERT_FALSE(peers.back().d->Start());
  }
  ASSERT_FALSE(a.d->Start());
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& id : ids)
      if (provider.Record(id.id).empty()) return false;
    return true;
  }));
  // Packets to peer i until it holds its full set of streams.
  auto connect = [&](int i) {
    return testing::Eventually(
        [&] {
          a.tun->Inject(IPv4("10.8.0.1", addrOf(i)));
          auto p = a.impl()->peerByID(ids[i].id);
          return p && p->StreamNum() > kTargetStreamNum;
        },
        std::chrono::seconds(30));
  };
  // The first peer starts what all peers share.
  ASSERT_TRUE(connect(0));
  const size_t before = ProcessThreads();
  for (int i = 1; i < kPeers; ++i) ASSERT_TRUE(connect(i)) << i;
  EXPECT_TRUE(testing::Eventually([&] { return ProcessThreads() <= before + 2; }))
      << ProcessThreads() << " threads, " << before << " with one peer";
  (void)a.d->Close();
  for (auto& p : peers) (void)p.d->Close();
}

TEST(DaemonNewTest, Failures) {
  auto none = New(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "config is nil");

  auto log = testing::TempDir() + "/d.log";
  auto badListen = testing::LoopbackConfig("10.7.0.1/24", {}, log);
  badListen->ListenAddrs = {"/ip4/127.0.0.1/tcp/0", "not a multiaddr"};
  EXPECT_FALSE(testing::MakeNode(badListen).ok());

  auto noTun = testing::LoopbackConfig("10.7.0.1/24", {}, log);
  Deps deps;
  deps.createTUN = [](const std::string& name,
                      int) -> base::Result<std::unique_ptr<device::Device>> {
    return base::Errorf("CreateTUN(\"{}\") failed; device busy", name);
  };
  auto r = NewWithDeps(noTun, deps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "CreateTUN(\"faketun\") failed; device busy");
}

TEST(DaemonNewTest, RelaysBootstrapsAndListenAddresses) {
  auto log = testing::TempDir() + "/d.log";
  auto cfg = testing::LoopbackConfig("10.7.0.1/24", {}, log);
  auto r1 = testing::StrangerID(), r2 = testing::StrangerID();
  cfg->Relays = {"garbage", "/ip4/127.0.0.1/tcp/9/p2p/" + r1, "/ip4/127.0.0.1/tcp/9",
                 "/ip4/127.0.0.1/tcp/8/p2p/" + r2};
  cfg->Bootstraps = {"nope", "/ip4/127.0.0.1/tcp/1/p2p/" + r1};
  cfg->ListenAddrs = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws",
                      "/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1/webtransport"};
  auto n = testing::MakeNode(cfg);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  auto* d = n->impl();
  EXPECT_TRUE(testing::WaitLog(log, "failed to parse relay [garbage]"));
  EXPECT_TRUE(testing::WaitLog(log, "failed to parse relay [/ip4/127.0.0.1/tcp/9]"));
  EXPECT_TRUE(testing::WaitLog(log, "failed to parse bootstrap [nope]"));
  ASSERT_EQ(d->Bootstraps().size(), 1u);
  // TCP, WebSocket, QUIC and circuits; WebTransport is left out with a warning.
  EXPECT_EQ(d->Host()->ListenAddresses().size(), 4u);
  EXPECT_THAT(d->Host()->ListenAddresses(),
              ::testing::Contains(*Multiaddr::FromString("/p2p-circuit")));
  EXPECT_TRUE(
      testing::WaitLog(log, "skip listen address /ip4/127.0.0.1/udp/0/quic-v1/webtransport"));

  auto src = d->relayPeerSource(base::Context::Background(), 4);
  std::vector<std::string> got;
  while (auto x = src->TryTake()) got.push_back(x->ID.ToString());
  EXPECT_EQ(got, (std::vector<std::string>{r1, r2}));
  EXPECT_TRUE(src->Closed());
  EXPECT_EQ(d->relayPeerSource(base::Context::Background(), 1)->Size(), 1u);

  EXPECT_TRUE(d->SetRelayList({"/ip4/127.0.0.1/tcp/7/p2p/" + r2, "bad"}));
  EXPECT_EQ(d->Relays().size(), 2u);  // unchanged
  EXPECT_FALSE(d->SetRelayList({"/ip4/127.0.0.1/tcp/7/p2p/" + r2}));
  ASSERT_EQ(d->Relays().size(), 1u);
  EXPECT_EQ(d->Relays()[0].ID.ToString(), r2);

  // A node found on the local link: its addresses go to the peerstore.
  auto found = *PeerId::Decode(testing::StrangerID());
  auto addr = *Multiaddr::FromString("/ip4/127.0.0.1/tcp/4999");
  d->HandlePeerFound(AddrInfo{found, {addr}});
  EXPECT_EQ(d->Host()->PeerAddrs(found), std::vector<Multiaddr>{addr});
  EXPECT_TRUE(testing::WaitLog(log, "mDNS get node addr info: "));

  EXPECT_FALSE(n->d->Start());
  EXPECT_FALSE(n->d->Start());
  EXPECT_EQ(testing::Count(testing::ReadFile(log), "daemon start run!"), 1u);
  (void)n->d->Close();
}

// Identify, mDNS answers and the DHT ask the host for its addresses from
// threads of their own, right up to the host's end. With relays configured
// the host's address factory runs through the relay finder, which Close
// takes down before the host: those calls must never reach it once gone.
TEST(DaemonCloseTest, WhileOtherThreadsReadTheHostsAddresses) {
  // mDNS runs only in a network namespace of our own (root), so its
  // multicast stays on that namespace's loopback.
  std::unique_ptr<device::testing::ScopedNetns> ns;
  if (geteuid() == 0) ns = device::testing::ScopedNetns::Enter();
  if (ns) {
    int rc = 0;
    device::testing::RunCommand({"ip", "link", "set", "lo", "up", "multicast", "on"}, &rc);
    ASSERT_EQ(rc, 0);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto log = testing::TempDir() + "/d.log";
    auto cfg = testing::LoopbackConfig("10.7.0.1/24", {}, log);
    cfg->Relays = {"/ip4/127.0.0.1/tcp/1/p2p/" + testing::StrangerID()};
    cfg->EnableMdns = ns != nullptr;
    auto n = testing::MakeNode(cfg);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    auto* h = n->d->Host();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!stop.load()) {
          (void)h->Addrs();
          reads++;
        }
      });
    }
    ASSERT_TRUE(testing::Eventually([&] { return reads.load() > 300; }));
    (void)n->d->Close();
    // The readers go on past the end of Close, as the stack's threads may.
    int after = reads.load();
    EXPECT_TRUE(testing::Eventually([&] { return reads.load() > after + 300; }));
    stop = true;
    for (auto& t : readers) t.join();
  }
}

// A ping that races Close can reach the runtime after it stopped: the call
// fails instead of waiting for ever.
TEST(DaemonCloseTest, RuntimeCallsAfterCloseFail) {
  auto log = testing::TempDir() + "/d.log";
  auto n = testing::MakeNode(testing::LoopbackConfig("10.7.0.1/24", {}, log));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  auto* impl = n->impl();
  // Each call waits on a thread of its own, so that a hang fails the test
  // instead of stopping it (the thread is then left behind).
  auto call = [impl](std::function<asio::awaitable<base::Error>()> make) {
    auto done = std::make_shared<std::promise<base::Error>>();
    auto fut = done->get_future();
    std::thread([done, impl, make] { done->set_value(impl->runSync(make())); }).detach();
    return fut;
  };
  // One call the runtime is still working on when Close stops it.
  std::atomic<bool> waiting{false};
  auto inFlight = call([&]() -> asio::awaitable<base::Error> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting = true;
    co_await t.async_wait(asio::use_awaitable);
    co_return base::Error();
  });
  ASSERT_TRUE(testing::Eventually([&] { return waiting.load(); }));
  (void)n->d->Close();
  ASSERT_EQ(inFlight.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a call the stopped runtime abandoned never returned";
  EXPECT_EQ(inFlight.get().Message(), "daemon closed");
  // And one made afterwards.
  auto late = call([]() -> asio::awaitable<base::Error> { co_return base::Error(); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a call on the stopped runtime never returned";
  EXPECT_EQ(late.get().Message(), "daemon closed");
}

}  // namespace
}  // namespace nexmesh2::daemon
