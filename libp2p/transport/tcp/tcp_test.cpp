#include "libp2p/transport/tcp/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::transport::tcp {
namespace {

using core::RunUntilDone;
using namespace asio::experimental::awaitable_operators;

Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

class TcpTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TcpTransport tr{io.get_executor()};
};

TEST_F(TcpTest, ListenOnPortZeroDialAndTransfer) {
  auto l = tr.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l) << l.error().Message();
  auto port = (*l)->Addr().ValueForProtocol(core::kTcp);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, "0");
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto c = co_await tr.Dial(base::Context::Background(), (*l)->Addr());
    EXPECT_TRUE(c) << c.error().Message();
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s);
    if (!c || !s) co_return;
    EXPECT_EQ((*c)->RemoteMultiaddr(), (*l)->Addr());
    EXPECT_EQ((*s)->RemoteMultiaddr(), (*c)->LocalMultiaddr());

    std::vector<uint8_t> msg(100000, 7);
    EXPECT_FALSE(co_await (*c)->Write(msg));
    EXPECT_FALSE(co_await (*c)->CloseWrite());
    size_t got = 0;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), core::ErrEOF)) << n.error().Message();
        break;
      }
      got += *n;
    }
    EXPECT_EQ(got, msg.size());
    // The other direction still works after our half-close.
    EXPECT_FALSE(co_await (*s)->Write(std::span(msg).first(10)));
    auto n = co_await (*c)->Read(buf);
    EXPECT_TRUE(n);
    EXPECT_TRUE(base::Is((co_await (*c)->Write(msg)), core::ErrClosed));
  }());
}

TEST_F(TcpTest, BothEndsProbeAnIdlePeer) {
  auto l = tr.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l) << l.error().Message();
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto c = co_await tr.Dial(base::Context::Background(), (*l)->Addr());
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(c && s);
    if (!c || !s) co_return;
    for (TcpConn* conn : {c->get(), s->get()}) {
      auto get = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        EXPECT_EQ(getsockopt(conn->NativeHandle(), level, name, &v, &len), 0);
        return v;
      };
      EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveCount);
    }
  }());
}

TEST_F(TcpTest, ResetReachesTheRemoteAsAnError) {
  auto l = tr.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto c = co_await tr.Dial(base::Context::Background(), (*l)->Addr());
    auto s = co_await (*l)->Accept();
    if (!c || !s) co_return;
    (*c)->Reset();
    std::vector<uint8_t> buf(16);
    auto mine = co_await (*c)->Read(buf);
    EXPECT_TRUE(base::Is(mine.error(), core::ErrStreamReset));
    c->reset();  // closing the socket sends the RST
    auto theirs = co_await (*s)->Read(buf);
    EXPECT_FALSE(theirs);
    EXPECT_TRUE(base::Is(theirs.error(), core::ErrStreamReset)) << theirs.error().Message();
  }());
}

TEST_F(TcpTest, CloseEndsPendingAcceptAndReadersAndDialErrors) {
  auto l = tr.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto c = co_await tr.Dial(base::Context::Background(), (*l)->Addr());
    auto s = co_await (*l)->Accept();
    if (!c || !s) co_return;
    EXPECT_FALSE(co_await (*s)->Close());
    std::vector<uint8_t> buf(16);
    auto n = co_await (*c)->Read(buf);
    EXPECT_TRUE(base::Is(n.error(), core::ErrEOF));
    (*l)->Close();
    auto a = co_await (*l)->Accept();
    EXPECT_TRUE(base::Is(a.error(), core::ErrClosed));

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto d = co_await tr.Dial(ctx, MA("/ip4/127.0.0.1/tcp/1"));
    EXPECT_TRUE(base::Is(d.error(), base::ErrCanceled));
    auto refused = co_await tr.Dial(base::Context::Background(), MA("/ip4/127.0.0.1/tcp/1"));
    EXPECT_FALSE(refused);
  }());
  EXPECT_FALSE(tr.Listen(MA("/ip4/127.0.0.1/udp/0")));
  EXPECT_FALSE(TcpTransport::CanDial(MA("/ip4/1.2.3.4/tcp/1/ws")));
}

