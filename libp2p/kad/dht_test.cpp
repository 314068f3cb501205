#include "libp2p/kad/dht.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "base/testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/varint.h"

namespace libp2p::kad {
namespace {

using base::testing::ErrorIs;

using base::testing::RunOn;

bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return base::testing::Eventually(cond, limit);
}

struct Node {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<Dht> dht;
  core::AddrInfo Info() const { return {host->ID(), host->Addrs()}; }
};

class DhtTest : public ::testing::Test {
 protected:
  base::Runtime rt{4};
  std::deque<Node> nodes;  // stable references as nodes are added

  std::unique_ptr<host::Host> MakeHost() {
    host::Options o;
    o.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    o.dialBackoff = std::chrono::milliseconds(1);
    auto h = host::Host::New(rt.Executor(), std::move(o));
    EXPECT_TRUE(h) << h.error().Message();
    return std::move(*h);
  }
  Node& Add(Options o) {
    Node n;
    n.host = MakeHost();
    auto d = Dht::New(*n.host, std::move(o));
    EXPECT_TRUE(d) << d.error().Message();
    n.dht = std::move(*d);
    nodes.push_back(std::move(n));
    return nodes.back();
  }
  static Options Server(size_t k = Options::kDefaultK) {
    Options o;
    o.mode = Mode::kServer;
    o.k = k;
    o.queryTimeout = std::chrono::seconds(3);
    return o;
  }
  void TearDown() override {
    RunOn(rt, [this]() -> asio::awaitable<void> {
      for (auto& n : nodes) co_await n.dht->Close();
      for (auto& n : nodes) co_await n.host->Close();
    });
  }
  std::vector<core::PeerId> TrueClosest(const core::PeerId& self, size_t k) {
    std::vector<core::PeerId> v;
    for (auto& n : nodes)
      if (n.host->ID() != self) v.push_back(n.host->ID());
    Key t = KeyFor(self);
    std::sort(v.begin(), v.end(),
              [&](auto& a, auto& b) { return Closer(KeyFor(a), KeyFor(b), t); });
    v.resize(std::min(k, v.size()));
    return v;
  }
};

// Ten servers, each bootstrapped from the first: every self-lookup ends with
// exactly its k closest (k = 20 covers the network), closest first, and so
// does a lookup of any other key. (With buckets smaller than the network,
// exactness depends on who happened to fill whose buckets; the walk itself
// is checked against full tables in the lookup tests.)
TEST_F(DhtTest, TenNodeNetworkSelfLookupsFindTheKClosest) {
  const size_t k = Options::kDefaultK;
  Add(Server(k));
  for (int i = 1; i < 10; ++i) {
    auto o = Server(k);
    o.bootstrapPeers = {nodes[0].Info()};
    Add(std::move(o));
  }
  for (auto& n : nodes) EXPECT_FALSE(n.dht->Bootstrap(base::Context::Background()));
  // The first node has everyone in its table (through identify), and every
  // first round with its refresh walks is over: the lookups below neither
  // race the table nor share the network with the bootstrap traffic.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (size_t i = 1; i < nodes.size(); ++i)
          if (!nodes[0].dht->Table().Contains(nodes[i].host->ID())) return false;
        for (auto& n : nodes)
          if (n.dht->GetStats().bootstrapRoundsDone == 0) return false;
        return true;
      },
      std::chrono::seconds(60)));
  std::vector<double> ms;
  std::vector<size_t> msgs;
  for (auto& n : nodes) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = RunOn(rt, n.dht->Lookup(base::Context::Background(), n.host->ID().Bytes()));
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(r) << r.error().Message();
    msgs.push_back(r->queries);
    EXPECT_EQ(r->closest, TrueClosest(n.host->ID(), k));
    EXPECT_EQ(r->failures, 0u);
    EXPECT_LE(r->maxInFlight, 3u);
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (auto m : msgs) sum += double(m);
  std::printf(
      "[ measure ] self-lookup latency median %.2f ms max %.2f ms, messages per lookup %.1f\n",
      ms[ms.size() / 2], ms.back(), sum / double(msgs.size()));
  // Another key: everyone else, ordered by distance to that key.
  auto key = RandomPeerWithCpl(KeyFor(nodes[3].host->ID()), 2);
  auto r = RunOn(rt, nodes[3].dht->GetClosestPeers(base::Context::Background(), key.Bytes()));
  ASSERT_TRUE(r) << r.error().Message();
  auto want = TrueClosest(nodes[3].host->ID(), k);
  Key t = KeyFor(key);
  std::sort(want.begin(), want.end(),
            [&](auto& a, auto& b) { return Closer(KeyFor(a), KeyFor(b), t); });
  EXPECT_EQ(*r, want);
}

