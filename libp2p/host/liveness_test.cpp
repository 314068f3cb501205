// A peer that stops answering: frozen on both sides, or gone while it
// connects again from a new process.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "base/testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"
#include "libp2p/host/host_testing.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/protocol/ping/ping.h"
#include "libp2p/security/noise/noise.h"

namespace libp2p::host {
namespace {

// Forwards TCP connections to a target until frozen; then it holds every
// connection open and neither reads nor writes: to both ends it looks like
// a peer that stopped (a SIGSTOPped process, a dead link). Its loops hold
// its state themselves: they may wake after the proxy (a test's local) is
// gone, while the test's runtime still runs.
class FreezableProxy {
 public:
  FreezableProxy(asio::any_io_executor ex, asio::ip::tcp::endpoint target)
      : st_(std::make_shared<State>(ex, target)) {
    asio::co_spawn(ex, AcceptLoop(st_), asio::detached);
  }
  ~FreezableProxy() { Stop(); }
  Multiaddr Addr() const {
    return MA("/ip4/127.0.0.1/tcp/" + std::to_string(st_->acc.local_endpoint().port()));
  }
  void Freeze() { st_->frozen = true; }
  // From now on what the dialing end sends is read and dropped; the other
  // way still flows: the dialer's writes seem to go out, but nothing it
  // sends (a ping, a window update) gets through.
  void DropUpstream() { st_->dropUp = true; }
  // Connections forwarded so far.
  size_t Forwarded() {
    std::lock_guard l(st_->mu);
    return st_->socks.size() / 2;
  }
  void Stop() {
    std::promise<void> done;
    asio::post(st_->ex, [&, st = st_] {
      boost::system::error_code ec;
      st->acc.close(ec);
      std::lock_guard l(st->mu);
      st->stopped = true;
      for (auto& s : st->socks) s->close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using Sock = std::shared_ptr<asio::ip::tcp::socket>;
  struct State {
    State(asio::any_io_executor e, asio::ip::tcp::endpoint t)
        : ex(e), acc(e, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          target(t) {}
    asio::any_io_executor ex;
    asio::ip::tcp::acceptor acc;
    asio::ip::tcp::endpoint target;
    std::atomic<bool> frozen{false}, dropUp{false};
    std::mutex mu;
    bool stopped = false;
    std::vector<Sock> socks;
  };
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto in = std::make_shared<asio::ip::tcp::socket>(st->ex);
      auto [ec] = co_await st->acc.async_accept(*in, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto out = std::make_shared<asio::ip::tcp::socket>(st->ex);
      auto [cec] = co_await out->async_connect(st->target, asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      {
        std::lock_guard l(st->mu);
        if (st->stopped) co_return;  // accepted as the proxy stopped: both close here
        st->socks.push_back(in);
        st->socks.push_back(out);
      }
      asio::co_spawn(st->ex, Pump(st, in, out, true), asio::detached);
      asio::co_spawn(st->ex, Pump(st, out, in, false), asio::detached);
    }
  }
  static asio::awaitable<void> Pump(std::shared_ptr<State> st, Sock from, Sock to, bool up) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || st->frozen) co_return;  // frozen: the bytes are swallowed and nothing is read any more
      if (up && st->dropUp) continue;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> st_;
};

TEST_F(HostTest, FrozenPeerIsReportedDisconnectedOnBothSides) {
  using namespace std::chrono_literals;
  auto quick = [](Options& o) {
    o.yamux.keep_alive_interval = 100ms;
    o.yamux.connection_write_timeout = 200ms;
  };
  auto x = Make(quick), y = Make(quick);
  ASSERT_TRUE(x && y);
  auto target = transport::tcp::ToEndpoint(y->ListenAddresses()[0]);
  ASSERT_TRUE(target);
  FreezableProxy proxy(rt.Executor(), *target);
  Recorder rx, ry;
  x->Notify(&rx);
  y->Notify(&ry);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    AddrInfo via_proxy{y->ID(), {}};
    via_proxy.Addrs.push_back(proxy.Addr());
    EXPECT_FALSE(co_await x->Connect(base::Context::Background(), via_proxy));
    auto rtt = co_await x->Ping(base::Context::Background(), y->ID());
    EXPECT_TRUE(rtt) << rtt.error().Message();
  });
  // Several keep-alive rounds on a live link change nothing.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(x->ConnectednessTo(y->ID()), Connectedness::kConnected);
  EXPECT_EQ(rx.Count("disconnected "), 0u);
  proxy.Freeze();
  const auto frozen_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      WaitFor([&] { return rx.Count("disconnected ") == 1 && ry.Count("disconnected ") == 1; }));
  // The deadline is one interval plus one timeout, with some slack for a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 2s);
  EXPECT_EQ(x->ConnectednessTo(y->ID()), Connectedness::kNotConnected);
  EXPECT_EQ(y->ConnectednessTo(x->ID()), Connectedness::kNotConnected);
  x->StopNotify(&rx);
  y->StopNotify(&ry);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await x->Close();
    co_await y->Close();
  });
}

