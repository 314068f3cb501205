#include "libp2p/protocol/holepunch/holepunch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "base/testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/protobuf.h"
#include "libp2p/logging/subsystem.h"
#include "libp2p/protocol/holepunch/hosts_testing.h"
#include "libp2p/protocol/holepunch/pb.h"

namespace libp2p::protocol::holepunch {
namespace {

using host::Host;

Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

using base::testing::RunOn;

bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return base::testing::Eventually(cond, limit, std::chrono::milliseconds(5));
}

TEST(HolePunchPb, RoundTripAndHostileInput) {
  pb::HolePunch m{pb::Type::kConnect, {MA("/ip4/1.2.3.4/tcp/5"), MA("/ip6/::1/udp/7/quic-v1")}};
  auto back = pb::Decode(pb::Encode(m));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->type, pb::Type::kConnect);
  EXPECT_EQ(back->obsAddrs, m.obsAddrs);

  auto sync = pb::Decode(pb::Encode({pb::Type::kSync, {}}));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, pb::Type::kSync);

  // An address that does not parse is dropped, the message kept.
  core::PbWriter w;
  w.Varint(1, 100);
  w.Bytes(2, std::vector<uint8_t>{0xff, 0xff, 0x01});
  w.Bytes(2, MA("/ip4/1.2.3.4/tcp/5").Bytes());
  auto partial = pb::Decode(w.Take());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->obsAddrs.size(), 1u);

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto make = [](auto fill) {
    core::PbWriter w;
    fill(w);
    return w.Take();
  };
  std::vector<Bad> bad = {
      {"no type", make([](core::PbWriter& w) { w.Bytes(2, MA("/ip4/1.2.3.4/tcp/5").Bytes()); })},
      {"unknown type", make([](core::PbWriter& w) { w.Varint(1, 200); })},
      {"type as bytes", make([](core::PbWriter& w) { w.String(1, "x"); })},
      {"address as varint", make([](core::PbWriter& w) {
         w.Varint(1, 100);
         w.Varint(2, 4);
       })},
      {"too many addresses", make([](core::PbWriter& w) {
         w.Varint(1, 100);
         for (size_t i = 0; i <= pb::kMaxAddrs; ++i) w.Bytes(2, MA("/ip4/1.2.3.4/tcp/5").Bytes());
       })},
      {"truncated", {0x08}},
  };
  for (const auto& b : bad) EXPECT_FALSE(pb::Decode(b.bytes)) << b.name;
}

std::vector<uint8_t> ConnectMsg(std::vector<Multiaddr> addrs) {
  return pb::Encode(pb::HolePunch{pb::Type::kConnect, std::move(addrs)});
}

bool Loopback(const Multiaddr& a) { return core::IsLoopback(a); }

class HolePunchTest : public testing::RelayedHostsTest {
 protected:
  const Multiaddr relayAddr =
      MA("/ip4/127.0.0.1/tcp/1/p2p/12D3KooWHHzSeKaY8xuZVzkLbKFfvNgPPeKhFBGrMbNzbm5akpqu/"
         "p2p-circuit");
  std::unique_ptr<Host> a, b;
  std::unique_ptr<Service> ha, hb;