TEST_F(TcpTest, UnspecifiedListenersOnBothFamiliesAndPortReuse) {
  auto l4 = tr.Listen(MA("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(l4) << l4.error().Message();
  auto expanded = ExpandUnspecified((*l4)->Addr());
  auto port = *(*l4)->Addr().ValueForProtocol(core::kTcp);
  EXPECT_NE(std::find(expanded.begin(), expanded.end(), MA("/ip4/127.0.0.1/tcp/" + port)),
            expanded.end());
  auto l6 = tr.Listen(MA("/ip6/::/tcp/0"));
  if (!l6) GTEST_SKIP() << "no IPv6 here";

  TcpTransport other(io.get_executor());
  auto target = other.Listen(MA("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(target);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto c = co_await tr.Dial(base::Context::Background(), (*target)->Addr());
    EXPECT_TRUE(c);
    if (!c) co_return;
    // The outbound connection leaves from our listening port.
    EXPECT_EQ((*c)->LocalMultiaddr().ValueForProtocol(core::kTcp), port);
    // A second connection to the same endpoint falls back to a new port.
    auto c2 = co_await tr.Dial(base::Context::Background(), (*target)->Addr());
    EXPECT_TRUE(c2);
  }());
}


// A dial from the listening port to a peer whose earlier connection to our
// listener is still open here (its end gone, say) meets a taken 4-tuple. A
// connection that has received nothing since it was accepted a while ago is
// reset and the dial goes through; one that did receive is live and left
// alone.
TEST_F(TcpTest, ADialFromTheListenPortFreesItsTupleFromASilentInboundConnectionOnly) {
  for (bool spoke : {false, true}) {
    SCOPED_TRACE(spoke ? "the holder spoke" : "the holder is silent");
    TcpTransport ours(io.get_executor()), peer(io.get_executor());
    auto ol = ours.Listen(MA("/ip4/127.0.0.1/tcp/0"));
    auto pl = peer.Listen(MA("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(ol && pl);
    RunUntilDone(io, [&]() -> asio::awaitable<void> {
      // The peer's connection leaves from its listening port.
      auto theirs = co_await peer.Dial(base::Context::Background(), (*ol)->Addr());
      auto held = co_await (*ol)->Accept();
      EXPECT_TRUE(theirs && held);
      if (!theirs || !held) co_return;
      EXPECT_EQ((*held)->RemoteMultiaddr(), (*pl)->Addr());
      std::vector<uint8_t> buf(8);
      asio::steady_timer aged(io, kStaleAfter + std::chrono::milliseconds(100));
      co_await aged.async_wait(asio::use_awaitable);
      if (spoke) {
        const uint8_t b = 1;
        EXPECT_FALSE(co_await (*theirs)->Write(std::span(&b, 1)));
        EXPECT_TRUE(co_await (*held)->Read(buf));
      }
      auto c = co_await ours.Dial(base::Context::Background(), (*pl)->Addr(), true);
      if (spoke) {
        EXPECT_FALSE(c);
        // Still a working connection.
        EXPECT_FALSE(co_await (*held)->Write(std::span(buf).first(1)));
        auto n = co_await (*theirs)->Read(buf);
        EXPECT_TRUE(n && *n == 1);
        co_return;
      }
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) co_return;
      EXPECT_EQ((*c)->LocalMultiaddr(), (*ol)->Addr());
      auto n = co_await (*held)->Read(buf);
      EXPECT_TRUE(!n && base::Is(n.error(), core::ErrStreamReset));
      auto fresh = co_await (*pl)->Accept();
      EXPECT_TRUE(fresh);
    }());
  }
}

// Our listener's handshakes with (local port, remote port) on loopback in
// the calling thread's namespace that are in SYN-RECV: the SYN-ACK timeouts
// of each.
std::vector<int> HalfOpen(uint16_t local, uint16_t remote) {
  std::vector<int> out;
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(f, line);  // header
  const std::string want = fmt::format("0100007F:{:04X}", local), peer = fmt::format("0100007F:{:04X}", remote);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, l, r, st, queues, timer, retr;
    if (!(in >> sl >> l >> r >> st >> queues >> timer >> retr)) continue;
    if (l == want && r == peer && st == "03") out.push_back(std::stoi(retr, nullptr, 16));
  }
  return out;
}

// The nft command that drops TCP packets from sport to dport arriving with
// exactly `flags` of SYN and ACK set (table inet t), in the namespace of the
// thread that runs it.
std::string DropInbound(uint16_t sport, uint16_t dport, const char* flags) {
  return fmt::format(
      "nft add table inet t && nft add chain inet t in '{{ type filter hook input priority 0; }}' "
      "&& nft add rule inet t in tcp sport {} tcp dport {} 'tcp flags & (syn | ack) == {}' drop",
      sport, dport, flags);
}

// The half-open tests each run in a network namespace of their own.
// Namespaces are per thread: body runs on a new thread, and the shell
// commands it starts (nft, ss) share that thread's namespace.
template <typename F>
void InOwnNetns(F body) {
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    body();
  }).join();
}