// A peer that connects again while we hold a connection to it may have
// restarted, leaving that connection dead; or the older connection may be
// alive and only slow to answer. Shortened probe times: three pings of 100 ms.
void QuickProbe(Options& o) { o.staleProbe = {std::chrono::milliseconds(100), 3}; }

// The older connection is alive but our pings cannot get through (they
// queue behind a backlog, here: the proxy drops what we send), while the
// peer's data still arrives on a stream: it is kept, and the stream runs to
// its end, long after the probe gave up on its pings.
TEST_F(HostTest, AnOlderConnectionThatStillDeliversIsKeptWhenThePeerConnectsAgain) {
  using namespace std::chrono_literals;
  auto x = Make(QuickProbe);
  auto y = Make();
  ASSERT_TRUE(x && y);
  // 256 bytes every 20 ms for 3 s: ten times the probe's 300 ms, and well
  // inside one stream window (no window update needs to reach y).
  constexpr int kChunks = 150;
  constexpr size_t kChunk = 256;
  y->SetStreamHandler("/trickle/1.0.0", [](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < kChunks; ++i) {
      if (co_await s->Write(chunk)) co_return;
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    (void)co_await s->Close();
  });
  auto target = transport::tcp::ToEndpoint(y->ListenAddresses()[0]);
  ASSERT_TRUE(target);
  FreezableProxy proxy(rt.Executor(), *target);
  const PeerId peer = y->ID();
  RunOn(rt, [&]() -> asio::awaitable<void> {
    AddrInfo viaProxy{peer, {}};
    viaProxy.Addrs.push_back(proxy.Addr());
    auto err = co_await x->Connect(base::Context::Background(), viaProxy);
    EXPECT_FALSE(err) << err.Message();
    if (err) co_return;
    auto s = co_await x->NewStream(base::Context::Background(), peer, V("/trickle/1.0.0"));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    std::vector<uint8_t> buf(4096);
    auto n = co_await (*s)->Read(buf);  // flowing
    EXPECT_TRUE(n);
    size_t got = n ? *n : 0;
    proxy.DropUpstream();
    err = co_await x->DialDirect(base::Context::Background(), peer, y->Addrs());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(x->ConnsToPeer(peer).size(), 2u);
    for (;;) {
      n = co_await (*s)->Read(buf);
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), core::ErrEOF)) << n.error().Message();
        break;
      }
      got += *n;
    }
    EXPECT_EQ(got, kChunks * kChunk);
    EXPECT_EQ(x->ConnsToPeer(peer).size(), 2u);
  });
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await x->Close();
    co_await y->Close();
  });
}

// The peer's process died without a word (frozen here, as a QUIC
// connection of a process killed -9 stays until its idle timeout) and
// started again with its key: the connection the old process left is
// closed as soon as the new one arrives and the probe gets nothing back,
// and new streams reach the new process.
TEST_F(HostTest, APeerThatConnectsAgainRetiresItsDeadConnection) {
  const auto key = core::GenerateEd25519Key().value();
  auto withKey = [&](Options& o) { o.identity = key; };
  auto x = Make(QuickProbe);
  auto y = Make(withKey);
  ASSERT_TRUE(x && y);
  // One byte, then the stream stays open until y goes: nothing more on it.
  y->SetStreamHandler("/hold/1.0.0", [](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
    const uint8_t one = 1;
    if (co_await s->Write(std::span(&one, 1))) co_return;
    std::array<uint8_t, 1> buf{};
    (void)co_await s->Read(buf);
  });
  auto target = transport::tcp::ToEndpoint(y->ListenAddresses()[0]);
  ASSERT_TRUE(target);
  FreezableProxy proxy(rt.Executor(), *target);
  const PeerId peer = y->ID();
  RunOn(rt, [&]() -> asio::awaitable<void> {
    AddrInfo viaProxy{peer, {}};
    viaProxy.Addrs.push_back(proxy.Addr());
    auto err = co_await x->Connect(base::Context::Background(), viaProxy);
    EXPECT_FALSE(err) << err.Message();
  });
  // Any byte x reads while it probes counts as life, a late one the old
  // process sent before it froze as well (a loaded x may read it well after
  // it arrived). So the freeze waits until x has read all y will send: both
  // identify exchanges are over (each side closes its stream before it
  // applies the answer), and then the byte of a stream y keeps open.
  ASSERT_TRUE(WaitFor([&] {
    return !x->PeerProtocols(peer).empty() && !y->PeerProtocols(x->ID()).empty();
  }));
  std::unique_ptr<Stream> held;
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto s = co_await x->NewStream(base::Context::Background(), peer, V("/hold/1.0.0"));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    std::array<uint8_t, 1> buf{};
    auto n = co_await (*s)->Read(buf);
    EXPECT_TRUE(n && *n == 1);
    held = std::move(*s);
  });
  ASSERT_TRUE(held);
  proxy.Freeze();
  RunOn(rt, [&]() -> asio::awaitable<void> { co_await y->Close(); });
  ASSERT_EQ(x->ConnsToPeer(peer).size(), 1u);
  auto y2 = Make(withKey);
  ASSERT_TRUE(y2);
  y2->SetStreamHandler("/who/1.0.0", [](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
    std::string me = "y2";
    (void)co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(me.data()), me.size()));
    (void)co_await s->Close();
  });
  RunOn(rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await y2->Connect(base::Context::Background(), InfoOf(*x)));
  });
  // Within WaitFor's 10 s; the frozen connection's keep-alive (30 s) would
  // not have found it dead yet.
  ASSERT_TRUE(WaitFor([&] {
    auto cs = x->ConnsToPeer(peer);
    return cs.size() == 1 && cs[0]->RemoteMultiaddr() != proxy.Addr();
  }));
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto s = co_await x->NewStream(base::Context::Background(), peer, V("/who/1.0.0"));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    std::array<uint8_t, 8> buf{};
    auto n = co_await (*s)->Read(buf);
    EXPECT_TRUE(n && std::string(reinterpret_cast<char*>(buf.data()), *n) == "y2");
  });
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await y2->Close();
    co_await x->Close();
  });
}