  // A host on loopback TCP and the memory relay. hideDirect: it advertises
  // only its circuit address, as a node behind a NAT does, so reaching it
  // directly takes a hole punch.
  std::unique_ptr<Host> Make(bool hideDirect) {
    host::Options o;
    // A handshake that lost the race of a simultaneous open gives up soon.
    o.dialTimeout = std::chrono::seconds(1);
    if (hideDirect)
      o.addrsFactory = [](std::vector<Multiaddr> in) {
        std::erase_if(in, [](const Multiaddr& m) { return !core::IsRelayAddr(m); });
        return in;
      };
    return MakeHost(MA("/ip4/127.0.0.1/tcp/0"), std::move(o));
  }
  Options ServiceOpts(Host& h) {
    Options o;
    o.addrFilter = Loopback;
    o.ownAddrs = [&h] { return h.AllAddrs(); };
    o.dialTimeout = std::chrono::seconds(1);
    return o;
  }
  void TearDown() override {
    RunOn(rt, [this]() -> asio::awaitable<void> {
      if (ha) co_await ha->Close();
      if (hb) co_await hb->Close();
      if (a) co_await a->Close();
      if (b) co_await b->Close();
    });
  }
  // Named arguments: gcc 12 mishandles temporaries passed to coroutines.
  host::AddrInfo Via(Host& h) const { return {h.ID(), {relayAddr}}; }
  static host::AddrInfo DirectInfo(Host& h) { return {h.ID(), h.Addrs()}; }
  static std::vector<std::string> Protos(std::string_view p) { return {std::string(p)}; }
  static bool Direct(Host& h, const PeerId& p) {
    for (const auto& c : h.ConnsToPeer(p))
      if (!c->IsClosed() && !core::IsRelayAddr(c->RemoteMultiaddr())) return true;
    return false;
  }
  bool BothDirect() const { return Direct(*a, b->ID()) && Direct(*b, a->ID()); }
  // a reaches b through the relay: b holds the relayed connection inbound,
  // so b starts the upgrade.
  void ConnectAToBViaRelay() {
    RunOn(rt, [this]() -> asio::awaitable<void> {
      auto info = Via(*b);
      auto err = co_await a->Connect(base::Context::Background(), info);
      EXPECT_FALSE(err) << err.Message();
    });
  }
  static std::string Counts(const Service& s) {
    return std::to_string(s.Successes()) + " " + std::to_string(s.Failures());
  }
};

