/*
 * Tests the WebSocket transport end to end through full hosts. Two hosts connect over /ws with
 * each security protocol, then identify, ping and echo on many streams at once. A listener faces
 * hostile raw clients and must hang up on each quickly while still admitting a good peer. A flood
 * of stalled handshakes from many loopback source addresses must not keep an honest peer out or
 * grow memory much, and the address helpers must classify /ws forms correctly. MakeHost builds
 * each host with a loopback /ws address and an echo handler, EchoOnStreams drives that handler,
 * and RunOn runs each coroutine body on the shared runtime.
 */
#include "libp2p/transport/websocket/websocket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/host/host.h"

namespace libp2p::transport::websocket {
namespace {

namespace beast = boost::beast;
using host::Host;

using base::testing::RunOn;

// Parses a multiaddr string and aborts the test through value() if it does not parse, so only
// well-formed literals belong here.
Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

// Returns null after recording a failure when Host::New fails, so callers check before use. Port 0
// lets the system pick a free port, which is read back through ListenAddresses.
std::unique_ptr<Host> MakeHost(base::Runtime& rt,
                               std::vector<std::shared_ptr<upgrader::SecurityProtocol>> sec,
                               const core::PrivateKey& key) {
  host::Options o;
  o.identity = key;
  o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0/ws")};
  o.security = std::move(sec);
  auto h = Host::New(rt.Executor(), std::move(o));
  EXPECT_TRUE(h) << h.error().Message();
  if (!h) return nullptr;
  (*h)->SetStreamHandler("/echo/1.0.0",
                         [](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                           // The echo handler reads up to 64 KiB at a time and writes back exactly
                           // what each read returned, so larger payloads take several rounds.
                           std::vector<uint8_t> buf(65536);
                           for (;;) {
                             auto n = co_await s->Read(buf);
                             // A failed read, including the end of the peer's writes, ends the
                             // loop and leads to Close; a failed write returns at once without
                             // closing.
                             if (!n) break;
                             if (co_await s->Write(std::span(buf).first(*n))) co_return;
                           }
                           (void)co_await s->Close();
                         });
  return std::move(*h);
}

// Echoes a distinct payload on each of n streams at once; "" when all came back intact.
asio::awaitable<std::string> EchoOnStreams(Host& a, const core::PeerId& b, int n) {
  // Each stream's coroutine is spawned with use_future, giving one future per stream to collect
  // below.
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < n; ++i) {
    auto one = [](Host* a, core::PeerId b, int i) -> asio::awaitable<std::string> {
      const std::vector<std::string> protos(1, "/echo/1.0.0");
      auto s = co_await a->NewStream(base::Context::Background(), b, protos);
      if (!s) co_return "open: " + s.error().Message();
      // Sizes differ per stream and all exceed the handler's 64 KiB buffer: stream 3 sends 70,300
      // bytes and stream 63 sends 76,300.
      std::vector<uint8_t> msg(70000 + size_t(i) * 100);
      // The pattern mixes in the stream index, so bytes delivered to the wrong stream make the
      // final comparison fail.
      for (size_t j = 0; j < msg.size(); ++j) msg[j] = uint8_t(j * 7 + size_t(i));
      if (auto e = co_await (*s)->Write(msg)) co_return "write: " + e.Message();
      (void)co_await (*s)->CloseWrite();
      std::vector<uint8_t> got, buf(8192);
      for (;;) {
        auto r = co_await (*s)->Read(buf);
        if (!r) break;
        got.insert(got.end(), buf.begin(), buf.begin() + long(*r));
      }
      // An empty string means a byte-exact match; otherwise the message says how many bytes came
      // back.
      co_return got == msg
          ? ""
          : fmt::format("stream {}: {} of {} bytes back", i, got.size(), msg.size());
    };
    results.push_back(asio::co_spawn(a.GetExecutor(), one(&a, b, i), asio::use_future));
  }
  std::string err;
  for (auto& r : results) {
    // The streams run on the runtime's other thread meanwhile.
    while (r.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Polling with a short timer instead of blocking on get() keeps this coroutine from holding
      // its thread while the streams run.
      asio::steady_timer t(a.GetExecutor(), std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    // Only the first error is kept, but every later future is still waited on, so no stream
    // coroutine outlives the call.
    if (auto e = r.get(); !e.empty() && err.empty()) err = e;
  }
  co_return err;
}

// Runs the same scenario once per security protocol, each with fresh keys and hosts, and closes
// both hosts before the next case.
TEST(WebSocket, TwoHostsConnectIdentifyPingAndEchoOver64StreamsWithEachSecurity) {
  base::Runtime rt{2};
  struct Case {
    std::string want;
    bool tls;
  } cases[] = {{"/noise", false}, {"/tls/1.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto ka = core::GenerateEd25519Key().value(), kb = core::GenerateEd25519Key().value();
    auto secFor = [&](const core::PrivateKey& k) {
      std::vector<std::shared_ptr<upgrader::SecurityProtocol>> v;
      // Each host offers just one security protocol, so the negotiated one checked below must be
      // that one; TLS needs the host's own key to build its certificate.
      v.push_back(c.tls ? upgrader::TlsSecurity(k).value() : upgrader::NoiseSecurity());
      return v;
    };
    auto a = MakeHost(rt, secFor(ka), ka), b = MakeHost(rt, secFor(kb), kb);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->ListenAddresses().size(), 1u);
    EXPECT_TRUE(IsWsAddr(b->ListenAddresses()[0])) << b->ListenAddresses()[0].ToString();
    // Set from the event callback, possibly on another thread, hence atomic.
    std::atomic<bool> identified{false};
    a->Subscribe("test", [&](const host::Event& e) {
      if (std::holds_alternative<host::EvtPeerIdentificationCompleted>(e)) identified = true;
    });
    core::AddrInfo info{b->ID(), b->Addrs()};
    RunOn(rt, [&]() -> asio::awaitable<void> {
      auto err = co_await a->Connect(base::Context::Background(), info);
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      auto conns = a->ConnsToPeer(b->ID());
      EXPECT_EQ(conns.size(), 1u);
      if (conns.empty()) co_return;
      EXPECT_EQ(std::string(conns[0]->Security()), c.want);
      EXPECT_TRUE(IsWsAddr(conns[0]->RemoteMultiaddr())) << conns[0]->RemoteMultiaddr().ToString();
      auto rtt = co_await a->Ping(base::Context::Background(), b->ID());
      EXPECT_TRUE(rtt) << rtt.error().Message();
      // 64 concurrent streams on one connection; the empty string means every echo matched.
      EXPECT_EQ(co_await EchoOnStreams(*a, b->ID(), 64), "");
    });
    // Identify completes asynchronously, so this waits up to 2000 × 2 ms = 4 s for the event.
    for (int i = 0; i < 2000 && !identified; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(identified);
    auto listen = a->PeerAddrs(b->ID());
    // Identify should have told a about b's listen address, so it must appear among the addresses
    // a keeps for b.
    EXPECT_NE(std::find(listen.begin(), listen.end(), b->ListenAddresses()[0]), listen.end());
    RunOn(rt, [&]() -> asio::awaitable<void> {
      co_await a->Close();
      co_await b->Close();
    });
  }
}

// A raw client on the listener: what it sends, and whether the server
// hangs up (any read error) within the deadline.
struct Hostile {
  std::string name;
  std::function<asio::awaitable<void>(beast::websocket::stream<asio::ip::tcp::socket>&)> act;
};

// Each hostile client dials b's listener directly; afterwards a regular host must still connect
// and echo, showing the listener survived.
TEST(WebSocket, HostileInputIsRefusedAndTheListenerStaysUp) {
  base::Runtime rt{2};
  auto key = core::GenerateEd25519Key().value();
  auto b = MakeHost(rt, {}, key);
  ASSERT_TRUE(b);
  // Stripping /ws leaves a plain TCP address that converts to the endpoint the raw clients dial.
  auto ep = tcp::ToEndpoint(b->ListenAddresses()[0].DecapsulateCode(core::kWs)).value();
  using WsStream = beast::websocket::stream<asio::ip::tcp::socket>;
  // Performs a real WebSocket upgrade so the later cases get past HTTP and test what follows it.
  auto handshake = [ep](WsStream& ws) -> asio::awaitable<void> {
    co_await ws.async_handshake(fmt::format("127.0.0.1:{}", ep.port()), "/", asio::use_awaitable);
  };
  const Hostile cases[] = {
      {"not HTTP at all",
       [](WsStream& ws) -> asio::awaitable<void> {
         std::string junk(5000, '\x17');
         co_await asio::async_write(ws.next_layer(), asio::buffer(junk), asio::use_awaitable);
       }},
      {"a text message",
       [&](WsStream& ws) -> asio::awaitable<void> {
         co_await handshake(ws);
         ws.text(true);
         co_await ws.async_write(asio::buffer(std::string("/multistream/1.0.0\n")),
                                 asio::use_awaitable);
       }},
      {"a frame claiming 1 GiB",
       [&](WsStream& ws) -> asio::awaitable<void> {
         co_await handshake(ws);
         // FIN + binary, masked, 64-bit length 2^30, mask key, a few bytes.
         const std::vector<uint8_t> hdr = {0x82, 0xff, 0, 0, 0, 0, 0x40, 0, 0,
                                           0,    1,    2, 3, 4, 9, 9,    9, 9};
         co_await asio::async_write(ws.next_layer(), asio::buffer(hdr), asio::use_awaitable);
       }},
      {"garbage after the handshake",
       [&](WsStream& ws) -> asio::awaitable<void> {
         co_await handshake(ws);
         // Reserved bits and opcode set, then more of the same.
         const std::vector<uint8_t> junk(64, 0x7f);
         co_await asio::async_write(ws.next_layer(), asio::buffer(junk), asio::use_awaitable);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool hungUp = false;
    RunOn(rt, [&]() -> asio::awaitable<void> {
      WsStream ws(asio::make_strand(rt.Executor()));
      co_await ws.next_layer().async_connect(ep, asio::use_awaitable);
      co_await c.act(ws);
      // Drain until the server hangs up; bounded by a timer that closes.
      asio::steady_timer guard(ws.get_executor(), std::chrono::seconds(20));
      // The timer closes the socket after 20 s, so the read loop ends even if the server never
      // hangs up; the elapsed time then decides the result.
      guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) ws.next_layer().close(ec);
      });
      std::vector<uint8_t> buf(4096);
      auto start = std::chrono::steady_clock::now();
      for (;;) {
        auto [ec, n] = co_await ws.next_layer().async_read_some(
            asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Any error, end of stream included, counts as the server hanging up.
        if (ec) break;
      }
      // Within the closing handshake's time-out, well before the upgrade's.
      hungUp = std::chrono::steady_clock::now() - start < kCloseTimeout + std::chrono::seconds(3);
      // Cancelling makes the handler run with an error, so it does not touch ws after this body
      // returns.
      guard.cancel();
    });
    EXPECT_TRUE(hungUp);
  }
  // A good peer still gets in.
  auto a = MakeHost(rt, {}, core::GenerateEd25519Key().value());
  core::AddrInfo info{b->ID(), b->Addrs()};
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto err = co_await a->Connect(base::Context::Background(), info);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(co_await EchoOnStreams(*a, b->ID(), 4), "");
    co_await a->Close();
    co_await b->Close();
  });
}

// Resident memory of this process, in bytes.
size_t Rss() {
  // The second field of statm is the count of resident pages; multiplying by the page size gives
  // bytes.
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * size_t(sysconf(_SC_PAGESIZE));
}

// Opens a TCP connection from 127.0.0.<from> to ep and sends a handshake's
// first bytes that never go on; the descriptor, -1 on failure.
int StalledHandshake(const asio::ip::tcp::endpoint& ep, int from, const std::string& partial) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // A 2 s send time-out keeps a full send buffer from blocking the test forever.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  // Binding to 127.0.0.<from> before connecting makes each connection appear from a chosen source;
  // from = 2 gives 127.0.0.2.
  src.sin_addr.s_addr = htonl((127u << 24) | unsigned(from));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(ep.port());
  dst.sin_addr.s_addr = htonl(0x7f000001);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
      send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) != ssize_t(partial.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// 1,000 connections from 63 addresses that start a handshake and stall must
// not keep an honest peer out (at most 64 handshakes at once, 16 per source;
// a newcomer takes the slot of the oldest stalled one).
TEST(InboundHandshakes, StalledOnesFromManyAddressesDoNotKeepAnHonestPeerOut) {
  // Both ends of every flooded connection live in this process, so about 2000 descriptors are
  // needed. The soft limit is raised toward 4096 as far as the hard limit allows, and the test
  // skips below 2200.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2200) GTEST_SKIP() << "too few file descriptors";
  base::Runtime rt{2};
  host::Options o;
  o.identity = core::GenerateEd25519Key().value();
  // b listens on plain TCP and on /ws so the same flood can be aimed at each.
  o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0"), MA("/ip4/127.0.0.1/tcp/0/ws")};
  auto hb = Host::New(rt.Executor(), std::move(o));
  ASSERT_TRUE(hb) << hb.error().Message();
  auto& b = **hb;
  // A multistream header, then a frame that claims more than it brings.
  std::string ms = std::string(1, '\x13') + "/multistream/1.0.0\n";
  ms += std::string(1, '\x40') + std::string(40, 'x');
  struct Case {
    std::string name;
    std::string partial;
  };
  const std::vector<Case> cases = {
      {"tcp", ms},
      {"ws", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Multiaddr target;
    for (const auto& a : b.ListenAddresses())
      if ((c.name == "ws") == IsWsAddr(a)) target = a;
    ASSERT_FALSE(target.Empty());
    auto ep = tcp::ToEndpoint(c.name == "ws" ? target.DecapsulateCode(core::kWs) : target).value();
    const size_t rssBefore = Rss();
    std::vector<int> flood;
    for (int i = 0; i < 1000; ++i) {
      int fd = StalledHandshake(ep, 2 + i % 63, c.partial);
      if (fd >= 0) flood.push_back(fd);
    }
    // Up to ten dials may fail without failing the test.
    EXPECT_GE(flood.size(), 990u);
    auto a = MakeHost(rt, {}, core::GenerateEd25519Key().value());
    ASSERT_TRUE(a);
    core::AddrInfo info{b.ID(), {target}};
    const auto start = std::chrono::steady_clock::now();
    RunOn(rt, [&]() -> asio::awaitable<void> {
      auto err = co_await a->Connect(base::Context::Background(), info);
      EXPECT_FALSE(err) << err.Message();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    // The honest peer must get through in under 2 s despite the flood.
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Clamped at zero so a shrinking RSS does not wrap the unsigned difference.
    const size_t grew = Rss() > rssBefore ? Rss() - rssBefore : 0;
    std::printf("%s: honest peer in after %lld ms beside %zu stalled handshakes, RSS +%zu KB\n",
                c.name.c_str(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                flood.size(), grew >> 10);
    // 48 << 20 is 48 MiB, the growth allowed for the whole flood.
    EXPECT_LT(grew, size_t(48) << 20) << grew << " bytes more";
    // Closing the flood frees its descriptors and handshake slots before the next case.
    for (int fd : flood) close(fd);
    RunOn(rt, [&]() -> asio::awaitable<void> { co_await a->Close(); });
  }
  RunOn(rt, [&]() -> asio::awaitable<void> { co_await b.Close(); });
}

TEST(WebSocket, AddressForms) {
  // Only a TCP address ending directly in /ws counts; /wss, QUIC and anything after /ws do not.
  EXPECT_TRUE(IsWsAddr(MA("/ip4/1.2.3.4/tcp/80/ws")));
  EXPECT_TRUE(IsWsAddr(MA("/ip6/::1/tcp/80/ws")));
  EXPECT_FALSE(IsWsAddr(MA("/ip4/1.2.3.4/tcp/80")));
  EXPECT_FALSE(IsWsAddr(MA("/ip4/1.2.3.4/tcp/80/wss")));
  EXPECT_FALSE(IsWsAddr(MA("/ip4/1.2.3.4/udp/80/quic-v1")));
  EXPECT_FALSE(IsWsAddr(MA("/ip4/1.2.3.4/tcp/80/ws/p2p-circuit")));
  auto expanded = tcp::ExpandUnspecified(MA("/ip4/0.0.0.0/tcp/7/ws"));
  EXPECT_NE(std::find(expanded.begin(), expanded.end(), MA("/ip4/127.0.0.1/tcp/7/ws")),
            expanded.end());
  auto quic = tcp::ExpandUnspecified(MA("/ip4/0.0.0.0/udp/7/quic-v1"));
  EXPECT_NE(std::find(quic.begin(), quic.end(), MA("/ip4/127.0.0.1/udp/7/quic-v1")), quic.end());
}

}  // namespace
}  // namespace libp2p::transport::websocket