TEST_F(DhtTest, ClientModeAsksButIsNotAsked) {
  auto& server = Add(Server());
  auto o = Server();
  o.mode = Mode::kAuto;  // no reachability known: a client
  o.bootstrapPeers = {server.Info()};
  auto& client = Add(std::move(o));
  auto& other = Add(Server());
  EXPECT_TRUE(server.dht->IsServer());
  EXPECT_FALSE(client.dht->IsServer());
  RunOn(rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await other.host->Connect(base::Context::Background(), server.Info()));
  });
  ASSERT_TRUE(WaitFor([&] { return server.dht->Table().Contains(other.host->ID()); }));
  ASSERT_FALSE(client.dht->Bootstrap(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return client.dht->Table().Contains(server.host->ID()); }));
  auto found = RunOn(rt, client.dht->GetClosestPeers(base::Context::Background(), {1, 2, 3}));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->size(), 2u);
  // The server was asked and learned of the client, yet never lists it.
  EXPECT_FALSE(server.dht->Table().Contains(client.host->ID()));
  auto toClient = RunOn(rt, server.host->NewStream(base::Context::Background(), client.host->ID(),
                                                   std::vector<std::string>{kProtocolId}));
  EXPECT_FALSE(toClient);
  // FindPeer walks to a peer the client is not connected to.
  auto info = RunOn(rt, client.dht->FindPeer(base::Context::Background(), other.host->ID()));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Addrs, other.host->Addrs());
  auto none = RunOn(rt, client.dht->FindPeer(base::Context::Background(),
                                             RandomPeerWithCpl(KeyFor(other.host->ID()), 3)));
  EXPECT_THAT(none.error(), ErrorIs(ErrNotFound));
}

// The automatic mode follows what it is told of the host's reachability,
// serving (and answering the protocol) only while publicly reachable; the
// fixed modes ignore it.
TEST_F(DhtTest, AutomaticModeServesOnlyWhilePubliclyReachable) {
  auto o = Server();
  o.mode = Mode::kAuto;
  auto& node = Add(std::move(o));
  auto o2 = Server();
  o2.mode = Mode::kClient;
  auto& client = Add(std::move(o2));
  auto& asker = Add(Server());
  auto answers = [&](Node& n) {
    RunOn(rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await asker.host->Connect(base::Context::Background(), n.Info()));
    });
    auto s = RunOn(rt, asker.host->NewStream(base::Context::Background(), n.host->ID(),
                                             std::vector<std::string>{kProtocolId}));
    if (s) (*s)->Reset();
    return bool(s);
  };
  EXPECT_FALSE(node.dht->IsServer());
  node.dht->SetReachability(true);
  EXPECT_TRUE(node.dht->IsServer());
  EXPECT_TRUE(answers(node));
  node.dht->SetReachability(false);
  EXPECT_FALSE(node.dht->IsServer());
  EXPECT_FALSE(answers(node));
  client.dht->SetReachability(true);
  EXPECT_FALSE(client.dht->IsServer());
  asker.dht->SetReachability(false);
  EXPECT_TRUE(asker.dht->IsServer());
}

