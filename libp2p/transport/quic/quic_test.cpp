#include "libp2p/transport/quic/quic.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/security/tls/tls.h"
#include "libp2p/transport/quic/quic_testing.h"
#include "libp2p/transport/quic/udp_forwarder_testing.h"

namespace libp2p::transport::quic {
namespace {

TEST_F(QuicTest, ConnectsAuthenticatedFromTheListeningPortAndCarriesStreamsBothWays) {
  Node a(rt), b(rt);
  auto [dialed, accepted] = Connect(a, b, a.Id());
  ASSERT_THAT(dialed, IsOk());
  ASSERT_THAT(accepted, IsOk());
  Conn& cb = *dialed;
  Conn& ca = *accepted;
  EXPECT_EQ(cb->RemotePeer(), a.Id());
  EXPECT_EQ(ca->RemotePeer(), b.Id());
  EXPECT_EQ(ca->RemotePublicKey(), b.key.GetPublic());
  // The dial left from b's listening socket: a sees b's listen port.
  EXPECT_EQ(ca->RemoteMultiaddr().ToString(), b.l->Addr().ToString());
  EXPECT_EQ(cb->LocalMultiaddr().ToString(), b.l->Addr().ToString());

  // b opens and sends 5 MB (beyond every window), a echoes it back on the
  // same stream after b's half-close; a stream a opens works the other way.
  auto up = Pattern(5'000'000, 1);
  std::vector<uint8_t> echoed, fromA;
  // Named, so the coroutine's captures outlive the spawning expression.
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto s = co_await ca->AcceptStream();
    if (!s) co_return s.error().Message();
    auto got = co_await ReadAll(**s);
    if (auto e = co_await (*s)->Write(got)) co_return e.Message();
    if (auto e = co_await (*s)->CloseWrite()) co_return e.Message();
    auto o = co_await ca->OpenStream(base::Context::Background());
    if (!o) co_return o.error().Message();
    auto msg = Pattern(70000, 9);
    if (auto e = co_await (*o)->Write(msg)) co_return e.Message();
    (void)co_await (*o)->Close();
    co_return "";
  };
  auto server = asio::co_spawn(rt.Executor(), serve(), asio::use_future);
  std::string err = RunOn(rt, [&]() -> asio::awaitable<std::string> {
    auto s = co_await cb->OpenStream(base::Context::Background());
    if (!s) co_return s.error().Message();
    if (auto e = co_await (*s)->Write(up)) co_return e.Message();
    if (auto e = co_await (*s)->CloseWrite()) co_return e.Message();
    echoed = co_await ReadAll(**s);
    auto in = co_await cb->AcceptStream();
    if (!in) co_return in.error().Message();
    fromA = co_await ReadAll(**in);
    co_return "";
  }());
  EXPECT_EQ(err, "");
  EXPECT_EQ(server.get(), "");
  EXPECT_TRUE(echoed == up) << "echo of " << echoed.size() << " bytes differs";
  EXPECT_EQ(fromA, Pattern(70000, 9));

