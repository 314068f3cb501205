/*
 * Tests the circuit relay v2 transport, from address parsing to end-to-end dials through a relay
 * host on loopback. CircuitTest builds three hosts on one runtime. The relay has no relay
 * transport of its own and answers hop CONNECTs in Bridge: it opens a stop stream to the target,
 * passes the target's answer back, then pipes bytes both ways. StopTest instead plays the relay's
 * side of the stop protocol by hand, to check the listener's status codes, timeouts, admission
 * limits and peer check. Every host call runs inside Run, which spawns a coroutine on the
 * runtime's executor and blocks the test thread on its future.
 */
#include "libp2p/protocol/circuitv2/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/peer_testing.h"
#include "libp2p/protocol/circuitv2/client.h"
#include "libp2p/protocol/circuitv2/pb.h"

namespace libp2p::protocol::circuitv2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::HasMessage;
using core::MA;
using core::Multiaddr;
using core::PeerId;

// Served only by b, so a stream to a on this protocol fails negotiation.
constexpr std::string_view kEcho = "/test/echo/1.0.0";

TEST(CircuitAddr, Parse) {
  auto r = core::GenerateEd25519Key().value();
  auto x = core::GenerateEd25519Key().value();
  const std::string R = PeerId::FromPublicKey(r.GetPublic()).ToString();
  const std::string X = PeerId::FromPublicKey(x.GetPublic()).ToString();
  // relayAddrs counts the addresses before /p2p/R; dest says whether a /p2p/X follows the circuit
  // component. Both are checked only in rows that should parse.
  struct Case {
    std::string addr;
    bool ok;
    size_t relayAddrs = 0;
    bool dest = false;
  } cases[] = {
      {"/p2p/" + R + "/p2p-circuit", true},
      {"/p2p/" + R + "/p2p-circuit/p2p/" + X, true, 0, true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + X, true, 1, true},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + R + "/p2p-circuit", true, 1},
      {"/p2p-circuit", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit/p2p/" + X, false},  // no relay id
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R, false},              // no circuit
      {"/p2p/" + R + "/p2p-circuit/p2p/" + X + "/p2p-circuit/p2p/" + R, false},
      {"/p2p/" + R + "/p2p-circuit/ip4/1.2.3.4", false},
  };
  // SCOPED_TRACE names the failing address, and a failed parse prints its error message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto t = ParseCircuitAddr(MA(c.addr));
    ASSERT_EQ(t.ok(), c.ok) << (t.ok() ? "" : t.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(t->relay.ID.ToString(), R);
    EXPECT_EQ(t->relay.Addrs.size(), c.relayAddrs);
    EXPECT_EQ(t->dest.has_value(), c.dest);
    if (c.dest) {
      EXPECT_EQ(t->dest->ToString(), X);
    }
  }
}

// Copies one direction of a circuit. At EOF it only half-closes `to`, so the opposite Pipe keeps
// running until its own EOF. Any other read error, or a failed write (Write's error is truthy),
// resets both streams, and that also ends the opposite Pipe's Read.
asio::awaitable<void> Pipe(std::shared_ptr<host::Stream> from, std::shared_ptr<host::Stream> to) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n.ok()) {
      if (n.error() == core::ErrEOF) {
        (void)co_await to->CloseWrite();
      } else {
        to->Reset();
        from->Reset();
      }
      co_return;
    }
    if (co_await to->Write(std::span<const uint8_t>(buf.data(), *n))) {
      from->Reset();
      to->Reset();
      co_return;
    }
  }
}

// Writes back each chunk it reads until a read fails (EOF included) or a write fails, then closes.
// The sender's CloseWrite therefore ends the loop and lets the sender read to EOF.
asio::awaitable<void> Echo(std::unique_ptr<host::Stream> s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n.ok()) break;
    if (co_await s->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)co_await s->Close();
}