// The memory relay's listener keeps the contract the host relies on: one
// that goes without Close ends a pending Accept, and the registration of a
// newer listener of the same peer outlives the older one.
TEST_F(HolePunchTest, TheMemoryRelaysListenerEndsAPendingAcceptWhenItGoes) {
  auto id = PeerId::Decode("12D3KooWHHzSeKaY8xuZVzkLbKFfvNgPPeKhFBGrMbNzbm5akpqu").value();
  auto older = std::make_unique<testing::MemRelay::Listener>(rt.Executor(), relay, id, nullptr);
  std::promise<base::Error> ended;
  auto pending = ended.get_future();
  asio::co_spawn(
      rt.Executor(),
      [](auto accept, std::promise<base::Error>& out) -> asio::awaitable<void> {
        auto c = co_await std::move(accept);
        out.set_value(c ? base::New("accepted a connection nobody dialed") : c.error());
      }(older->Accept(), ended),
      asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto newer = std::make_unique<testing::MemRelay::Listener>(rt.Executor(), relay, id, nullptr);
  older.reset();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto err = pending.get();
  EXPECT_TRUE(base::Is(err, core::ErrClosed)) << err.Message();
  EXPECT_NE(relay->Find(id), nullptr) << "the older listener took the newer one's registration";
  newer.reset();
  EXPECT_EQ(relay->Find(id), nullptr);
}

TEST_F(HolePunchTest, InboundRelayedConnectionIsUpgradedToDirect) {
  // Without NATs between the hosts, whichever SYN comes first meets a
  // listener. A slow path from a to b makes b's timer long, so a's SYN
  // (a dials at once on SYNC) is first and the handshake roles come out as
  // a NAT would make them.
  relay = std::make_shared<testing::MemRelay>(false, std::chrono::milliseconds(80));
  a = Make(true);
  b = Make(true);
  ha = std::make_unique<Service>(*a, ServiceOpts(*a));
  hb = std::make_unique<Service>(*b, ServiceOpts(*b));
  ConnectAToBViaRelay();
  ASSERT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
  EXPECT_TRUE(core::IsRelayAddr(a->ConnsToPeer(b->ID())[0]->RemoteMultiaddr()));
  // b got the relayed connection inbound, so b starts the upgrade.
  ASSERT_TRUE(Eventually([&] { return BothDirect(); }));
  ASSERT_TRUE(Eventually([&] { return hb->Successes() == 1; })) << Counts(*hb);
  EXPECT_EQ(ha->Successes(), 0u);
  // New streams take the direct path; the relayed connection stays.
  RunOn(rt, [this]() -> asio::awaitable<void> {
    auto protos = Protos("/ipfs/ping/1.0.0");
    auto s = co_await a->NewStream(base::Context::Background(), b->ID(), protos);
    EXPECT_TRUE(s) << s.error().Message();
    if (s) {
      EXPECT_FALSE(core::IsRelayAddr((*s)->RemoteMultiaddr()));
    }
    auto rtt = co_await a->Ping(base::Context::Background(), b->ID());
    EXPECT_TRUE(rtt) << rtt.error().Message();
  });
  bool relayedLeft = false;
  for (const auto& c : a->ConnsToPeer(b->ID()))
    relayedLeft |= core::IsRelayAddr(c->RemoteMultiaddr()) && !c->IsClosed();
  EXPECT_TRUE(relayedLeft);
}

TEST_F(HolePunchTest, PeerWithDirectAddressesIsDialedWithoutHolePunch) {
  a = Make(false);
  b = Make(true);
  hb = std::make_unique<Service>(*b, ServiceOpts(*b));
  RunOn(rt, [this]() -> asio::awaitable<void> {
    auto info2 = Via(*b);
    (void)co_await a->Connect(base::Context::Background(), info2);
  });
  ASSERT_TRUE(Eventually([&] { return Direct(*b, a->ID()); }));
  // a has no hole punch service at all: the plain dial did it.
  EXPECT_EQ(hb->Successes() + hb->Failures(), 0u);
}

// Both hosts dial each other through the relay at once, so each holds an
// inbound relayed connection and each would start the upgrade; their
// exchanges and dials would meet on the same ports. The lower id starts,
// the other only answers, and the pair ends direct.
TEST_F(HolePunchTest, WhenBothReachedTheOtherThroughTheRelayOnlyTheLowerIdStarts) {
  a = Make(true);
  b = Make(true);
  // The higher id's writes take the slow path: each dial's handshake is
  // still running when the other's starts, so both dial; and the SYN of the
  // answering side (it dials on SYNC) comes first, as a NAT would make it.
  relay->SlowWritesOf(std::max(a->ID(), b->ID()), std::chrono::milliseconds(80));
  ha = std::make_unique<Service>(*a, ServiceOpts(*a));
  hb = std::make_unique<Service>(*b, ServiceOpts(*b));
  RunOn(rt, [this]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto toB = Via(*b);
    auto toA = Via(*a);
    auto [ea, eb] = co_await (a->Connect(base::Context::Background(), toB) &&
                              b->Connect(base::Context::Background(), toA));
    EXPECT_FALSE(ea) << ea.Message();
    EXPECT_FALSE(eb) << eb.Message();
  });
  // Each dial returns once its own side is upgraded; the inbound side of
  // the other's dial may still be finishing its upgrade then.
  for (auto* h : {a.get(), b.get()}) {
    const PeerId other = h == a.get() ? b->ID() : a->ID();
    int in = 0, out = 0;
    auto count = [&] {
      in = out = 0;
      for (const auto& c : h->ConnsToPeer(other))
        if (core::IsRelayAddr(c->RemoteMultiaddr()))
          ++(c->Dir() == host::Direction::kInbound ? in : out);
      return in == 1 && out == 1;
    };
    ASSERT_TRUE(Eventually(count)) << "relayed connections in " << in << " out " << out;
  }
  Service& lower = a->ID() < b->ID() ? *ha : *hb;
  Service& higher = a->ID() < b->ID() ? *hb : *ha;
  ASSERT_TRUE(Eventually([&] { return BothDirect(); })) << Counts(lower) << " / " << Counts(higher);
  ASSERT_TRUE(Eventually([&] { return lower.Successes() == 1; })) << Counts(lower);
  EXPECT_EQ(lower.Failures(), 0u);
  EXPECT_EQ(higher.Successes() + higher.Failures(), 0u);
}

