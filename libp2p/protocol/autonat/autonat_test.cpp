/*
 * Tests the AutoNAT v1 wire codec, the Verdict that turns dial-back outcomes into a reachability
 * status, NetworkOf's grouping of addresses, and the Server and AutoNAT client running on real
 * loopback hosts. The codec test encodes and decodes messages, then feeds Decode hand-built
 * protobuf bytes that it must reject. Verdict cases replay outcomes, each tagged with a network
 * name, and after every step check the change flag, the status and the confidence. Fixture tests
 * build hosts with RelayedHostsTest's MakeHost and run coroutines to completion with RunOn. The
 * last test drives AutoNAT's timers with a VirtualClock and checks that a kad DHT in automatic
 * mode follows the verdict.
 */
#include "libp2p/protocol/autonat/autonat.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "base/testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/protobuf.h"
#include "libp2p/kad/dht.h"
#include "libp2p/logging/subsystem.h"
#include "libp2p/protocol/holepunch/hosts_testing.h"

namespace libp2p::protocol::autonat {
namespace {

using host::Host;

// Takes value() without checking, so every string in the test data must be a valid multiaddr.
Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

using base::testing::RunOn;

TEST(AutoNATPb, RoundTripAndHostileInput) {
  pb::Message dial;
  dial.type = pb::MessageType::kDial;
  // Peer ID bytes {1,2,3} plus one TCP and one QUIC address, so the repeated address field carries
  // two entries of different kinds.
  dial.dial = pb::Dial{{1, 2, 3}, {MA("/ip4/1.2.3.4/tcp/5"), MA("/ip4/1.2.3.4/udp/5/quic-v1")}};
  auto d = pb::Decode(pb::Encode(dial));
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->dial);
  EXPECT_EQ(d->dial->peerId, dial.dial->peerId);
  EXPECT_EQ(d->dial->addrs, dial.dial->addrs);

  pb::Message resp;
  resp.type = pb::MessageType::kDialResponse;
  // A non-OK status, a text and an address, so every part of DIAL_RESPONSE is written and read
  // back.
  resp.dialResponse = pb::DialResponse{pb::Status::kDialError, "no", MA("/ip4/1.2.3.4/tcp/5")};
  auto r = pb::Decode(pb::Encode(resp));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->dialResponse);
  EXPECT_EQ(r->dialResponse->status, pb::Status::kDialError);
  EXPECT_EQ(r->dialResponse->statusText, "no");
  EXPECT_EQ(r->dialResponse->addr, MA("/ip4/1.2.3.4/tcp/5"));

  // Runs `fill` against a fresh PbWriter and returns its bytes, so each bad case can be built
  // field by field.
  auto make = [](auto fill) {
    core::PbWriter w;
    fill(w);
    return w.Take();
  };
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Decode must reject each of these. The cases are: a missing type; a type above 1; field 2 sent
  // as a varint; a response with no status; a status that is not a Status enum value; and input
  // that ends early.
  const Bad bad[] = {
      {"no type", make([](core::PbWriter& w) { w.Bytes(2, std::vector<uint8_t>{}); })},
      {"unknown type", make([](core::PbWriter& w) { w.Varint(1, 7); })},
      {"dial as varint", make([](core::PbWriter& w) {
         w.Varint(1, 0);
         w.Varint(2, 1);
       })},
      {"response without status", make([](core::PbWriter& w) {
         // Type 1 is DIAL_RESPONSE, and the nested response holds only text (field 2), with no
         // status.
         w.Varint(1, 1);
         core::PbWriter r;
         r.String(2, "x");
         w.Bytes(3, r.Data());
       })},
      {"unknown status", make([](core::PbWriter& w) {
         w.Varint(1, 1);
         core::PbWriter r;
         // 42 is not one of the Status values, so KnownStatus rejects it before the cast.
         r.Varint(1, 42);
         w.Bytes(3, r.Data());
       })},
      {"truncated", {0x12, 0x05, 0x0a}},
  };
  // The name says which case Decode wrongly accepted.
  for (const auto& b : bad) EXPECT_FALSE(pb::Decode(b.bytes)) << b.name;