// Three hosts on loopback: a relay R that bridges hop CONNECTs to the
// target's stop stream (with the limit of `limit`), and two nodes with the
// relay transport; b listens for circuits.
class CircuitTest : public ::testing::Test {
 protected:
  // A coroutine still unfinished after 30 s is reported as a failure. Its result, or its
  // exception, comes out through fut.get().
  template <typename F>
  auto Run(F f) {
    auto fut = asio::co_spawn(rt.Executor(), f, asio::use_future);
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }
  // The relay keeps the default transports because circuits is false. a can dial circuits, and b
  // also listens on /p2p-circuit.
  void SetUp() override {
    relay = Make(false, false);
    a = Make(true, false);
    b = Make(true, true);
    b->SetStreamHandler(std::string(kEcho), Echo);
    relay->SetStreamHandler(std::string(kHopProtocol),
                            [this](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                              return Bridge(std::move(s));
                            });
  }
  // Closes all three hosts in one coroutine on the runtime, after each test.
  void TearDown() override {
    Run([this]() -> asio::awaitable<bool> {
      co_await a->Close();
      co_await b->Close();
      co_await relay->Close();
      co_return true;
    });
  }
  // Leaving o.transports unset when circuits is false gives a host that cannot dial or accept
  // circuits. Each host listens on a random loopback TCP port.
  std::unique_ptr<host::Host> Make(bool circuits, bool listen, TransportConfig cfg = {}) {
    host::Options o;
    o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0")};
    if (circuits) {
      o.transports = host::DefaultTransports();
      o.transports.push_back(RelayTransport(cfg));
    }
    if (listen) o.listenAddrs.push_back(CircuitAddr());
    return std::move(host::Host::New(rt.Executor(), std::move(o)).value());
  }
  // The relay's hop side: CONNECT to a peer it is connected to.
  asio::awaitable<void> Bridge(std::unique_ptr<host::Stream> hop) {
    // Reads exactly one hop message. Anything but a CONNECT naming a peer ends the handler without
    // an answer.
    core::MsgReader r(*hop, pb::kMaxMessageSize);
    auto req = co_await r.ReadMsg();
    if (!req.ok()) co_return;
    auto m = pb::DecodeHop(*req);
    if (!m.ok() || m->type != pb::HopMessage::kConnect || !m->peer) co_return;
    auto dest = PeerId::FromBytes(m->peer->id).value();
    core::MsgWriter hw(*hop);
    pb::HopMessage ans;
    ans.type = pb::HopMessage::kStatus;
    // A test sets hopStatus to make the relay refuse before any stop stream is opened, as a relay
    // does for a peer without a reservation.
    if (hopStatus != pb::Status::kOk) {
      ans.status = static_cast<uint32_t>(hopStatus);
      (void)co_await hw.WriteMsg(pb::Encode(ans));
      (void)co_await hop->Close();
      co_return;
    }
    std::vector<std::string> protos(1, std::string(kStopProtocol));
    // The relay must already hold a connection to dest, which JoinRelay or Reserve provides.
    auto stop = co_await relay->NewStream(base::Context::Background(), dest, protos);
    if (!stop.ok()) co_return;
    pb::StopMessage sm;
    sm.type = pb::StopMessage::kConnect;
    // The stop CONNECT names the hop stream's remote peer as the source and carries the configured
    // limit, which is empty unless a test sets one.
    sm.peer = pb::Peer{hop->RemotePeer().Bytes(), {}};
    sm.limit = limit;
    core::MsgWriter sw(**stop);
    (void)co_await sw.WriteMsg(pb::Encode(sm));
    // One message exactly: the bytes after it belong to the circuit.
    uint8_t len = 0;
    // Reads the answer by hand, one length byte then the body. This way nothing after the message
    // is consumed, but it holds only while the answer is shorter than 128 bytes, so that its
    // varint length fits in one byte.
    if (!(co_await (*stop)->Read(std::span<uint8_t>(&len, 1))).ok()) co_return;
    std::vector<uint8_t> body(len);
    for (size_t got = 0; got < len;) {
      auto n = co_await (*stop)->Read(std::span<uint8_t>(body).subspan(got));
      if (!n.ok()) co_return;
      got += *n;
    }
    auto st = pb::DecodeStop(body);
    // A stop answer that does not decode, or carries no status, is passed on as status 0.
    ans.status = st.ok() ? st->status.value_or(0) : 0;
    ans.limit = limit;
    (void)co_await hw.WriteMsg(pb::Encode(ans));
    // Any status other than OK is forwarded and the hop stream is closed. The dialing host reports
    // it as in DialFailures.
    if (ans.status != static_cast<uint32_t>(pb::Status::kOk)) {
      (void)co_await hop->Close();
      co_return;
    }
    // Both directions share both streams. One Pipe is detached and the other awaited, so the
    // handler lasts as long as the circuit does.
    std::shared_ptr<host::Stream> x(std::move(hop)), y(std::move(*stop));
    asio::co_spawn(rt.Executor(), Pipe(x, y), asio::detached);
    co_await Pipe(y, x);
  }
  // The target is unused. The address is the relay's first listen address plus /p2p/R/p2p-circuit,
  // with no destination; the AddrInfo passed to Connect supplies the peer id.
  Multiaddr CircuitOf(host::Host& /*target*/) {
    return relay->Addrs()[0].Encapsulate(MA("/p2p/" + relay->ID().ToString() + "/p2p-circuit"));
  }
  // The result is falsy on success, hence ASSERT_FALSE at the call sites.
  base::Error Connect(host::Host& h, core::AddrInfo info) {
    return Run([&]() -> asio::awaitable<base::Error> {
      co_return co_await h.Connect(base::Context::Background(), info);
    });
  }
  // h is connected to the relay. h's Connect can return before the relay
  // has finished its side of the handshake; the relay opens streams to h
  // only once it holds the connection too.
  void JoinRelay(host::Host& h) {
    ASSERT_FALSE(Connect(h, {relay->ID(), relay->Addrs()}));
    // Polls every 5 ms for up to 5 s.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (relay->ConnsToPeer(h.ID()).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(relay->ConnsToPeer(h.ID()).empty());
  }
  // b is connected to the relay, as a reservation would leave it.
  void Reserve() { JoinRelay(*b); }
  // Opens a stream, sends the message, half-closes, and collects everything read until EOF or any
  // read error. An error comes back only if opening the stream or the write fails. allowLimited is
  // passed through to NewStream.
  base::Result<std::string> EchoOver(host::Host& from, const PeerId& to, bool allowLimited) {
    return Run([&]() -> asio::awaitable<std::optional<base::Result<std::string>>> {
             std::vector<std::string> protos(1, std::string(kEcho));
             auto s =
                 co_await from.NewStream(base::Context::Background(), to, protos, allowLimited);
             if (!s.ok()) co_return s.error();
             const std::string msg = "through the relay";
             if (auto err = co_await (*s)->Write(
                     std::span<const uint8_t>((const uint8_t*)msg.data(), msg.size())))
               co_return err;
             (void)co_await (*s)->CloseWrite();
             std::string got;
             std::vector<uint8_t> buf(256);
             for (;;) {
               auto n = co_await (*s)->Read(buf);
               if (!n.ok()) break;
               got.append((const char*)buf.data(), *n);
             }
             co_return got;
           })
        .value();
  }