template <typename L>
uint16_t PortOf(const L& l) {
  return uint16_t(std::stoi(*l.Addr().ValueForProtocol(core::kTcp)));
}

// A peer dialed our listener from its listening port and is gone with its
// handshake half done: our SYN-ACKs never reached it, and the kernel keeps
// retrying them for about a minute, holding the 4-tuple. A dial from our
// listening port to that peer port drops that handshake and goes through.
// Runs in a network namespace of its own (root only), where an nftables rule
// drops our listener's SYN-ACKs on their way in (one dropped on its way out
// fails the send, and the kernel gives the handshake up at once).
TEST_F(TcpTest, ADialFromTheListenPortDropsAHalfOpenHandshakeOnItsTuple) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("nft --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
  InOwnNetns([&] {
    TcpTransport ours(io.get_executor()), peer(io.get_executor());
    auto ol = ours.Listen(MA("/ip4/127.0.0.1/tcp/0"));
    auto pl = peer.Listen(MA("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(ol && pl);
    const auto lport = PortOf(**ol);
    const auto pport = PortOf(**pl);
    const std::string rule = DropInbound(lport, pport, "syn | ack");
    ASSERT_EQ(std::system(rule.c_str()), 0) << rule;

    // The peer's SYN from its listening port, then its end goes (a socket
    // closed while connecting sends nothing).
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(pport);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    sa.sin_port = htons(lport);
    ASSERT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    ASSERT_TRUE(base::testing::Eventually([&] { return !HalfOpen(lport, pport).empty(); }, std::chrono::seconds(10), std::chrono::milliseconds(20)));
    close(fd);
    // Our SYN-ACK has been retried once: no peer in the middle of its
    // handshake takes that long.
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          auto h = HalfOpen(lport, pport);
          return !h.empty() && h[0] >= 1;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));

    RunUntilDone(io, [&]() -> asio::awaitable<void> {
      auto c = co_await ours.Dial(base::Context::Background(), (*pl)->Addr(), true);
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) co_return;
      EXPECT_EQ((*c)->LocalMultiaddr(), (*ol)->Addr());
      auto in = co_await (*pl)->Accept();
      EXPECT_TRUE(in);
    }());
    EXPECT_TRUE(HalfOpen(lport, pport).empty());
  });
}

// Our handshakes from local port to remote port in SYN-SENT, in the calling
// thread's namespace.
bool Connecting(uint16_t local, uint16_t remote) {
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(f, line);
  const std::string want = fmt::format("0100007F:{:04X}", local), peer = fmt::format("0100007F:{:04X}", remote);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, l, r, st;
    if (in >> sl >> l >> r >> st && l == want && r == peer && st == "02") return true;
  }
  return false;
}

// A dial from the listening port given up while its SYN is out is left to
// finish, and reset once it connects: NATs on the way would otherwise keep
// the 4-tuple half open. A new dial from the listening port on that tuple
// (a hole punch) goes first: the old one is dropped. Here the peer's side
// drops our SYNs until the rule goes. In a network namespace of its own
// (root only).
TEST_F(TcpTest, ADialFromTheListenPortGivenUpFinishesItsHandshakeUnlessANewOneNeedsTheTuple) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("nft --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "dialed again at once" : "left alone");
    InOwnNetns([&] {
      TcpTransport ours(io.get_executor()), peer(io.get_executor());
      auto ol = ours.Listen(MA("/ip4/127.0.0.1/tcp/0"));
      auto pl = peer.Listen(MA("/ip4/127.0.0.1/tcp/0"));
      ASSERT_TRUE(ol && pl);
      const auto lport = PortOf(**ol);
      const auto pport = PortOf(**pl);
      const std::string rule = DropInbound(lport, pport, "syn");
      ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
      RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        asio::steady_timer t(io);
        // Cancelled once its SYN is out.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 500 && !Connecting(lport, pport); ++i) {
            t.expires_after(std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
          }
          cancel();
        }, asio::detached);
        auto c = co_await ours.Dial(ctx, (*pl)->Addr(), true);
        EXPECT_FALSE(c);
        EXPECT_EQ(std::system("nft delete table inet t"), 0);
        std::unique_ptr<TcpConn> live;
        if (again) {
          // Before the old SYN is retried.
          auto d = co_await ours.Dial(base::Context::Background(), (*pl)->Addr(), true);
          EXPECT_TRUE(d) << d.error().Message();
          if (!d) co_return;
          live = std::move(*d);
        }
        // Without a new dial the retried SYN gets through (within about a
        // second).
        asio::steady_timer limit(io, std::chrono::seconds(5));
        auto r = co_await ((*pl)->Accept() || limit.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 0u) << "the abandoned handshake never completed";
        if (r.index() != 0) co_return;
        auto& in = std::get<0>(r);
        EXPECT_TRUE(in);
        if (!in) co_return;
        EXPECT_EQ((*in)->RemoteMultiaddr(), (*ol)->Addr());
        std::vector<uint8_t> buf(8);
        if (live) {
          const uint8_t b = 7;
          EXPECT_FALSE(co_await live->Write(std::span(&b, 1)));
          auto n = co_await (*in)->Read(buf);
          EXPECT_TRUE(n && *n == 1 && buf[0] == 7);
          co_return;
        }
        auto n = co_await (*in)->Read(buf);
        EXPECT_TRUE(!n && base::Is(n.error(), core::ErrStreamReset));
      }());
    });
  }
}