// A dial from our listening port that reaches someone else (an address a
// stale record still lists) is not redone from a fresh port: no
// simultaneous open explains a handshake completed with another peer.
TEST_F(HostTest, ADialThatMeetsAnotherPeerIsNotRedoneFromAFreshPort) {
  auto target = transport::tcp::ToEndpoint(b->ListenAddresses()[0]);
  ASSERT_TRUE(target);
  FreezableProxy proxy(rt.Executor(), *target);
  base::Error err;
  RunOn(rt, [&]() -> asio::awaitable<void> {
    AddrInfo stale{core::RandomPeer(), {}};
    stale.Addrs.push_back(proxy.Addr());
    err = co_await a->Connect(base::Context::Background(), stale);
  });
  EXPECT_TRUE(base::Is(err, security::noise::ErrPeerIdMismatch)) << err.Message();
  EXPECT_EQ(proxy.Forwarded(), 1u);
}

// One identity that connects again and again while it holds connections
// to us has them probed from a small budget per interval, not each one per
// reconnect, and holds no more connections than its cap. What a reconnect
// left unprobed for want of budget is probed as the budget refills, with no
// further reconnect (a peer that restarted just after its first connections
// still has its dead ones found), each older connection once per reconnect
// (virtual clock).
TEST_F(HostTest, ReconnectsProbeABoundedNumberOfConnections) {
  base::VirtualClock clock;
  auto x = Make([&](Options& o) {
    QuickProbe(o);
    o.clock = &clock;
  });
  auto y = Make();
  ASSERT_TRUE(x && y);
  std::atomic<int> pings{0};
  y->SetStreamHandler(std::string(protocol::ping::kProtocolId),
                      [&pings](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
                        pings++;
                        std::array<uint8_t, 32> buf;
                        for (;;) {
                          size_t got = 0;
                          while (got < buf.size()) {
                            auto n = co_await s->Read(std::span(buf).subspan(got));
                            if (!n || *n == 0) co_return;
                            got += *n;
                          }
                          if (co_await s->Write(buf)) co_return;
                        }
                      });
  const PeerId xid = x->ID(), yid = y->ID();
  const auto addrs = x->Addrs();
  auto reconnect = [&](int times) {
    RunOn(rt, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < times; ++i) {
        auto err = co_await y->DialDirect(base::Context::Background(), xid, addrs);
        EXPECT_FALSE(err) << err.Message();
      }
    });
  };
  // Every probe there is to come has started by the time its pings are
  // answered; a moment more lets any extra one show.
  auto settled = [&](int above) {
    EXPECT_TRUE(
        base::testing::Eventually([&] { return pings.load() > above; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pings.load();
  };
  const StaleProbeConfig probe;
  const auto refillOne = probe.interval / probe.perInterval + std::chrono::milliseconds(1);
  reconnect(30);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return x->ConnsToPeer(yid).size() <= Options::kDefaultMaxConnsPerPeer; },
      std::chrono::seconds(10)));
  const int first = settled(0);
  EXPECT_LE(first, probe.perInterval);
  // One probe's worth of budget later, one more older connection is probed.
  clock.Advance(refillOne);
  const int second = settled(first);
  EXPECT_EQ(second, first + 1);
  // Then the rest, each once: at most the cap's older connections besides
  // those probed first (which may since have given way to newer ones).
  for (size_t i = 0; i < Options::kDefaultMaxConnsPerPeer; ++i) {
    clock.Advance(refillOne);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int all = pings.load();
  EXPECT_LE(all, first + int(Options::kDefaultMaxConnsPerPeer) - 1);
  EXPECT_GT(all, second);
  // A full bucket later, a reconnect is probed again, within the bucket.
  clock.Advance(probe.interval);
  reconnect(1);
  EXPECT_LE(settled(all), all + probe.perInterval);
  EXPECT_LE(x->ConnsToPeer(yid).size(), Options::kDefaultMaxConnsPerPeer);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await x->Close();
    co_await y->Close();
  });
}

}  // namespace
}  // namespace libp2p::host