  base::Runtime rt{2};
  std::unique_ptr<host::Host> relay, a, b;
  // Empty means Bridge sends no limit, so circuits are unlimited. Tests set it before dialing.
  std::optional<pb::LimitMsg> limit;
  pb::Status hopStatus = pb::Status::kOk;
};

TEST_F(CircuitTest, UnlimitedCircuitCarriesStreams) {
  Reserve();
  // The bare /p2p-circuit listen address is not among the addresses b reports.
  EXPECT_THAT(b->Addrs(), ::testing::Not(::testing::Contains(CircuitAddr())));
  ASSERT_FALSE(Connect(*a, {b->ID(), {CircuitOf(*b)}})) << "dial through the relay";
  auto conns = a->ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(core::IsRelayAddr(conns[0]->RemoteMultiaddr()));
  // Unlimited because limit is empty.
  EXPECT_FALSE(conns[0]->Limited());
  EXPECT_EQ(a->ConnectednessTo(b->ID()), host::Connectedness::kConnected);
  auto got = EchoOver(*a, b->ID(), false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "through the relay");
  // The listener's side: the circuit is a connection from a, via the relay.
  auto in = b->ConnsToPeer(a->ID());
  ASSERT_EQ(in.size(), 1u);
  // From b's side, the circuit's remote address is the relay address of b's own connection to the
  // relay, with /p2p/R/p2p-circuit appended.
  EXPECT_EQ(in[0]->RemoteMultiaddr(), b->ConnsToPeer(relay->ID())[0]->RemoteMultiaddr().Encapsulate(
                                          MA("/p2p/" + relay->ID().ToString() + "/p2p-circuit")));
  // Streams open the other way too.
  got = EchoOver(*b, a->ID(), false);
  // a registered no echo handler, so this failure is the expected one.
  EXPECT_FALSE(got.ok()) << "a serves no echo";
}