  // Closing one end ends the other's accept.
  RunOn(rt, [&]() -> asio::awaitable<int> {
    (void)co_await cb->Close();
    auto s = co_await ca->AcceptStream();
    EXPECT_FALSE(s.ok());
    co_return 0;
  }());
  EXPECT_TRUE(ca->IsClosed());
}

// Serves a body to WriteInline in pieces of at most piece bytes a call.
class BodySource : public core::ByteSource {
 public:
  BodySource(const std::vector<uint8_t>& body, size_t piece) : body_(body), piece_(piece) {}
  size_t Fill(std::span<uint8_t> room) override {
    size_t n = std::min({room.size(), body_.size() - at_, piece_});
    std::memcpy(room.data(), body_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool Done() const { return at_ == body_.size(); }

 private:
  const std::vector<uint8_t>& body_;
  size_t piece_, at_ = 0;
};

// Keeps what it is given; pauses after every pauseEvery bytes, once taking
// only part of what it was offered.
class CollectingSink : public core::ByteSink {
 public:
  explicit CollectingSink(size_t pauseEvery) : pauseEvery_(pauseEvery) {}
  Taken Deliver(std::span<const uint8_t> data) override {
    size_t n = data.size();
    if (!tookPart_ && n > 1) {
      tookPart_ = true;
      n /= 2;
    }
    got.insert(got.end(), data.begin(), data.begin() + ptrdiff_t(n));
    sincePause_ += n;
    bool pause = sincePause_ >= pauseEvery_;
    if (pause) {
      sincePause_ = 0;
      ++pauses;
    }
    return {n, pause};
  }
  std::vector<uint8_t> got;
  int pauses = 0;

 private:
  size_t pauseEvery_, sincePause_ = 0;
  bool tookPart_ = false;
};

TEST_F(QuicTest, TheInlineChainCarriesABodyAndAPausedSinkGoesOnWhereItStopped) {
  Node a(rt), b(rt);
  auto [dialed, accepted] = Connect(a, b, a.Id());
  ASSERT_THAT(dialed, IsOk());
  ASSERT_THAT(accepted, IsOk());
  // Beyond the send bounds and the initial windows, so that writes block
  // and bytes wait in the stream while the sink is paused.
  const auto body = Pattern(3'000'000, 5);
  auto sink = std::make_shared<CollectingSink>(200'000);
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto s = co_await (*accepted)->AcceptStream();
    if (!s) co_return s.error().Message();
    for (;;) {
      base::Error err = co_await (*s)->ReadInline(sink);
      if (base::Is(err, core::ErrEOF)) break;
      if (err) co_return err.Message();
    }
    (void)co_await (*s)->Close();
    co_return "";
  };
  auto server = asio::co_spawn(rt.Executor(), serve(), asio::use_future);
  std::string err = RunOn(rt, [&]() -> asio::awaitable<std::string> {
    auto s = co_await (*dialed)->OpenStream(base::Context::Background());
    if (!s) co_return s.error().Message();
    BodySource src(body, 50'000);
    int blocked = 0;
    while (!src.Done()) {
      auto n = (*s)->WriteInline(src);
      if (!n) co_return n.error().Message();
      if (*n == 0) {
        ++blocked;
        if (auto e = co_await (*s)->WaitWritable()) co_return e.Message();
      }
    }
    if (blocked == 0) co_return "the writes never blocked";
    if (auto e = co_await (*s)->CloseWrite()) co_return e.Message();
    std::vector<uint8_t> rest(16);
    auto end = co_await (*s)->Read(rest);
    if (end || !base::Is(end.error(), core::ErrEOF)) co_return "no end from the reader";
    co_return "";
  }());
  EXPECT_EQ(err, "");
  // A writer that gave up ends the connection, and so the reader's wait.
  if (!err.empty()) (void)RunOn(rt, (*dialed)->Close());
  EXPECT_EQ(server.get(), "");
  EXPECT_GE(sink->pauses, 10);
  EXPECT_TRUE(sink->got == body) << "the sink got " << sink->got.size() << " bytes, not the body";
}

TEST_F(QuicTest, DialRefusesAnotherPeerThanItNamed) {
  Node a(rt), b(rt);
  core::PeerId other = core::PeerId::FromPublicKey(core::GenerateEd25519Key().value().GetPublic());
  auto dialed = RunOn(rt, b.t.Dial(base::Context::Background(), a.l->Addr(), &other));
  EXPECT_THAT(dialed, ErrorIs(security::tls::ErrPeerIdMismatch));
}

TEST_F(QuicTest, StreamLimitHoldsOpensUntilAStreamEnds) {
  Config small;
  small.maxIncomingStreams = 3;
  Node a(rt, small), b(rt);
  auto [dialed, accepted] = Connect(a, b, a.Id());
  ASSERT_THAT(dialed, IsOk());
  ASSERT_THAT(accepted, IsOk());
  std::string err = RunOn(rt, [&]() -> asio::awaitable<std::string> {
    std::vector<std::unique_ptr<core::MuxedStream>> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await (*dialed)->OpenStream(base::Context::Background());
      if (!s) co_return s.error().Message();
      open.push_back(std::move(*s));
    }
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto blocked = co_await (*dialed)->OpenStream(ctx);
    cancel();
    if (blocked.ok()) co_return "a fourth stream opened past the limit";
    if (!base::Is(blocked.error(), base::ErrDeadlineExceeded)) co_return blocked.error().Message();
    // One stream ends both ways: the peer grants another. (A stream
    // reaches the peer with its first frame, here the end of its data.)
    (void)co_await open[0]->Close();
    auto first = co_await (*accepted)->AcceptStream();
    if (!first) co_return first.error().Message();
    (void)co_await ReadAll(**first);
    (void)co_await (*first)->Close();
    auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto fourth = co_await (*dialed)->OpenStream(ctx2);
    cancel2();
    if (!fourth) co_return "no fourth stream after one ended: " + fourth.error().Message();
    co_return "";
  }());
  EXPECT_EQ(err, "");
}

TEST_F(QuicTest, IdleConnectionsTimeOutUnlessKeptAlive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keepAlive;
    bool survives;
  } cases[] = {{"no keep-alive", std::chrono::milliseconds(60000), false},
               {"keep-alive", std::chrono::milliseconds(100), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.idleTimeout = std::chrono::milliseconds(400);
    cfg.keepAlive = c.keepAlive;
    Node a(rt, cfg), b(rt, cfg);
    auto [dialed, accepted] = Connect(a, b, a.Id());
    ASSERT_THAT(dialed, IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ((*dialed)->IsClosed(), !c.survives);
    if (!c.survives) {
      auto s = RunOn(rt, (*dialed)->AcceptStream());
      EXPECT_THAT(s, ErrorIs(ErrIdleTimeout));
    }
  }
}

// Datagrams from nowhere: a version we do not speak gets a version
// negotiation, a short header for no connection a stateless reset smaller
// than itself, garbage nothing; and the listener still serves a real dial.
TEST_F(QuicTest, AnswersStrayDatagramsAndSurvivesGarbage) {
  Node a(rt), b(rt);
  asio::io_context io;
  udp::udp::socket raw(io, udp::udp::endpoint(udp::make_address("127.0.0.1"), 0));
  auto port = uint16_t(std::stoi(a.l->Addr().ValueForProtocol(core::kUdp).value()));
  udp::udp::endpoint to(udp::make_address("127.0.0.1"), port);

  auto recvWithin = [&](std::chrono::milliseconds d) -> std::vector<uint8_t> {
    std::vector<uint8_t> buf(2000);
    raw.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      size_t n = raw.receive(asio::buffer(buf), 0, ec);
      if (!ec) return {buf.begin(), buf.begin() + ptrdiff_t(n)};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };

  std::vector<uint8_t> vn(1200, 0);
  vn[0] = 0xc0;
  vn[1] = 0x1a, vn[2] = 0x2a, vn[3] = 0x3a, vn[4] = 0x4a;  // a reserved version
  vn[5] = 8;                                               // dcid length
  for (int i = 0; i < 8; ++i) vn[6 + i] = uint8_t(i + 1);
  vn[14] = 4;  // scid length
  raw.send_to(asio::buffer(vn), to);
  auto answer = recvWithin(std::chrono::milliseconds(2000));
  ASSERT_GE(answer.size(), 7u);
  EXPECT_EQ(answer[1] | answer[2] | answer[3] | answer[4], 0) << "not a version negotiation";

  std::vector<uint8_t> shortHdr(100, 0x55);
  shortHdr[0] = 0x40;
  raw.send_to(asio::buffer(shortHdr), to);
  auto reset = recvWithin(std::chrono::milliseconds(2000));
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), shortHdr.size());
  EXPECT_EQ(reset[0] & 0xc0, 0x40);

  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk(rng() % 1400 + 1);
    for (auto& x : junk) x = uint8_t(rng());
    if (i % 2 && junk.size() >= 5)
      junk[0] |= 0xc0, junk[1] = 0, junk[2] = 0, junk[3] = 0, junk[4] = 1;  // claims v1
    raw.send_to(asio::buffer(junk), to);
  }
  auto [dialed, accepted] = Connect(a, b, a.Id());
  EXPECT_THAT(dialed, IsOk());
  EXPECT_THAT(accepted, IsOk());
}

// The first datagram of n different dials, captured at a plain UDP socket
// (later ones, resends and closes, are left out).
std::vector<std::vector<uint8_t>> CaptureInitials(base::Runtime& rt, size_t n) {
  asio::io_context io;
  udp::udp::socket raw(io, udp::udp::endpoint(udp::make_address("127.0.0.1"), 0));
  auto target = Multiaddr::FromString(
                    fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", raw.local_endpoint().port()))
                    .value();
  QuicTransport dialer(rt.Executor(), core::GenerateEd25519Key().value());
  std::vector<std::future<std::optional<base::Result<Conn>>>> dials;
  for (size_t i = 0; i < n; ++i) {
    auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500)).first;
    dials.push_back(Spawn(rt, dialer.Dial(ctx, target, nullptr)));
  }
  // Told apart by their destination id.
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> initials;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (initials.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{raw.native_handle(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::vector<uint8_t> buf(2000);
    size_t len = raw.receive(asio::buffer(buf));
    buf.resize(len);
    if (len < 6u + 20) continue;
    std::vector<uint8_t> dcid(buf.begin() + 6, buf.begin() + 6 + buf[5]);
    initials.emplace(dcid, buf);
  }
  for (auto& d : dials) d.wait();
  std::vector<std::vector<uint8_t>> out;
  for (auto& [dcid, p] : initials) out.push_back(std::move(p));
  return out;
}

// Bytes read after QUIC has forgotten their stream (both ends finished it)
// still give the peer connection credit back: 80 streams of 64 KiB, each
// read only once the stream is over, pass through one connection whose
// window is far smaller than all of them together.
TEST_F(QuicTest, BytesReadAfterTheirStreamEndedReturnConnectionCredit) {
  Config cfg;
  cfg.connWindow = cfg.maxConnWindow = 1 << 20;
  cfg.streamWindow = cfg.maxStreamWindow = 64 << 10;
  Node a(rt, cfg), b(rt, cfg);
  auto [dialed, accepted] = Connect(a, b, a.Id());
  ASSERT_THAT(dialed, IsOk());
  ASSERT_THAT(accepted, IsOk());
  const auto body = Pattern(64 << 10, 5);
  std::string err = RunOn(
      rt,
      [&]() -> asio::awaitable<std::string> {
        // The control stream's ping carries b's acknowledgement of a's FIN
        // on the round's stream: once a has read it, that stream is over.
        auto ctlB = co_await (*dialed)->OpenStream(base::Context::Background());
        if (!ctlB) co_return ctlB.error().Message();
        std::vector<uint8_t> one(1, 1);
        if (auto e = co_await (*ctlB)->Write(one)) co_return e.Message();
        auto ctlA = co_await (*accepted)->AcceptStream();
        if (!ctlA) co_return ctlA.error().Message();
        if (auto n = co_await (*ctlA)->Read(one); !n) co_return n.error().Message();
        for (int round = 0; round < 80; ++round) {
          auto sb = co_await (*dialed)->OpenStream(base::Context::Background());
          if (!sb) co_return sb.error().Message();
          if (auto e = co_await (*sb)->Write(body)) co_return e.Message();
          if (auto e = co_await (*sb)->CloseWrite()) co_return e.Message();
          auto sa = co_await (*accepted)->AcceptStream();
          if (!sa) co_return sa.error().Message();
          if (auto e = co_await (*sa)->CloseWrite()) co_return e.Message();
          std::vector<uint8_t> none(16);
          if (auto n = co_await (*sb)->Read(none); n || !base::Is(n.error(), core::ErrEOF))
            co_return "no end from a";
          if (auto e = co_await (*ctlB)->Write(one)) co_return e.Message();
          if (auto n = co_await (*ctlA)->Read(one); !n) co_return n.error().Message();
          if (co_await ReadAll(**sa) != body) co_return fmt::format("round {}: body differs", round);
        }
        co_return "";
      }(),
      std::chrono::seconds(30));
  EXPECT_EQ(err, "");
}

// Real first packets of different dials given to one endpoint: it takes no
// more handshakes than its cap (the rest would have to come back through a
// Retry, which a replayed packet cannot).
TEST_F(QuicTest, InboundHandshakesAreCapped) {
  auto initials = CaptureInitials(rt, 8);
  ASSERT_EQ(initials.size(), 8u);
  Config cfg;
  cfg.maxInboundHandshakes = 3;
  DatagramSink sink(rt.Executor(), core::GenerateEd25519Key().value(), cfg);
  for (auto& p : initials) sink.Feed(p);
  EXPECT_EQ(sink.Connections(), 3u);
}

// 100 new Initials a second that never finish (replayed first packets, from
// several ports of the honest dialer's own address), running on past what
// the handshake cap holds: an honest dial still connects, and in well under
// 2 s.
TEST_F(QuicTest, AnHonestPeerConnectsThroughAFloodOfUnfinishedHandshakes) {
  auto initials = CaptureInitials(rt, 400);
  ASSERT_GE(initials.size(), 390u);
  Node a(rt), b(rt);
  udp::udp::endpoint to(udp::make_address("127.0.0.1"), PortOfAddr(a.l->Addr()));
  std::atomic<bool> stop{false};
  std::promise<void> pastTheCap;
  std::thread flood([&] {
    asio::io_context io;
    std::vector<udp::udp::socket> socks;
    for (int i = 0; i < 4; ++i)
      socks.emplace_back(io, udp::udp::endpoint(udp::make_address("127.0.0.1"), 0));
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < initials.size() && !stop; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(10));
      boost::system::error_code ec;
      socks[i % socks.size()].send_to(asio::buffer(initials[i]), to, 0, ec);
      if (i == 150) pastTheCap.set_value();
    }
    if (!stop) ADD_FAILURE() << "the flood ran out before the dial ended";
  });
  pastTheCap.get_future().wait();
  const core::PeerId aid = a.Id();
  auto accepted = Spawn(rt, a.l->Accept());
  auto start = std::chrono::steady_clock::now();
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2)).first;
  auto dialed = RunOn(rt, b.t.Dial(ctx, a.l->Addr(), &aid));
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  flood.join();
  ASSERT_THAT(dialed, IsOk());
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THAT(*accepted.get(), IsOk());
}