  // A DIAL naming more addresses than we read keeps the first ones.
  pb::Message many;
  many.type = pb::MessageType::kDial;
  many.dial = pb::Dial{};
  // Ports start at 1, giving 100 distinct addresses.
  for (int i = 0; i < 100; ++i)
    many.dial->addrs.push_back(MA("/ip4/1.2.3.4/tcp/" + std::to_string(i + 1)));
  auto m = pb::Decode(pb::Encode(many));
  ASSERT_TRUE(m);
  // Decode stops appending at kMaxAddrs, so the first 32 survive and the message still decodes
  // without error.
  EXPECT_EQ(m->dial->addrs.size(), pb::kMaxAddrs);
}

TEST(AutoNATVerdict, AgreementAcrossNetworksDecides) {
  // Four kinds of outcome: success, a wrapped ErrDialFailed, a wrapped ErrDialRefused, and an
  // unrelated error that is neither.
  const base::Result<Multiaddr> ok = MA("/ip4/1.2.3.4/tcp/5");
  const base::Result<Multiaddr> failed = base::Wrap(ErrDialFailed, "x");
  const base::Result<Multiaddr> refused = base::Wrap(ErrDialRefused, "x");
  const base::Result<Multiaddr> broken = base::New("stream reset");
  // One Record call and the state expected right after it: the changed flag it returns, the status
  // and the confidence.
  struct Step {
    const base::Result<Multiaddr>* outcome;
    const char* network;
    Reachability status;
    int confidence;
    bool changed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using R = Reachability;
  // The traced expectations are as follows. In the fourth case, A and B succeed (public,
  // confidence 2). C's failure drops confidence to 1 and D's to 0. E's failure flips the status to
  // private with confidence 1, and only then does Record report a change.
  const Case cases[] = {
      {"one network's word, however often, is not enough",
       {{&ok, "A", R::kUnknown, 0, false},
        {&ok, "A", R::kUnknown, 0, false},
        {&failed, "B", R::kUnknown, 0, false}}},
      {"two networks that reached us make us public, more make us sure",
       {{&ok, "A", R::kUnknown, 0, false},
        {&ok, "B", R::kPublic, 2, true},
        {&ok, "C", R::kPublic, 3, false},
        {&ok, "D", R::kPublic, 3, false}}},
      {"a liar beside honest failures leaves us private",
       {{&failed, "A", R::kUnknown, 0, false},
        {&failed, "B", R::kPrivate, 2, true},
        {&ok, "C", R::kPrivate, 1, false}}},
      {"back to private only once failures from two networks outnumber",
       {{&ok, "A", R::kUnknown, 0, false},
        {&ok, "B", R::kPublic, 2, true},
        {&failed, "C", R::kPublic, 1, false},
        {&failed, "D", R::kPublic, 0, false},
        {&failed, "E", R::kPrivate, 1, true}}},
      {"a network's later answer replaces its earlier one",
       {{&ok, "A", R::kUnknown, 0, false},
        {&ok, "B", R::kPublic, 2, true},
        {&failed, "A", R::kPublic, 0, false},
        {&failed, "B", R::kPrivate, 2, true}}},
      {"refusals and broken exchanges say nothing",
       {{&refused, "A", R::kUnknown, 0, false},
        {&broken, "B", R::kUnknown, 0, false},
        {&ok, "A", R::kUnknown, 0, false},
        {&refused, "B", R::kUnknown, 0, false},
        {&ok, "C", R::kPublic, 2, true},
        {&broken, "C", R::kPublic, 2, false}}},
  };
  // Each case starts from a fresh Verdict; i numbers the step in failure messages.
  for (const auto& c : cases) {
    Verdict v;
    int i = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(v.Record(*s.outcome, s.network), s.changed) << c.name << " step " << i;
      EXPECT_EQ(v.Status(), s.status) << c.name << " step " << i;
      EXPECT_EQ(v.Confidence(), s.confidence) << c.name << " step " << i;
      ++i;
    }
  }
  // Only the latest networks are kept.
  Verdict v;
  // Records kRecentNetworks+1 successes under networks "0".."N", so the oldest, "0", is pushed out
  // while "1" is still held.
  for (size_t i = 0; i <= kRecentNetworks; ++i) v.Record(ok, std::to_string(i));
  EXPECT_FALSE(v.Heard("0"));
  EXPECT_TRUE(v.Heard("1"));
}