TEST_F(CircuitTest, LimitedCircuitRefusesStreamsThatDoNotAllowIt) {
  // Any limit makes the circuit a limited connection on both ends.
  limit = pb::LimitMsg{120, 1 << 20};
  Reserve();
  // Atomic, since the event callback may run on another runtime thread.
  std::atomic<int> limitedEvents{0};
  a->Subscribe("test", [&](const host::Event& e) {
    if (auto* ev = std::get_if<host::EvtPeerConnectednessChanged>(&e))
      if (ev->connectedness == host::Connectedness::kLimited) limitedEvents++;
  });
  ASSERT_FALSE(Connect(*a, {b->ID(), {CircuitOf(*b)}}));
  ASSERT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
  EXPECT_TRUE(a->ConnsToPeer(b->ID())[0]->Limited());
  EXPECT_EQ(a->ConnectednessTo(b->ID()), host::Connectedness::kLimited);
  // Exactly one transition to kLimited is expected.
  EXPECT_EQ(limitedEvents.load(), 1);

  auto refused = EchoOver(*a, b->ID(), false);
  ASSERT_FALSE(refused.ok());
  // Without permission, NewStream refuses with ErrLimitedConn; with allowLimited the same echo
  // goes through.
  EXPECT_TRUE(base::Is(refused.error(), host::ErrLimitedConn)) << refused.error().Message();
  auto allowed = EchoOver(*a, b->ID(), true);
  ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
  EXPECT_EQ(*allowed, "through the relay");
  // Ping and identify run over limited connections.
  auto rtt = Run([&]() -> asio::awaitable<std::optional<base::Result<std::chrono::nanoseconds>>> {
    co_return co_await a->Ping(base::Context::Background(), b->ID());
  });
  EXPECT_TRUE(rtt->ok());
  // A non-empty protocol list shows that identify ran over the limited circuit.
  EXPECT_FALSE(a->PeerProtocols(b->ID()).empty());
  // The limited connection satisfies Connect: no second circuit.
  ASSERT_FALSE(Connect(*a, {b->ID(), {CircuitOf(*b)}}));
  // Still one connection after the second Connect.
  EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
  // The inbound side is limited as well.
  ASSERT_EQ(b->ConnsToPeer(a->ID()).size(), 1u);
  EXPECT_TRUE(b->ConnsToPeer(a->ID())[0]->Limited());
}

TEST_F(CircuitTest, DialFailures) {
  Reserve();
  // Each call dials `to` through the relay from `from`, with a fresh circuit address.
  auto dial = [&](host::Host& from, host::Host& to) {
    core::AddrInfo info{to.ID(), {CircuitOf(to)}};
    return Run([&]() -> asio::awaitable<base::Error> {
      co_return co_await from.Connect(base::Context::Background(), info);
    });
  };
  hopStatus = pb::Status::kNoReservation;
  auto err = dial(*a, *b);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              ::testing::HasSubstr("error opening relay circuit: NO_RESERVATION (204)"));
  EXPECT_TRUE(a->ConnsToPeer(b->ID()).empty());

  // a has the relay transport but does not listen for circuits: its stop
  // handler refuses, and the relay passes that on.
  hopStatus = pb::Status::kOk;
  // Connects a to the relay, so that Bridge can open a stop stream to a.
  JoinRelay(*a);
  err = dial(*b, *a);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              ::testing::HasSubstr("error opening relay circuit: CONNECTION_FAILED (203)"));
  EXPECT_TRUE(b->ConnsToPeer(a->ID()).empty());
}