using testing::Impairment;

// The forwarder, addressed as a QUIC dialer dials it.
class Forwarder : public testing::UdpForwarder {
 public:
  using UdpForwarder::UdpForwarder;
  Multiaddr Addr() const {
    return Multiaddr::FromString(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", Port())).value();
  }
};

uint16_t PortOf(const Multiaddr& a) { return PortOfAddr(a); }

// Keeps the dialer sending (on one stream) until cond holds, for up to
// twenty seconds. A dialer whose packets go unacknowledged soon sends only
// probes, spaced further and further apart; on a loaded machine those can
// be seconds.
bool SendUntil(base::Runtime& rt, core::MuxedConn& c, const std::function<bool()>& cond) {
  std::unique_ptr<core::MuxedStream> s;
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    RunOn(rt, [&]() -> asio::awaitable<bool> {
      if (!s) {
        auto opened = co_await c.OpenStream(base::Context::Background());
        if (opened) s = std::move(*opened);
      }
      if (s) (void)co_await s->Write(Pattern(1000, 1));
      co_return true;
    }());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The listener closes, but its CONNECTION_CLOSE never reaches the dialer:
// packets the dialer still sends in the closing period get the same close
// again (at a falling rate); after it the connection is forgotten and the dialer's next
// packets draw a stateless reset, which ends the connection for it.
TEST_F(QuicTest, ClosingPeriodRepeatsTheCloseThenAStatelessResetEndsThePeer) {
  Node a(rt), b(rt);
  Forwarder fw(PortOf(a.l->Addr()));
  auto accepted = Spawn(rt, a.l->Accept());
  auto dialed = RunOn(rt, b.t.Dial(base::Context::Background(), fw.Addr(), nullptr));
  ASSERT_THAT(dialed, IsOk());
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto acc = std::move(*accepted.get());
  ASSERT_THAT(acc, IsOk());

  fw.dropFromListener = true;
  fw.ClearRecord();
  (void)RunOn(rt, (*acc)->Close());
  // Packets are never sent twice, so a datagram seen twice is the close
  // sent again.
  std::vector<uint8_t> close;
  ASSERT_TRUE(SendUntil(rt, **dialed, [&] {
    auto seen = fw.FromListener();
    for (size_t i = 0; i < seen.size(); ++i)
      for (size_t j = i + 1; j < seen.size(); ++j)
        if (seen[i] == seen[j]) {
          close = seen[i];
          return true;
        }
    return false;
  })) << "the close was not sent again";

  // Past the closing period the answers are stateless resets.
  ASSERT_TRUE(SendUntil(rt, **dialed, [&] { return fw.FromListener().back() != close; }));
  auto reset = fw.FromListener().back();
  EXPECT_EQ(reset[0] & 0xc0, 0x40) << "a reset looks like a short header packet";
  EXPECT_FALSE((*dialed)->IsClosed());
  fw.dropFromListener = false;
  EXPECT_TRUE(SendUntil(rt, **dialed, [&] { return (*dialed)->IsClosed(); }))
      << "the dialer did not take the stateless reset";
}

// A listener that lost its state without closing (here: its process ended
// while nothing reached the dialer) and came back with the same key on the
// same port resets the old connection at the dialer's next packet, long
// before the idle time-out would end it.
TEST_F(QuicTest, ARestartedListenerResetsItsOldConnections) {
  auto key = core::GenerateEd25519Key().value();
  auto a = std::make_unique<QuicTransport>(rt.Executor(), key);
  auto l = a->Listen(kLoopback).value();
  const Multiaddr at = l->Addr();
  Node b(rt);
  Forwarder fw(PortOf(at));
  auto accepted = Spawn(rt, l->Accept());
  auto dialed = RunOn(rt, b.t.Dial(base::Context::Background(), fw.Addr(), nullptr));
  ASSERT_THAT(dialed, IsOk());
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    auto acc = std::move(*accepted.get());
    fw.dropFromListener = true;
    l.reset();
    a.reset();
  }
  // Let the old listener's last packets pass through, dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  QuicTransport again(rt.Executor(), key);
  auto l2 = again.Listen(at);
  ASSERT_THAT(l2, IsOk());
  fw.dropFromListener = false;
  EXPECT_FALSE((*dialed)->IsClosed());
  EXPECT_TRUE(SendUntil(rt, **dialed, [&] { return (*dialed)->IsClosed(); }));
}

std::string Sha256Hex(const std::vector<uint8_t>& v) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(v.data(), v.size(), d);
  std::string hex;
  for (uint8_t b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

// Through a forwarder that loses 2 % of the datagrams each way and holds
// back 5 % for 2 to 12 ms (so later ones overtake them): the handshake
// completes and 8 MiB go up and come back on one stream, intact, in bounded
// time.
TEST_F(QuicTest, LossAndReorderingLeaveATransferIntact) {
  Node a(rt), b(rt);
  Forwarder fw(PortOf(a.l->Addr()), {.loss = 0.02, .delayed = 0.05, .seed = 7});
  fw.Record(false);
  const core::PeerId aid = a.Id();
  auto accepted = Spawn(rt, a.l->Accept());
  auto dialed = RunOn(rt, b.t.Dial(base::Context::Background(), fw.Addr(), &aid));
  ASSERT_THAT(dialed, IsOk());
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto acc = std::move(*accepted.get());
  ASSERT_THAT(acc, IsOk());

  const auto up = Pattern(8 << 20, 3);
  std::string upHash, backHash;
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto s = co_await (*acc)->AcceptStream();
    if (!s) co_return s.error().Message();
    auto got = co_await ReadAll(**s);
    upHash = Sha256Hex(got);
    if (auto e = co_await (*s)->Write(got)) co_return e.Message();
    if (auto e = co_await (*s)->CloseWrite()) co_return e.Message();
    co_return "";
  };
  auto server = asio::co_spawn(rt.Executor(), serve(), asio::use_future);
  auto start = std::chrono::steady_clock::now();
  std::string err = RunOn(
      rt,
      [&]() -> asio::awaitable<std::string> {
        auto s = co_await (*dialed)->OpenStream(base::Context::Background());
        if (!s) co_return s.error().Message();
        if (auto e = co_await (*s)->Write(up)) co_return e.Message();
        if (auto e = co_await (*s)->CloseWrite()) co_return e.Message();
        backHash = Sha256Hex(co_await ReadAll(**s));
        co_return "";
      }(),
      std::chrono::seconds(120));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, "");
  EXPECT_EQ(server.get(), "");
  EXPECT_EQ(upHash, Sha256Hex(up));
  EXPECT_EQ(backHash, Sha256Hex(up));
  EXPECT_LT(took, std::chrono::seconds(60));
  // The transfer did cross an impaired path.
  EXPECT_GT(fw.lost, 100u);
  EXPECT_GT(fw.delayed, 300u);
  std::printf(
      "16 MiB through 2 %% loss and 5 %% delayed datagrams in %lld ms (%llu lost, %llu "
      "delayed)\n",
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
      (unsigned long long)fw.lost, (unsigned long long)fw.delayed);
}

}  // namespace
}  // namespace libp2p::transport::quic