// An upgrade that could not offer an address (ours not confirmed yet, or
// the peer's: it refuses the exchange) goes again on that relayed
// connection once the side that had none has some.
TEST_F(HolePunchTest, AnUpgradeWithoutAddressesToOfferGoesAgainWhenTheyCome) {
  for (bool initiatorLacks : {true, false}) {
    SCOPED_TRACE(initiatorLacks ? "the initiator had no address" : "the responder had none");
    relay = std::make_shared<testing::MemRelay>(false, std::chrono::milliseconds(80));
    std::atomic<bool> confirmed{false};
    // Each advertises its circuit address alone, the side without
    // addresses its direct one too once they are confirmed.
    auto make = [&](bool lacks) {
      host::Options o;
      o.dialTimeout = std::chrono::seconds(1);
      o.addrsFactory = [&confirmed, lacks](std::vector<Multiaddr> in) {
        if (!lacks || !confirmed.load())
          std::erase_if(in, [](const Multiaddr& m) { return !core::IsRelayAddr(m); });
        return in;
      };
      return MakeHost(MA("/ip4/127.0.0.1/tcp/0"), std::move(o));
    };
    a = make(!initiatorLacks);
    b = make(initiatorLacks);
    Host& lacking = initiatorLacks ? *b : *a;
    auto opts = [&](Host& h) {
      auto o = ServiceOpts(h);
      o.ownAddrs = [&h, &confirmed, mine = &h == &lacking] {
        return !mine || confirmed.load() ? h.AllAddrs() : std::vector<Multiaddr>{};
      };
      return o;
    };
    ha = std::make_unique<Service>(*a, opts(*a));
    hb = std::make_unique<Service>(*b, opts(*b));
    ConnectAToBViaRelay();
    // b got the relayed connection inbound: its upgrade fails at once.
    ASSERT_TRUE(Eventually([&] { return hb->Failures() == 1; })) << hb->Successes();
    EXPECT_FALSE(Direct(*b, a->ID()));
    confirmed = true;
    // Identify pushes the change to the peer: a plain dial or a hole punch
    // then makes the direct connection.
    lacking.SignalAddressChange();
    EXPECT_TRUE(Eventually([&] { return BothDirect(); })) << Counts(*hb);
    EXPECT_EQ(ha->Successes() + ha->Failures(), 0u);
    TearDown();
    ha.reset();
    hb.reset();
    a.reset();
    b.reset();
  }
}

// What the hole punch offers is the host's own addresses, not its
// advertised list: an address factory may hold that back (the relay
// finder's is a copy kept 30 s, taken when a reservation came, which can
// predate the observation that confirmed our router's address). Here the
// advertised list never shows a direct address, as such a copy would not.
TEST_F(HolePunchTest, TheUpgradeOffersTheHostsOwnAddressesWhateverItAdvertises) {
  relay = std::make_shared<testing::MemRelay>(false, std::chrono::milliseconds(80));
  a = Make(true);
  b = Make(true);
  auto opts = [](Host&) {
    Options o;
    o.addrFilter = Loopback;
    o.dialTimeout = std::chrono::seconds(1);
    return o;  // no ownAddrs: the service's own choice
  };
  ha = std::make_unique<Service>(*a, opts(*a));
  hb = std::make_unique<Service>(*b, opts(*b));
  ConnectAToBViaRelay();
  EXPECT_TRUE(Eventually([&] { return BothDirect(); })) << Counts(*hb);
  // The direct connection may be there just before the punch counts it.
  EXPECT_TRUE(Eventually([&] { return hb->Successes() == 1; })) << Counts(*hb);
}

// Our addresses can come (an observation confirmed through identify with
// some other peer) while the advertised list stays as it was, so no
// address event comes: the upgrade that had nothing to offer goes again
// all the same, once the next identify shows the addresses.
TEST_F(HolePunchTest, AnUpgradeWithoutAddressesGoesAgainWhenIdentifyBringsThemUnadvertised) {
  relay = std::make_shared<testing::MemRelay>(false, std::chrono::milliseconds(80));
  std::atomic<bool> confirmed{false};
  a = Make(true);
  b = Make(true);
  ha = std::make_unique<Service>(*a, ServiceOpts(*a));
  auto ob = ServiceOpts(*b);
  ob.ownAddrs = [h = b.get(), &confirmed] {
    return confirmed.load() ? h->AllAddrs() : std::vector<Multiaddr>{};
  };
  hb = std::make_unique<Service>(*b, std::move(ob));
  ConnectAToBViaRelay();
  // b got the relayed connection inbound and starts; it has nothing to
  // offer yet.
  ASSERT_TRUE(Eventually([&] { return hb->Failures() == 1; })) << hb->Successes();
  confirmed = true;
  const auto advertised = b->Addrs();
  // A third peer: identify with it is what brings b's addresses here.
  auto c = Make(false);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    host::AddrInfo toB{b->ID(), b->AllAddrs()};
    auto err = co_await c->Connect(base::Context::Background(), toB);
    EXPECT_FALSE(err) << err.Message();
  });
  EXPECT_TRUE(Eventually([&] { return BothDirect(); })) << Counts(*hb);
  // The direct connection may be there just before the punch counts it.
  EXPECT_TRUE(Eventually([&] { return hb->Successes() == 1; })) << Counts(*hb);
  EXPECT_EQ(b->Addrs(), advertised);
  RunOn(rt, [&]() -> asio::awaitable<void> { co_await c->Close(); });
}