// Sockets in SYN-SENT from local port `local` on loopback, in the calling
// thread's namespace.
int SynSentFrom(uint16_t local) {
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(f, line);
  const std::string want = fmt::format("0100007F:{:04X}", local);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, l, r, st;
    if (in >> sl >> l >> r >> st && l == want && st == "02") ++n;
  }
  return n;
}

// Waits (on the io_context, up to 5 s) until done() holds.
asio::awaitable<bool> Eventually(asio::io_context& io, const std::function<bool()>& done) {
  asio::steady_timer t(io);
  for (int i = 0; i < 500; ++i) {
    if (done()) co_return true;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// A dial that ends without a connection holds no socket when it returns,
// unless a hole punch may need it: then it is left to finish, within a
// life of its own. Every dial here leaves from the listening port towards
// a loopback port whose SYNs are dropped (a black hole). In a network
// namespace of its own (root only).
TEST_F(TcpTest, AFailedOrCancelledDialHoldsNoSocketUnlessAHolePunchMayNeedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("nft --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
  struct Case {
    const char* name;
    bool fromListenPort, mayPunch, cancelled;
    bool parked;
  } cases[] = {
      {"plain, timed out", false, false, false, false},
      {"plain, lost the race", false, false, true, false},
      {"to a peer we may punch with, timed out", false, true, false, true},
      {"to a peer we may punch with, lost the race", false, true, true, true},
      {"a hole punch's, timed out", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InOwnNetns([&] {
      Config cfg;
      cfg.dialTimeout = std::chrono::milliseconds(300);
      cfg.parkedLife = std::chrono::milliseconds(500);
      TcpTransport ours(io.get_executor(), cfg);
      auto ol = ours.Listen(MA("/ip4/127.0.0.1/tcp/0"));
      ASSERT_TRUE(ol);
      const auto lport = PortOf(**ol);
      const uint16_t hole = 9;  // discard: nothing listens, SYNs dropped
      ASSERT_EQ(std::system(DropInbound(lport, hole, "syn").c_str()), 0);
      const std::string rule = fmt::format("nft add rule inet t in tcp dport {} drop", hole);
      ASSERT_EQ(std::system(rule.c_str()), 0);
      RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        if (c.cancelled) {
          asio::co_spawn(
              io,
              [&, cancel = cancel]() -> asio::awaitable<void> {
                co_await Eventually(io, [&] { return SynSentFrom(lport) > 0; });
                cancel();
              },
              asio::detached);
        }
        auto d = co_await ours.Dial(ctx, MA(fmt::format("/ip4/127.0.0.1/tcp/{}", hole)),
                                    c.fromListenPort, false, c.mayPunch);
        EXPECT_FALSE(d);
        EXPECT_EQ(SynSentFrom(lport), c.parked ? 1 : 0);
        EXPECT_EQ(ours.Parked(), c.parked ? 1u : 0u);
        // A parked one is gone after its life.
        EXPECT_TRUE(co_await Eventually(io, [&] { return SynSentFrom(lport) == 0; }));
        EXPECT_EQ(ours.Parked(), 0u);
      }());
    });
  }
}

// However many hole-punch dials end without a connection, at most
// maxParked of them are left to finish; the oldest make way.
TEST_F(TcpTest, DialsLeftToFinishAreCapped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("nft --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
  InOwnNetns([&] {
    Config cfg;
    cfg.dialTimeout = std::chrono::milliseconds(100);
    cfg.maxParked = 4;
    TcpTransport ours(io.get_executor(), cfg);
    auto ol = ours.Listen(MA("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(ol);
    const auto lport = PortOf(**ol);
    ASSERT_EQ(std::system("nft add table inet t && nft add chain inet t in '{ type filter hook "
                          "input priority 0; }' && nft add rule inet t in tcp dport 20000-20099 "
                          "drop"),
              0);
    RunUntilDone(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 12; ++i) {
        auto d = co_await ours.Dial(base::Context::Background(),
                                    MA(fmt::format("/ip4/127.0.0.1/tcp/{}", 20000 + i)), true);
        EXPECT_FALSE(d);
        EXPECT_LE(ours.Parked(), 4u);
      }
      // The ones pushed out close their sockets a moment later.
      EXPECT_TRUE(co_await Eventually(io, [&] { return SynSentFrom(lport) == 4; }))
          << SynSentFrom(lport) << " sockets in SYN-SENT";
      EXPECT_EQ(ours.Parked(), 4u);
    }());
  });
}

// A dial from the listening port that timed out (the peer's NAT dropped
// our SYN) stays out there: our NAT knows the 4-tuple by its SYN, so when
// the peer's SYN of a hole punch comes on it, that SYN must meet this
// socket, not our listener (whose SYN-ACK, from another sequence number,
// the NAT would take for invalid). Our own dial for the punch then goes on
// with that socket, whether the peer's SYN came first or second. Here the
// peer's side drops our plain SYNs, as its NAT would; in a network namespace
// of its own (root only).
TEST_F(TcpTest, ADialFromTheListenPortThatTimedOutIsTheOneThePeersSynAndOurNextDialMeet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("nft --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
  for (bool peerFirst : {true, false}) {
    SCOPED_TRACE(peerFirst ? "the peer's SYN first" : "our dial first");
    InOwnNetns([&] {
      TcpTransport ours(io.get_executor(), Config{std::chrono::seconds(1)});
      auto ol = ours.Listen(MA("/ip4/127.0.0.1/tcp/0"));
      ASSERT_TRUE(ol);
      const auto lport = PortOf(**ol);
      // The peer's port: bound, not listening, our SYNs to it dropped.
      int pfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(pfd, 0);
      const int one = 1;
      setsockopt(pfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(pfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t sl = sizeof sa;
      ASSERT_EQ(getsockname(pfd, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
      const uint16_t pport = ntohs(sa.sin_port);
      const Multiaddr peerAddr = MA(fmt::format("/ip4/127.0.0.1/tcp/{}", pport));
      const std::string rule = DropInbound(lport, pport, "syn");
      ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
      // The peer's SYN from its port to our listening port; true once that
      // connection is up.
      auto peerDials = [&] {
        sockaddr_in to = sa;
        to.sin_port = htons(lport);
        return connect(pfd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ||
               errno == EINPROGRESS;
      };
      auto peerConnected = [&] {
        pollfd p{pfd, POLLOUT, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        int err = -1;
        socklen_t len = sizeof err;
        return getsockopt(pfd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      };
      RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto first = co_await ours.Dial(base::Context::Background(), peerAddr, true);
        EXPECT_FALSE(first);
        if (first) co_return;
        EXPECT_TRUE(Connecting(lport, pport)) << "the timed-out dial is gone";
        std::unique_ptr<TcpConn> punched;
        if (peerFirst) {
          EXPECT_TRUE(peerDials());
          EXPECT_TRUE(peerConnected());
          auto c = co_await ours.Dial(base::Context::Background(), peerAddr, true);
          EXPECT_TRUE(c) << c.error().Message();
          if (c) punched = std::move(*c);
        } else {
          asio::steady_timer t(io);
          asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // The peer's SYN comes while our second dial waits.
            t.expires_after(std::chrono::milliseconds(100));
            co_await t.async_wait(asio::use_awaitable);
            EXPECT_TRUE(peerDials());
          }, asio::detached);
          auto c = co_await ours.Dial(base::Context::Background(), peerAddr, true);
          EXPECT_TRUE(c) << c.error().Message();
          if (c) punched = std::move(*c);
          EXPECT_TRUE(peerConnected());
        }
        if (!punched) co_return;
        EXPECT_EQ(punched->LocalMultiaddr(), (*ol)->Addr());
        // One connection, end to end, that outlives the left-over's grace.
        asio::steady_timer wait(io, std::chrono::milliseconds(1500));
        co_await wait.async_wait(asio::use_awaitable);
        const uint8_t b = 9;
        EXPECT_EQ(write(pfd, &b, 1), 1);
        std::vector<uint8_t> buf(8);
        auto n = co_await punched->Read(buf);
        EXPECT_TRUE(n && *n == 1 && buf[0] == 9) << (n ? "" : n.error().Message());
      }());
      close(pfd);
    });
  }
}

}  // namespace
}  // namespace libp2p::transport::tcp