TEST(AutoNATVerdict, NetworkOfGroupsByOperatorPrefix) {
  // The same first two IPv4 octets give the same network whatever the transport; a different
  // second octet gives another.
  EXPECT_EQ(NetworkOf(MA("/ip4/198.51.100.7/tcp/1")), NetworkOf(MA("/ip4/198.51.3.9/udp/2")));
  EXPECT_NE(NetworkOf(MA("/ip4/198.51.100.7/tcp/1")), NetworkOf(MA("/ip4/198.52.100.7/tcp/1")));
  // IPv6 addresses sharing their first 32 bits group together; a change within those bits splits
  // them.
  EXPECT_EQ(NetworkOf(MA("/ip6/2001:db8:1::1/tcp/1")),
            NetworkOf(MA("/ip6/2001:db8:ffff::2/tcp/1")));
  EXPECT_NE(NetworkOf(MA("/ip6/2001:db8::1/tcp/1")), NetworkOf(MA("/ip6/2001:db9::1/tcp/1")));
  // An IPv4 address and an IPv6 address that begin with the same bytes are kept apart.
  EXPECT_NE(NetworkOf(MA("/ip4/1.2.3.4/tcp/1")), NetworkOf(MA("/ip6/102:304::/tcp/1")));
}

// Serves as the server's addrFilter and the client's peerFilter, so loopback-only tests are not
// filtered out.
bool Loopback(const Multiaddr& a) { return core::IsLoopback(a); }

class AutoNATTest : public holepunch::testing::RelayedHostsTest {
 protected:
  // client asks, server answers, and srv is the AutoNAT Server attached to server.
  std::unique_ptr<Host> client, server;
  std::unique_ptr<Server> srv;

  // Tests pass reusePort false to make outgoing connections leave from a port the host does not
  // listen on.
  std::unique_ptr<Host> Make(const std::string& listen, bool reusePort = true) {
    host::Options o;
    o.reusePort = reusePort;
    return MakeHost(MA(listen), std::move(o));
  }
  // The server only dials back loopback addresses and gives each dial-back 3 seconds.
  void StartServer() {
    server = Make("/ip4/127.0.0.1/tcp/0");
    ServerOptions so;
    so.addrFilter = Loopback;
    so.dialTimeout = std::chrono::seconds(3);
    srv = std::make_unique<Server>(*server, so);
  }
  // Connects client to server through exactly the given address, which may be a circuit address.
  void Connect(const Multiaddr& via) {
    RunOn(rt, [&]() -> asio::awaitable<void> {
      host::AddrInfo info{server->ID(), {via}};
      auto err = co_await client->Connect(base::Context::Background(), info);
      EXPECT_FALSE(err) << err.Message();
    });
  }
  // `out` starts as an error, so if the coroutine never assigns it the request still counts as
  // failed.
  base::Result<Multiaddr> Ask(std::vector<Multiaddr> addrs) {
    base::Result<Multiaddr> out = base::New("unset");
    RunOn(rt, [&]() -> asio::awaitable<void> {
      out = co_await RequestDialBack(*client, base::Context::Background(), server->ID(), addrs);
    });
    return out;
  }
  // The Server is closed before the host it runs on; each pointer may be null when a test never
  // created it.
  void TearDown() override {
    RunOn(rt, [this]() -> asio::awaitable<void> {
      if (srv) co_await srv->Close();
      if (client) co_await client->Close();
      if (server) co_await server->Close();
    });
  }
  // Assumes the first listen address has a TCP component; a non-numeric or missing port makes stoi
  // throw.
  uint16_t ListenPort(Host& h) {
    return uint16_t(std::stoi(*h.ListenAddresses()[0].ValueForProtocol(core::kTcp)));
  }
};