// Speaks the wire protocol by hand to a server.
class RawClient {
 public:
  // mayFail: the server may refuse the stream (reset it) while it opens.
  RawClient(base::Runtime& rt, host::Host& self, const core::PeerId& server, bool mayFail = false)
      : rt_(rt) {
    auto s = RunOn(rt, self.NewStream(base::Context::Background(), server,
                                      std::vector<std::string>{kProtocolId}));
    if (!s) {
      EXPECT_TRUE(mayFail) << s.error().Message();
      return;
    }
    s_ = std::move(*s);
    reader_ = std::make_unique<core::MsgReader>(*s_, kMaxMessageSize);
  }
  ~RawClient() {
    if (s_) s_->Reset();
  }
  bool Opened() const { return s_ != nullptr; }
  base::Result<Message> Ask(const Message& m) {
    return RunOn(rt_, [&]() -> asio::awaitable<base::Result<Message>> {
      if (auto e = co_await core::MsgWriter(*s_).WriteMsg(Encode(m))) co_return e;
      auto r = co_await reader_->ReadMsg();
      if (!r) co_return r.error();
      co_return Decode(*r);
    });
  }
  base::Error Send(std::vector<uint8_t> raw) {
    return RunOn(rt_, [&]() -> asio::awaitable<base::Error> { co_return co_await s_->Write(raw); });
  }
  // The server ended the stream (reset it, or closed it unanswered) within
  // limit.
  bool EndedByServerWithin(std::chrono::nanoseconds limit) {
    return RunOn(rt_, [&]() -> asio::awaitable<bool> {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
      bool answered, ours;
      {
        core::ResetOnDone guard(ctx, *s_);
        answered = (co_await reader_->ReadMsg()).ok();
        ours = ctx.Done();
      }
      cancel();
      co_return !answered && !ours;
    });
  }
  base::Error ReadFails() {
    return RunOn(rt_, [&]() -> asio::awaitable<base::Error> {
      auto r = co_await reader_->ReadMsg();
      co_return r ? base::New("got an answer") : base::Error();
    });
  }

 private:
  base::Runtime& rt_;
  std::unique_ptr<host::Stream> s_;
  std::unique_ptr<core::MsgReader> reader_;
};

TEST_F(DhtTest, ServerAnswersFindNodeAndKeepsProviders) {
  auto& server = Add(Server());
  auto& known = Add(Server());
  auto& asker = Add(Server());
  RunOn(rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await known.host->Connect(base::Context::Background(), server.Info()));
    EXPECT_FALSE(co_await asker.host->Connect(base::Context::Background(), server.Info()));
  });
  ASSERT_TRUE(WaitFor([&] { return server.dht->Table().Size() == 2; }));
  RawClient c(rt, *asker.host, server.host->ID());

  Message find;
  find.type = MessageType::kFindNode;
  find.key = {9, 9, 9};
  auto r = c.Ask(find);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->type, MessageType::kFindNode);
  EXPECT_EQ(r->key, find.key);
  // The asker is never told about itself.
  ASSERT_EQ(r->closerPeers.size(), 1u);
  EXPECT_EQ(r->closerPeers[0].id, known.host->ID());
  EXPECT_EQ(r->closerPeers[0].addrs, known.host->Addrs());
  EXPECT_EQ(r->closerPeers[0].connection, ConnectionType::kConnected);
  // Asked for the server itself: the server answers with itself.
  find.key = server.host->ID().Bytes();
  r = c.Ask(find);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->closerPeers.size(), 1u);
  EXPECT_EQ(r->closerPeers[0].id, server.host->ID());

  // Providers: only for oneself, and only with addresses.
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = {'c', 'i', 'd'};
  add.providerPeers = {{asker.host->ID(), asker.host->Addrs()},
                       {known.host->ID(), known.host->Addrs()},
                       {asker.host->ID(), {}}};
  EXPECT_FALSE(c.Send([&] {
    auto body = Encode(add);
    std::vector<uint8_t> out;
    core::AppendUvarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }()));
  ASSERT_TRUE(WaitFor([&] { return server.dht->Providers().KeyCount() == 1; }));
  Message get;
  get.type = MessageType::kGetProviders;
  get.key = add.key;
  r = c.Ask(get);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->providerPeers.size(), 1u);
  EXPECT_EQ(r->providerPeers[0].id, asker.host->ID());
  EXPECT_FALSE(r->providerPeers[0].addrs.empty());
  EXPECT_EQ(r->closerPeers.size(), 1u);
}