// A scripted relay opens stop streams to b and checks its answers.
class StopTest : public CircuitTest {
 protected:
  // The status b answers msg with; 0 when it answered nothing.
  uint32_t Ask(const std::vector<uint8_t>& raw) {
    // Sends raw as one framed message on a fresh stop stream from the relay to b. It returns 0
    // when the stream cannot be opened, no answer comes, or the answer does not decode.
    return Run([&]() -> asio::awaitable<uint32_t> {
      std::vector<std::string> protos(1, std::string(kStopProtocol));
      auto s = co_await relay->NewStream(base::Context::Background(), b->ID(), protos);
      if (!s.ok()) co_return 0;
      core::MsgWriter w(**s);
      (void)co_await w.WriteMsg(raw);
      core::MsgReader r(**s, pb::kMaxMessageSize);
      auto body = co_await r.ReadMsg();
      if (!body.ok()) co_return 0;
      auto m = pb::DecodeStop(*body);
      co_return m.ok() ? m->status.value_or(0) : 0;
    });
  }
  // The id bytes are sent as given, so an invalid peer id can be tested.
  std::vector<uint8_t> ConnectFrom(const std::vector<uint8_t>& id) {
    pb::StopMessage m;
    m.type = pb::StopMessage::kConnect;
    m.peer = pb::Peer{id, {}};
    return pb::Encode(m);
  }
};

TEST_F(StopTest, RefusesBadRequestsWithTheirStatus) {
  Reserve();
  pb::StopMessage status;
  status.type = pb::StopMessage::kStatus;
  status.status = 100;
  pb::StopMessage noPeer;
  noPeer.type = pb::StopMessage::kConnect;
  struct Case {
    std::string name;
    std::vector<uint8_t> raw;
    pb::Status want;
  } cases[] = {
      {"status instead of connect", pb::Encode(status), pb::Status::kUnexpectedMessage},
      {"no type", pb::Encode(pb::StopMessage{}), pb::Status::kUnexpectedMessage},
      {"no peer", pb::Encode(noPeer), pb::Status::kMalformedMessage},
      {"bad peer id", ConnectFrom({1, 2, 3}), pb::Status::kMalformedMessage},
      {"not protobuf", {0x0a, 0xff}, pb::Status::kMalformedMessage},
  };
  // Each malformed or unexpected request gets its own status rather than a bare reset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.raw), static_cast<uint32_t>(c.want));
  }
}