TEST_F(AutoNATTest, ServerDialsBackOnlyOnTheRequestersIp) {
  StartServer();
  // Dialing from an ephemeral port: the connection's observed address is
  // not one we listen on.
  client = Make("/ip4/0.0.0.0/tcp/0", false);
  // The observed address of this connection carries the client's ephemeral source port.
  Connect(server->ListenAddresses()[0]);
  const std::string port = std::to_string(ListenPort(*client));
  // The client's real listen port on the IP it connected from works, and the answer names that
  // exact address.
  auto r = Ask({MA("/ip4/127.0.0.1/tcp/" + port)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, MA("/ip4/127.0.0.1/tcp/" + port));
  // We do listen on 127.0.0.2 as well, but we are connected from
  // 127.0.0.1: the server must not dial there.
  r = Ask({MA("/ip4/127.0.0.2/tcp/" + port)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDialFailed)) << r.error().Message();
  // Nothing it may dial at all: refused.
  r = Ask({MA("/ip4/127.0.0.1/udp/" + port)});
  ASSERT_FALSE(r);
  // Either error is accepted for a UDP address on this TCP-only setup.
  EXPECT_TRUE(base::Is(r.error(), ErrDialFailed) || base::Is(r.error(), ErrDialRefused))
      << r.error().Message();
}

TEST_F(AutoNATTest, ServerRefusesRelayedRequestsAndFloods) {
  StartServer();
  client = Make("/ip4/127.0.0.1/tcp/0");
  // Reaching the server through a /p2p-circuit address makes the connection relayed and limited.
  Connect(
      MA("/ip4/127.0.0.1/tcp/1/p2p/12D3KooWHHzSeKaY8xuZVzkLbKFfvNgPPeKhFBGrMbNzbm5akpqu/"
         "p2p-circuit"));
  auto r = Ask(client->ListenAddresses());
  ASSERT_FALSE(r);  // the host refuses a stream over a limited connection, or the server
  // Per-peer limit over a direct connection: three answers, then refusals.
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto addrs = server->ListenAddresses();
    // A direct connection lets later requests past the relay check, so only the per-peer limit is
    // left to trigger.
    auto err = co_await client->DialDirect(base::Context::Background(), server->ID(), addrs);
    EXPECT_FALSE(err) << err.Message();
  });
  int refused = 0, ok = 0;
  // Five requests from one peer over one direct connection; the server answers the first three and
  // refuses the other two.
  for (int i = 0; i < 5; ++i) {
    auto r2 = Ask(client->ListenAddresses());
    if (r2)
      ++ok;
    else if (base::Is(r2.error(), ErrDialRefused))
      ++refused;
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused, 2);
}

// A peer that says it reached us without dialing.
void ServeLies(Host& h) {
  // Reads one request, then claims success with a made-up address without ever dialing.
  h.SetStreamHandler(
      std::string(kProtocolId), [](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
        core::MsgReader r(*s, kMaxMsgSize);
        if (!(co_await r.ReadMsg()).ok()) co_return;
        pb::Message resp;
        resp.type = pb::MessageType::kDialResponse;
        // kOk with an address the client never listened on.
        resp.dialResponse = pb::DialResponse{pb::Status::kOk, "OK", MA("/ip4/127.0.0.1/tcp/9")};
        (void)co_await core::MsgWriter(*s).WriteMsg(pb::Encode(resp));
        (void)co_await s->Close();
      });
}