// A scripted peer on the other end of the coordination stream: what our
// initiator sends, in what order, and how often it retries.
TEST_F(HolePunchTest, InitiatorExchangeAndThreeAttempts) {
  a = Make(true);
  b = Make(true);
  hb = std::make_unique<Service>(*b, [&] {
    auto o = ServiceOpts(*b);
    o.automatic = false;
    return o;
  }());
  std::atomic<int> connects{0}, syncs{0};
  std::mutex mu;
  std::vector<Multiaddr> offered;
  // Port 1 on loopback: nothing listens, every punch fails at once.
  a->SetStreamHandler(std::string(kProtocolId),
                      [&](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                        EXPECT_TRUE(core::IsRelayAddr(s->RemoteMultiaddr()));
                        core::MsgReader r(*s, kMaxMsgSize);
                        auto m = co_await r.ReadMsg();
                        if (!m) co_return;
                        auto connect = pb::Decode(*m);
                        EXPECT_TRUE(connect && connect->type == pb::Type::kConnect);
                        if (connect) {
                          std::lock_guard l(mu);
                          offered = connect->obsAddrs;
                        }
                        connects++;
                        core::MsgWriter w(*s);
                        const auto reply = ConnectMsg({MA("/ip4/127.0.0.1/tcp/1")});
                        (void)co_await w.WriteMsg(reply);
                        auto m2 = co_await r.ReadMsg();
                        if (!m2) co_return;
                        auto sync = pb::Decode(*m2);
                        EXPECT_TRUE(sync && sync->type == pb::Type::kSync);
                        syncs++;
                        (void)co_await s->Close();
                      });
  RunOn(rt, [this]() -> asio::awaitable<void> {
    auto info3 = Via(*b);
    (void)co_await a->Connect(base::Context::Background(), info3);
  });
  ASSERT_TRUE(Eventually([&] { return !b->PeerProtocols(a->ID()).empty(); }));
  base::Error err;
  RunOn(rt, [&]() -> asio::awaitable<void> { err = co_await hb->DirectConnect(a->ID()); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("all 3 hole punch attempts"), std::string::npos) << err.Message();
  EXPECT_EQ(connects.load(), 3);
  EXPECT_EQ(syncs.load(), 3);
  EXPECT_EQ(hb->Failures(), 1u);
  std::lock_guard l(mu);
  // b offered its own TCP listen address, never its circuit address.
  ASSERT_FALSE(offered.empty());
  for (const auto& o : offered) EXPECT_FALSE(core::IsRelayAddr(o)) << o.ToString();
  EXPECT_EQ(offered, b->ListenAddresses().size() ? std::vector<Multiaddr>{b->ListenAddresses()[0]}
                                                 : std::vector<Multiaddr>{});
}

// The responder's refusals: not over a relayed connection, or a CONNECT
// without a usable address. Either way the stream is reset and nothing is
// dialed.
TEST_F(HolePunchTest, ResponderRefusesDirectStreamsAndUselessConnects) {
  a = Make(true);
  b = Make(true);
  // a only answers here. Its own automatic upgrade over b's relayed
  // connection would, while it runs and a has the lower id, refuse b's
  // probes as the losing side of two upgrades at once.
  auto opts = ServiceOpts(*a);
  opts.automatic = false;
  ha = std::make_unique<Service>(*a, opts);
  // Sends one CONNECT on a new stream and reads; true when an answer came.
  auto probe = [this](bool allowLimited, std::vector<Multiaddr> offer) -> asio::awaitable<bool> {
    auto protos = Protos(kProtocolId);
    auto s = co_await b->NewStream(base::Context::Background(), a->ID(), protos, allowLimited);
    if (!s) co_return false;  // reset before the protocol was confirmed
    const auto msg = ConnectMsg(std::move(offer));
    core::MsgWriter w(**s);
    (void)co_await w.WriteMsg(msg);
    core::MsgReader r(**s, kMaxMsgSize);
    auto m = co_await r.ReadMsg();
    co_return m.ok();
  };
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto info = Via(*a);
    auto err = co_await b->Connect(base::Context::Background(), info);
    EXPECT_FALSE(err) << err.Message();
    // Relayed, but offering only what the filter refuses.
    std::vector<Multiaddr> useless{MA("/ip4/10.0.0.1/tcp/9"), relayAddr};
    EXPECT_FALSE(co_await probe(true, useless));
    // Control: a usable offer over the same path is answered.
    std::vector<Multiaddr> usable{MA("/ip4/127.0.0.1/tcp/9")};
    EXPECT_TRUE(co_await probe(true, usable));
    // Over a direct connection.
    auto direct = a->ListenAddresses();
    err = co_await b->DialDirect(base::Context::Background(), a->ID(), direct);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(co_await probe(false, usable));
  });
}