TEST_F(DhtTest, ServerResetsHostileStreams) {
  auto& server = Add(Server());
  auto& asker = Add(Server());
  RunOn(rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await asker.host->Connect(base::Context::Background(), server.Info()));
  });
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      // A length just over a request's limit: refused before any body is read.
      {"oversized",
       [] {
         std::vector<uint8_t> v;
         core::AppendUvarint(v, kMaxRequestSize + 1);
         return v;
       }()},
      {"not protobuf", {0x03, 0x12, 0x05, 0x01}},
      {"FIND_NODE without key", {0x02, 0x08, 0x04}},
      {"PUT_VALUE", {0x03, 0x12, 0x01, 'k'}},
  };
  for (auto& cs : cases) {
    RawClient c(rt, *asker.host, server.host->ID());
    EXPECT_FALSE(c.Send(cs.bytes)) << cs.name;
    EXPECT_FALSE(c.ReadFails()) << cs.name;
  }
  EXPECT_EQ(server.dht->GetStats().requestsServed, 0u);
}

// Streams that bring no request (or only the start of one) hold a server's
// stream slots: one peer gets its share of them, and when every slot is
// taken a newcomer gets the oldest stream of the peer that holds the most.
TEST_F(DhtTest, ServerSharesItsStreamsAmongPeers) {
  struct Case {
    const char* name;
    size_t slots, perPeer;
    size_t attackers, streamsEach;
    bool evicts;  // the honest request takes an attacker's slot
  } cases[] = {
      {"one peer opens 70 idle streams", Options::kDefaultMaxInboundStreams,
       Options::kDefaultMaxInboundStreamsPerPeer, 1, 70, false},
      {"peers fill every slot", 8, 4, 2, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Server();
    o.maxInboundStreams = c.slots;
    o.maxInboundStreamsPerPeer = c.perPeer;
    auto& server = Add(std::move(o));
    auto& known = Add(Server());
    auto& honest = Add(Server());
    std::vector<std::unique_ptr<RawClient>> idle;
    for (size_t i = 0; i < c.attackers; ++i) {
      auto& attacker = Add(Server());
      RunOn(rt, [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await attacker.host->Connect(base::Context::Background(), server.Info()));
      });
      for (size_t j = 0; j < c.streamsEach; ++j)
        idle.push_back(std::make_unique<RawClient>(rt, *attacker.host, server.host->ID(), true));
    }
    const size_t opened = c.attackers * c.streamsEach;
    ASSERT_TRUE(WaitFor([&] {
      auto st = server.dht->GetStats();
      return st.inboundAccepted + st.inboundRefused == opened;
    }));
    EXPECT_EQ(server.dht->GetStats().inboundAccepted,
              std::min(c.slots, c.attackers * std::min(c.streamsEach, c.perPeer)));
    RunOn(rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await known.host->Connect(base::Context::Background(), server.Info()));
      EXPECT_FALSE(co_await honest.host->Connect(base::Context::Background(), server.Info()));
    });
    ASSERT_TRUE(WaitFor([&] { return server.dht->Table().Contains(known.host->ID()); }));
    RawClient ask(rt, *honest.host, server.host->ID());
    ASSERT_TRUE(ask.Opened());
    Message find;
    find.type = MessageType::kFindNode;
    find.key = known.host->ID().Bytes();
    auto r = ask.Ask(find);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_FALSE(r->closerPeers.empty());
    EXPECT_EQ(r->closerPeers[0].id, known.host->ID());
    EXPECT_EQ(server.dht->GetStats().inboundEvicted, c.evicts ? 1u : 0u);
  }
}