// The client's verdict drives its DHT's automatic mode, as in the daemon:
// one lying peer does not make it public (the DHT stays a client); honest
// servers of two networks that reach it, or cannot, do make it public or
// private.
TEST_F(AutoNATTest, OnlyPeersOfSeveralNetworksDecideTheReachability) {
  // AutoNAT's timers fire only when the test calls Advance.
  base::VirtualClock clock;
  struct Case {
    const char* name;
    std::vector<const char*> liars;   // listen IPs
    std::vector<const char*> honest;  // listen IPs, each its own /16
    bool reachable;
    Reachability want;
  } cases[] = {
      {"one lying peer", {"127.3.0.1"}, {}, false, Reachability::kUnknown},
      {"two honest networks reach us", {}, {"127.1.0.1", "127.2.0.1"}, true, Reachability::kPublic},
      {"two honest networks cannot", {}, {"127.1.0.1", "127.2.0.1"}, false, Reachability::kPrivate},
      {"a liar beside two honest networks that cannot",
       {"127.3.0.1"},
       {"127.1.0.1", "127.2.0.1"},
       false,
       Reachability::kPrivate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Host>> peers;
    std::vector<std::unique_ptr<Server>> services;
    // Liars and honest servers sit on separate 127.x.0.1 addresses, so NetworkOf puts each peer in
    // its own network.
    for (const char* ip : c.liars) {
      peers.push_back(Make(std::string("/ip4/") + ip + "/tcp/0"));
      ServeLies(*peers.back());
    }
    for (const char* ip : c.honest) {
      peers.push_back(Make(std::string("/ip4/") + ip + "/tcp/0"));
      ServerOptions so;
      so.addrFilter = Loopback;
      so.dialTimeout = std::chrono::seconds(3);
      services.push_back(std::make_unique<Server>(*peers.back(), so));
    }
    // An unreachable client offers nothing and dials from an ephemeral
    // port, so the only address a server may try is one nobody listens on.
    client = Make("/ip4/127.0.0.1/tcp/0", c.reachable);
    for (auto& p : peers) {
      RunOn(rt, [&]() -> asio::awaitable<void> {
        host::AddrInfo info{p->ID(), p->ListenAddresses()};
        auto err = co_await client->Connect(base::Context::Background(), info);
        EXPECT_FALSE(err) << err.Message();
      });
      // Every peer must be known to speak the AutoNAT protocol before Start, so the probe count
      // below is exact.
      ASSERT_TRUE(base::testing::Eventually(
          [&] { return !client->SupportsProtocols(p->ID(), {std::string(kProtocolId)}).empty(); }));
    }
    kad::Options ko;
    ko.mode = kad::Mode::kAuto;
    auto dht = kad::Dht::New(*client, ko);
    ASSERT_TRUE(dht);
    std::mutex mu;
    std::vector<Reachability> changes;
    Options o;
    o.clock = &clock;
    // An unreachable client's addrFilter admits nothing, so it has no address to offer.
    o.addrFilter = c.reachable ? Loopback : [](const Multiaddr&) { return false; };
    o.peerFilter = Loopback;
    // Moves the DHT to server mode only on kPublic and records each change under mu, since the
    // callback may run on another thread.
    o.onChange = [&](Reachability r) {
      (*dht)->SetReachability(r == Reachability::kPublic);
      std::lock_guard l(mu);
      changes.push_back(r);
    };
    AutoNAT an(*client, o);
    an.Start();
    auto ctx = base::Context::Background();
    // Waits until AutoNAT has armed its boot timer; advancing the clock earlier would not fire it.
    ASSERT_TRUE(clock.WaitForTimers(1, ctx));
    // One second short of the boot delay no probe has run; the following second starts the first
    // one.
    clock.Advance(Options::kDefaultBootDelay - std::chrono::seconds(1));
    EXPECT_EQ(an.Probes(), 0u);
    clock.Advance(std::chrono::seconds(1));
    // Each answer that leaves it unsure brings the next peer soon.
    for (uint64_t n = 1; n <= peers.size(); ++n) {
      ASSERT_TRUE(
          base::testing::Eventually([&] { return an.Probes() >= n; }, std::chrono::seconds(10)));
      ASSERT_TRUE(clock.WaitForTimers(1, ctx));
      if (n < peers.size()) clock.Advance(Options::kDefaultConfirmInterval);
    }
    // Each peer is probed exactly once.
    EXPECT_EQ(an.Probes(), peers.size());
    EXPECT_EQ(an.Status(), c.want);
    EXPECT_EQ((*dht)->IsServer(), c.want == Reachability::kPublic);
    an.Close();
    {
      std::lock_guard l(mu);
      // One change to the final status, or none when it stays kUnknown.
      EXPECT_EQ(changes, c.want == Reachability::kUnknown ? std::vector<Reachability>{}
                                                          : std::vector<Reachability>{c.want});
    }
    // Per-case teardown: DHT, services, client, then peers.
    RunOn(rt, [&]() -> asio::awaitable<void> {
      co_await (*dht)->Close();
      for (auto& sv : services) co_await sv->Close();
      co_await client->Close();
      for (auto& p : peers) co_await p->Close();
    });
    // Reset so the next case starts fresh and TearDown does not close this host again.
    client.reset();
  }
}

}  // namespace
}  // namespace libp2p::protocol::autonat