// Loopback listeners that never accept: what a hole punch makes us dial.
class ThirdParty {
 public:
  explicit ThirdParty(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl((127u << 24) | unsigned(2 + i));
      socklen_t len = sizeof sa;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 1024) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ADD_FAILURE() << "third-party listener " << i;
        if (fd >= 0) close(fd);
        continue;
      }
      fds_.push_back(fd);
      addrs.push_back(MA(fmt::format("/ip4/127.0.0.{}/tcp/{}", 2 + i, ntohs(sa.sin_port))));
    }
  }
  ~ThirdParty() {
    for (int fd : fds_) close(fd);
  }
  // Connections that reached the listeners so far (taken off their queues).
  int Drain() {
    for (int fd : fds_)
      for (int c; (c = accept(fd, nullptr, nullptr)) >= 0;) {
        close(c);
        ++seen_;
      }
    return seen_;
  }
  std::vector<Multiaddr> addrs;

 private:
  std::vector<int> fds_;
  int seen_ = 0;
};

// A peer runs exchange after exchange, each listing 20 addresses of a third
// party: the responder dials at most its cap of them, in at most
// kMaxAttempts exchanges per window, one at a time; over a circuit through
// the peer itself it answers nothing.
TEST_F(HolePunchTest, APeerCannotMakeTheResponderDialAThirdPartyAtWill) {
  a = Make(true);
  b = Make(true);
  auto c = Make(true);
  ha = std::make_unique<Service>(*a, ServiceOpts(*a));
  ThirdParty third(20);
  ASSERT_EQ(third.addrs.size(), 20u);
  // One initiator's exchange; true when the responder answered CONNECT.
  auto exchange = [&](Host& from) -> asio::awaitable<bool> {
    auto protos = Protos(kProtocolId);
    auto s = co_await from.NewStream(base::Context::Background(), a->ID(), protos, true);
    if (!s) co_return false;
    core::MsgWriter w(**s);
    (void)co_await w.WriteMsg(ConnectMsg(third.addrs));
    core::MsgReader r(**s, kMaxMsgSize);
    auto m = co_await r.ReadMsg();
    if (!m.ok()) co_return false;
    (void)co_await w.WriteMsg(pb::Encode(pb::HolePunch{pb::Type::kSync, {}}));
    (void)co_await (*s)->Close();
    co_return true;
  };
  int answered = 0, selfAnswered = 0;
  RunOn(rt, [&]() -> asio::awaitable<void> {
    // c "relays" to itself.
    host::AddrInfo self{a->ID(),
                        {MA("/ip4/127.0.0.1/tcp/1/p2p/" + c->ID().ToString() + "/p2p-circuit")}};
    auto err = co_await c->Connect(base::Context::Background(), self);
    EXPECT_FALSE(err) << err.Message();
    for (int i = 0; i < 5; ++i) selfAnswered += co_await exchange(*c);
    auto info = Via(*a);
    err = co_await b->Connect(base::Context::Background(), info);
    EXPECT_FALSE(err) << err.Message();
    for (int i = 0; i < 20; ++i) answered += co_await exchange(*b);
  });
  // The answered exchange's dials go out on SYNC, after the exchange ends
  // here: closing first would cancel them before any left.
  EXPECT_TRUE(Eventually([&] { return third.Drain() >= 1; })) << "the responder never dialed";
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await ha->Close();  // waits for every dial
    co_await c->Close();
  });
  const int dialed = third.Drain();
  std::printf("20 exchanges answered %d, third party dialed %d times\n", answered, dialed);
  EXPECT_EQ(selfAnswered, 0);
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, kMaxAttempts);
  EXPECT_GE(dialed, 1);
  EXPECT_LE(dialed, answered * int(Options::kDefaultMaxDialAddrs));
}