TEST_F(StopTest, NoListenerAndFullListenerAreRefused) {
  // a has the transport but no circuit listener.
  JoinRelay(*a);
  auto askA = [&] {
    return Run([&]() -> asio::awaitable<uint32_t> {
      std::vector<std::string> protos(1, std::string(kStopProtocol));
      auto s = co_await relay->NewStream(base::Context::Background(), a->ID(), protos);
      if (!s.ok()) co_return 0;
      core::MsgWriter w(**s);
      (void)co_await w.WriteMsg(ConnectFrom(b->ID().Bytes()));
      core::MsgReader r(**s, pb::kMaxMessageSize);
      auto body = co_await r.ReadMsg();
      if (!body.ok()) co_return 0;
      // Assumes a's answer decodes.
      co_return pb::DecodeStop(*body)->status.value_or(0);
    });
  };
  // With no circuit listener, a refuses with CONNECTION_FAILED.
  EXPECT_EQ(askA(), static_cast<uint32_t>(pb::Status::kConnectionFailed));

  // A listener with room for one handshake: the first CONNECT is taken (and
  // never handshakes), the second is refused while it lasts.
  Run([this]() -> asio::awaitable<bool> {
    // Closes b so it can be rebuilt with a one-slot listener.
    co_await b->Close();
    co_return true;
  });
  TransportConfig cfg;
  cfg.maxInbound = 1;
  cfg.handshakeTimeout = 2s;
  // The 2 s handshake timeout lets the polling loop below see the slot freed well within its 10 s.
  b = Make(true, true, cfg);
  Reserve();
  std::vector<std::unique_ptr<host::Stream>> held;
  // Reads the answer by hand, as Bridge does. It keeps the stream in `held` so the circuit stays
  // open, and never starts a handshake on it.
  auto open = [&]() {
    return Run([&]() -> asio::awaitable<uint32_t> {
      std::vector<std::string> protos(1, std::string(kStopProtocol));
      auto s = co_await relay->NewStream(base::Context::Background(), b->ID(), protos);
      if (!s.ok()) co_return 0;
      core::MsgWriter w(**s);
      (void)co_await w.WriteMsg(ConnectFrom(a->ID().Bytes()));
      uint8_t len = 0;
      if (!(co_await (*s)->Read(std::span<uint8_t>(&len, 1))).ok()) co_return 0;
      std::vector<uint8_t> body(len);
      for (size_t got = 0; got < len;) {
        auto n = co_await (*s)->Read(std::span<uint8_t>(body).subspan(got));
        if (!n.ok()) co_return 0;
        got += *n;
      }
      held.push_back(std::move(*s));
      co_return pb::DecodeStop(body)->status.value_or(0);
    });
  };
  EXPECT_EQ(open(), static_cast<uint32_t>(pb::Status::kOk));
  // The slot is still held by the first circuit, so the second is refused.
  EXPECT_EQ(open(), static_cast<uint32_t>(pb::Status::kResourceLimitExceeded));
  // The silent handshake times out and gives its slot back.
  auto until = std::chrono::steady_clock::now() + 10s;
  uint32_t again = 0;
  // Polls every 50 ms until b accepts again, which it does once the first circuit's handshake
  // times out.
  while (again != static_cast<uint32_t>(pb::Status::kOk) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    again = open();
  }
  EXPECT_EQ(again, static_cast<uint32_t>(pb::Status::kOk));
  // Resets the held streams so b drops the circuits before TearDown.
  for (auto& s : held) s->Reset();
}