// Requests that announce a large body and never finish it: each is refused
// as soon as its length is read, so they hold no memory for it, and the
// server goes on answering others.
TEST_F(DhtTest, ServerRefusesUnfinishedLargeRequestsAtOnce) {
  auto& server = Add(Server());
  auto& attacker = Add(Server());
  auto& honest = Add(Server());
  RunOn(rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await attacker.host->Connect(base::Context::Background(), server.Info()));
    EXPECT_FALSE(co_await honest.host->Connect(base::Context::Background(), server.Info()));
  });
  std::vector<uint8_t> start;
  core::AppendUvarint(start, 4 * 1024 * 1024);
  start.resize(start.size() + 64 * 1024, 0x0a);
  std::vector<std::unique_ptr<RawClient>> big;
  for (int i = 0; i < 60; ++i) {
    big.push_back(std::make_unique<RawClient>(rt, *attacker.host, server.host->ID(), true));
    // The server may have refused the stream already; the write may then fail.
    if (big.back()->Opened()) (void)big.back()->Send(start);
  }
  RawClient ask(rt, *honest.host, server.host->ID());
  ASSERT_TRUE(ask.Opened());
  Message ping;
  ping.type = MessageType::kPing;
  EXPECT_TRUE(ask.Ask(ping));
  // Far sooner than the idle deadline (a minute) would end them.
  for (auto& b : big) {
    if (!b->Opened()) continue;
    EXPECT_TRUE(b->EndedByServerWithin(std::chrono::seconds(20)));
  }
  EXPECT_EQ(server.dht->GetStats().requestsServed, 1u);
}

TEST_F(DhtTest, FailedPeerLeavesTheTable) {
  auto& a = Add(Server());
  auto& b = Add(Server());
  auto& c = Add(Server());
  RunOn(rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await b.host->Connect(base::Context::Background(), a.Info()));
    EXPECT_FALSE(co_await c.host->Connect(base::Context::Background(), a.Info()));
  });
  ASSERT_TRUE(WaitFor([&] { return a.dht->Table().Size() == 2; }));
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await c.dht->Close();
    co_await c.host->Close();
  });
  auto r = RunOn(rt, a.dht->GetClosestPeers(base::Context::Background(), c.host->ID().Bytes()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, std::vector<core::PeerId>{b.host->ID()});
  EXPECT_FALSE(a.dht->Table().Contains(c.host->ID()));
  EXPECT_TRUE(a.dht->Table().Contains(b.host->ID()));
}

TEST_F(DhtTest, BootstrapRefreshesOnTheClockAndStopsOnClose) {
  auto& server = Add(Server());
  base::VirtualClock clock;
  auto o = Server();
  o.clock = &clock;
  o.refreshInterval = std::chrono::minutes(10);
  // One reachable bootstrap peer and one that is gone.
  auto gone = MakeHost();
  core::AddrInfo goneInfo{gone->ID(), gone->Addrs()};
  RunOn(rt, gone->Close());
  o.bootstrapPeers = {goneInfo, server.Info()};
  auto& n = Add(std::move(o));
  EXPECT_THAT(RunOn(rt, n.dht->Lookup(base::Context::Background(), {1})).error(),
              ErrorIs(ErrEmptyTable));
  ASSERT_FALSE(n.dht->Bootstrap(base::Context::Background()));
  ASSERT_TRUE(clock.WaitForTimers(1, base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    return n.dht->GetStats().requestsSent > 0 && n.dht->Table().Contains(server.host->ID());
  }));
  // The first round is over once the ticker waits and no request is out.
  auto sent = [&] { return n.dht->GetStats().requestsSent; };
  ASSERT_TRUE(WaitFor([&] {
    auto s = sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return s == sent();
  }));
  uint64_t before = sent();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent(), before);
  EXPECT_EQ(n.dht->GetStats().bootstrapRounds, 1u);
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(WaitFor([&] { return n.dht->GetStats().bootstrapRounds == 2 && sent() > before; }));

  RunOn(rt, n.dht->Close());
  EXPECT_THAT(n.dht->Bootstrap(base::Context::Background()), ErrorIs(ErrDhtClosed));
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST(DefaultBootstrapPeersTest, IsTheStandardList) {
  const auto& peers = DefaultBootstrapPeers();
  ASSERT_EQ(peers.size(), 5u);
  int dnsaddr = 0;
  for (const auto& p : peers) {
    ASSERT_EQ(p.Addrs.size(), 1u);
    dnsaddr += p.Addrs[0].HasProtocol(core::kDnsaddr);
  }
  EXPECT_EQ(dnsaddr, 4);
  EXPECT_EQ(peers[4].P2pAddrs()[0].ToString(),
            "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ");
}

}  // namespace
}  // namespace libp2p::kad