// A peer that keeps coming back through a relay, each time listing a third
// party's listeners as its own addresses, gets the automatic upgrade's
// plain dials kMaxAttempts rounds per window, however often it comes, and
// more only once the window has passed (virtual clock).
TEST_F(HolePunchTest, TheUpgradesPlainDialsAreBudgetedPerPeerPerWindow) {
  ThirdParty third(int(Options::kDefaultMaxDialAddrs));
  host::Options o;
  o.dialTimeout = std::chrono::seconds(1);
  o.addrsFactory = [&third](std::vector<Multiaddr> in) {
    std::erase_if(in, [](const Multiaddr& m) { return !core::IsRelayAddr(m); });
    in.insert(in.end(), third.addrs.begin(), third.addrs.end());
    return in;
  };
  a = MakeHost(MA("/ip4/127.0.0.1/tcp/0"), std::move(o));
  b = Make(true);
  base::VirtualClock clock;
  auto opts = ServiceOpts(*b);
  opts.clock = &clock;
  hb = std::make_unique<Service>(*b, opts);
  std::atomic<int> identified{0};
  const PeerId aid = a->ID();
  auto sub = b->Subscribe("test", [&](const host::Event& e) {
    if (auto* i = std::get_if<host::EvtPeerIdentificationCompleted>(&e); i && i->peer == aid)
      identified++;
  });
  const int perRound = int(third.addrs.size());
  auto comeBack = [&](int round) {
    const int seen = identified.load();
    ConnectAToBViaRelay();
    ASSERT_TRUE(Eventually([&] { return identified.load() > seen; }));
    // The upgrade's dials, if any, go out right after identify; a round past
    // the budget is given time to show any.
    if (third.Drain() < (round + 1) * perRound && round < kMaxAttempts)
      EXPECT_TRUE(Eventually([&] { return third.Drain() >= (round + 1) * perRound; }));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RunOn(rt, [&]() -> asio::awaitable<void> { co_await a->ClosePeer(b->ID()); });
    ASSERT_TRUE(Eventually([&] { return b->ConnsToPeer(aid).empty(); }));
  };
  for (int i = 0; i < 10; ++i) comeBack(i);
  EXPECT_EQ(third.Drain(), kMaxAttempts * perRound);
  clock.Advance(opts.exchangeWindow + std::chrono::seconds(1));
  comeBack(kMaxAttempts);
  EXPECT_TRUE(Eventually([&] { return third.Drain() == (kMaxAttempts + 1) * perRound; }))
      << third.Drain();
  b->Unsubscribe(sub);
}

// Addresses the host's filter keeps to itself (in the node, those of the
// overlay network) are never offered in a hole punch: a host whose every
// direct address is filtered has nothing to answer a CONNECT with.
TEST_F(HolePunchTest, TheHolePunchOffersOnlyWhatTheHostsAddressFilterLetsThrough) {
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "not filtered");
    host::Options o;
    if (filtered) o.addrFilter = [](const Multiaddr& m) { return core::IsRelayAddr(m); };
    auto x = MakeHost(MA("/ip4/127.0.0.1/tcp/0"), std::move(o));
    auto y = Make(true);
    Options so;
    so.addrFilter = Loopback;
    so.automatic = false;
    auto hx = std::make_unique<Service>(*x, so);
    bool answered = false;
    const host::AddrInfo via = Via(*x);
    const std::vector<uint8_t> offer =
        ConnectMsg(std::vector<Multiaddr>(1, MA("/ip4/127.0.0.1/tcp/9")));
    RunOn(rt, [&]() -> asio::awaitable<void> {
      auto err = co_await y->Connect(base::Context::Background(), via);
      EXPECT_FALSE(err) << err.Message();
      auto protos = Protos(kProtocolId);
      auto s = co_await y->NewStream(base::Context::Background(), x->ID(), protos, true);
      if (s) {
        core::MsgWriter w(**s);
        (void)co_await w.WriteMsg(offer);
        core::MsgReader r(**s, kMaxMsgSize);
        auto m = co_await r.ReadMsg();
        if (m.ok()) {
          auto reply = pb::Decode(*m);
          answered = reply.ok() && !reply->obsAddrs.empty();
        }
        (*s)->Reset();
      }
      co_await hx->Close();
      co_await y->Close();
      co_await x->Close();
    });
    EXPECT_EQ(answered, !filtered);
  }
}

}  // namespace
}  // namespace libp2p::protocol::holepunch