TEST_F(StopTest, SilentRelayIsCutOff) {
  TransportConfig cfg;
  // 200 ms is short enough for the 5 s bound below to tell a cutoff from a hang.
  cfg.stopTimeout = 200ms;
  Run([this]() -> asio::awaitable<bool> {
    co_await b->Close();
    co_return true;
  });
  b = Make(true, true, cfg);
  Reserve();
  auto start = std::chrono::steady_clock::now();
  auto ended = Run([&]() -> asio::awaitable<bool> {
    std::vector<std::string> protos(1, std::string(kStopProtocol));
    auto s = co_await relay->NewStream(base::Context::Background(), b->ID(), protos);
    if (!s.ok()) {
      ADD_FAILURE() << "stop stream: " << s.error().Message();
      co_return false;
    }
    uint8_t x;
    auto n = co_await (*s)->Read(std::span<uint8_t>(&x, 1));
    // b ends the stream after the stop timeout, so this read fails instead of blocking.
    co_return !n.ok();
  });
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The relay names one peer; the peer at the other end of the circuit proves
// in the handshake to be another. b must not take that connection as one
// from the named peer, nor at all.
TEST_F(StopTest, AnnouncedPeerMustBeTheAuthenticatedOne) {
  Reserve();
  auto relayed = Run([&]() -> asio::awaitable<std::optional<base::Result<bool>>> {
    std::vector<std::string> protos(1, std::string(kStopProtocol));
    auto s = co_await relay->NewStream(base::Context::Background(), b->ID(), protos);
    if (!s.ok()) co_return s.error();
    core::MsgWriter w(**s);
    (void)co_await w.WriteMsg(ConnectFrom(a->ID().Bytes()));  // names a
    uint8_t len = 0;
    if (!(co_await (*s)->Read(std::span<uint8_t>(&len, 1))).ok()) co_return base::New("no answer");
    std::vector<uint8_t> body(len);
    for (size_t got = 0; got < len;) {
      auto n = co_await (*s)->Read(std::span<uint8_t>(body).subspan(got));
      if (!n.ok()) co_return n.error();
      got += *n;
    }
    // ... but handshakes as itself.
    auto up = std::make_shared<upgrader::Upgrader>(relay->Identity(), upgrader::Config{});
    PeerId want = b->ID();
    // The relay expects to reach b, so the upgrade itself may well succeed.
    auto conn = co_await up->UpgradeOutbound(base::Context::Background(), std::move(*s),
                                             Multiaddr(), Multiaddr(), &want);
    if (!conn.ok()) co_return conn.error();
    // b closes it right after the handshake.
    auto st = co_await (*conn)->AcceptStream();
    co_return st.ok();
  });
  ASSERT_TRUE(relayed.has_value());
  // An upgrade that failed outright also shows that b refused the circuit.
  if (relayed->ok()) {
    EXPECT_FALSE(**relayed) << "b kept the circuit";
  }
  // The circuit must not appear as a connection from the relay either.
  for (const auto& c : b->ConnsToPeer(relay->ID()))
    EXPECT_FALSE(core::IsRelayAddr(c->RemoteMultiaddr()));
  EXPECT_TRUE(b->ConnsToPeer(a->ID()).empty());
}

// Peers posing as relays send CONNECTs that never handshake, 8 each from 4
// identities: each gets its share, and an honest relay still gets through
// at once, taking the place of a stalled circuit.
TEST_F(StopTest, StalledCircuitsFromOtherRelaysDoNotLockOutAnHonestOne) {
  Reserve();
  std::vector<std::unique_ptr<host::Host>> hostile;
  std::vector<std::unique_ptr<host::Stream>> held;
  int accepted = 0;
  for (int i = 0; i < 4; ++i) {
    // Plain hosts reach b directly and open stop streams as if they were relays.
    hostile.push_back(Make(false, false));
    auto& h = *hostile.back();
    ASSERT_FALSE(Connect(h, {b->ID(), b->Addrs()}));
    for (int j = 0; j < 8; ++j) {
      uint32_t st = Run([&]() -> asio::awaitable<uint32_t> {
        std::vector<std::string> protos(1, std::string(kStopProtocol));
        auto s = co_await h.NewStream(base::Context::Background(), b->ID(), protos);
        if (!s.ok()) co_return 0;
        core::MsgWriter w(**s);
        (void)co_await w.WriteMsg(ConnectFrom(a->ID().Bytes()));
        uint8_t len = 0;
        if (!(co_await (*s)->Read(std::span<uint8_t>(&len, 1))).ok()) co_return 0;
        std::vector<uint8_t> body(len);
        for (size_t got = 0; got < len;) {
          auto n = co_await (*s)->Read(std::span<uint8_t>(body).subspan(got));
          if (!n.ok()) co_return 0;
          got += *n;
        }
        // Kept open so each accepted circuit stays stalled in its handshake.
        held.push_back(std::move(*s));
        co_return pb::DecodeStop(body)->status.value_or(0);
      });
      if (st == static_cast<uint32_t>(pb::Status::kOk)) ++accepted;
    }
  }
  // 4 relays × 4 each = 16, the default maxInbound, so the listener is full when the honest dial
  // starts.
  EXPECT_EQ(accepted, 4 * TransportConfig::kDefaultMaxInboundPerRelay);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(Connect(*a, {b->ID(), {CircuitOf(*b)}})) << "dial through the honest relay";
  // Under 2 s, well below the 5 s default handshake timeout. The honest circuit displaced a
  // stalled one instead of waiting for a slot to free up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto got = EchoOver(*a, b->ID(), false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "through the relay");
  // Releases the stalled circuits and closes the extra hosts.
  for (auto& s : held) s->Reset();
  Run([&]() -> asio::awaitable<bool> {
    for (auto& h : hostile) co_await h->Close();
    co_return true;
  });
}

}  // namespace
}  // namespace libp2p::protocol::circuitv2
