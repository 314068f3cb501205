// Two hosts that dial each other at the same moment, over and over: every
// stream either side opens right after its dial must work, whichever of the
// racing connections it lands on, and once both sides hang up nothing dials
// again behind their backs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "base/testing.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/peer_testing.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/ping/ping.h"
#include "libp2p/transport/tcp/tcp.h"

namespace libp2p::host {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

using core::MA;

// What went wrong in one side's round, empty when nothing did.
asio::awaitable<std::string> DialAndPing(Host& self, AddrInfo peer) {
  auto ctx = base::Context::Background();
  std::string what;
  if (auto err = co_await self.Connect(ctx, peer)) {
    what = fmt::format("connect: {}", err.Message());
    co_return what;
  }
  std::vector<std::string> protos(1, std::string(protocol::ping::kProtocolId));
  auto s = co_await self.NewStream(ctx, peer.ID, protos);
  if (!s) {
    what = fmt::format("stream: {}", s.error().Message());
    co_return what;
  }
  // A few round trips, so a connection closed just after the stream opened
  // is noticed.
  for (int i = 0; i < 3 && what.empty(); ++i) {
    auto rtt = co_await protocol::ping::Ping(**s);
    if (!rtt) what = fmt::format("ping: {}", rtt.error().Message());
  }
  (void)co_await (*s)->Close();
  co_return what;
}

std::string Describe(Host& h, const PeerId& p) {
  std::string out;
  for (const auto& c : h.ConnsToPeer(p))
    out += fmt::format(" [{} {} -> {}]", c->Dir() == Direction::kInbound ? "in" : "out",
                       c->LocalMultiaddr().ToString(), c->RemoteMultiaddr().ToString());
  return out;
}

struct RaceCase {
  const char* name;
  std::vector<std::string> listen;
  int rounds;
};

class DialRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(DialRaceTest, StreamsOpenedDuringASimultaneousDialAreNeverReset) {
  base::Runtime rt{4};
  auto make = [&] {
    Options o;
    for (const auto& l : GetParam().listen) o.listenAddrs.push_back(MA(l));
    // A failed round is counted; it must not hold up the next ones.
    o.dialBackoff = std::chrono::milliseconds(1);
    return std::move(Host::New(rt.Executor(), std::move(o)).value());
  };
  auto a = make(), b = make();
  const AddrInfo toA{a->ID(), a->Addrs()}, toB{b->ID(), b->Addrs()};

  std::map<std::string, int> failures;
  int failed = 0;
  for (int round = 0; round < GetParam().rounds; ++round) {
    auto [ra, rb] =
        base::testing::RunOn(rt, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
          auto ex = co_await asio::this_coro::executor;
          // Each side dials and pings on a coroutine of its own, at once.
          auto fa = asio::co_spawn(ex, DialAndPing(*a, toB), asio::use_awaitable);
          auto fb = asio::co_spawn(ex, DialAndPing(*b, toA), asio::use_awaitable);
          auto results = co_await (std::move(fa) && std::move(fb));
          co_await a->ClosePeer(b->ID());
          co_await b->ClosePeer(a->ID());
          co_return std::pair{std::get<0>(results), std::get<1>(results)};
        });
    for (const auto& r : {ra, rb})
      if (!r.empty()) ++failures[r];
    failed += !ra.empty() || !rb.empty();
    // Both hung up: no connection is left, and none comes back.
    auto none = [&] { return a->ConnsToPeer(b->ID()).empty() && b->ConnsToPeer(a->ID()).empty(); };
    ASSERT_TRUE(base::testing::Eventually(none))
        << "round " << round << ": a has" << Describe(*a, b->ID()) << ", b has"
        << Describe(*b, a->ID());
  }
  std::string why;
  for (const auto& [what, n] : failures) why += fmt::format("\n  {} x {}", n, what);
  EXPECT_EQ(failed, 0) << "of " << GetParam().rounds << " rounds:" << why;

  base::testing::RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await a->Close();
    co_await b->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, DialRaceTest,
                         ::testing::Values(RaceCase{"Tcp", {"/ip4/127.0.0.1/tcp/0"}, 1000},
                                           RaceCase{"Quic", {"/ip4/127.0.0.1/udp/0/quic-v1"}, 300},
                                           RaceCase{"TcpAndQuic",
                                                    {"/ip4/127.0.0.1/tcp/0",
                                                     "/ip4/127.0.0.1/udp/0/quic-v1"},
                                                    300}),
                         [](const auto& info) { return std::string(info.param.name); });

// TCP whose dials to one address connect at once but are reported only
// once released.
class HeldTcp final : public transport::Transport {
 public:
  HeldTcp(const TransportEnv& env, Multiaddr held, std::shared_ptr<core::AsyncSignal> release)
      : tcp_(env.ex, env.upgrader), held_(std::move(held)), release_(std::move(release)) {}
  bool CanDial(const Multiaddr& a) const override { return tcp_.CanDial(a); }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) override {
    auto c = co_await tcp_.Dial(ctx, addr, expected);
    if (addr == held_) co_await release_->Wait();
    co_return c;
  }
  base::Result<std::unique_ptr<transport::Listener>> Listen(const Multiaddr& a) override {
    return tcp_.Listen(a);
  }
  std::vector<uint32_t> Protocols() const override { return tcp_.Protocols(); }

 private:
  transport::tcp::Transport tcp_;
  Multiaddr held_;
  std::shared_ptr<core::AsyncSignal> release_;
};

// A dial that gets through on two addresses keeps both connections: the
// peer may already be using the one we learn of last.
TEST(DialRace, TheConnectionOfASlowerDialStaysForThePeerThatTookIt) {
  base::Runtime rt{2};
  Options ob;
  ob.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0"), MA("/ip4/127.0.0.2/tcp/0")};
  auto b = std::move(Host::New(rt.Executor(), std::move(ob)).value());
  const auto bAddrs = b->Addrs();
  ASSERT_EQ(bAddrs.size(), 2u);
  // The first address ranked is dialed first; its connection reaches b at
  // once, but a learns of it only after the second address's dial won.
  auto release = std::make_shared<core::AsyncSignal>(rt.Executor());
  Options oa;
  oa.transports = {[&](const TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    return std::make_unique<HeldTcp>(env, bAddrs[0], release);
  }};
  auto a = std::move(Host::New(rt.Executor(), std::move(oa)).value());

  base::testing::RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    const AddrInfo toB{b->ID(), bAddrs};
    EXPECT_FALSE(co_await a->Connect(ctx, toB));
    auto won = a->ConnsToPeer(b->ID());
    EXPECT_EQ(won.size(), 1u);
    if (won.size() != 1) co_return;
    EXPECT_EQ(won[0]->RemoteMultiaddr().ToString(), bAddrs[1].ToString());
    // b streams to a on the connection it has had the longest: the held one,
    // which a serves once it learns of it.
    std::vector<std::string> protos(1, std::string(protocol::ping::kProtocolId));
    auto ex = co_await asio::this_coro::executor;
    auto open = [&]() -> asio::awaitable<std::unique_ptr<Stream>> {
      auto s = co_await b->NewStream(ctx, a->ID(), protos);
      EXPECT_TRUE(s) << s.error().Message();
      co_return s ? std::move(*s) : nullptr;
    };
    auto opening = asio::co_spawn(ex, open(), asio::use_awaitable);
    release->Notify();
    auto s = co_await std::move(opening);
    if (!s) co_return;
    EXPECT_EQ(s->GetConn().LocalMultiaddr().ToString(), bAddrs[0].ToString());
    // It keeps working for a while.
    asio::steady_timer t(ex);
    for (int i = 0; i < 50; ++i) {
      auto rtt = co_await protocol::ping::Ping(*s);
      EXPECT_TRUE(rtt) << "ping " << i << ": " << rtt.error().Message();
      if (!rtt) break;
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 2u);
    (void)co_await s->Close();
  });
  base::testing::RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await a->Close();
    co_await b->Close();
  });
}

}  // namespace
}  // namespace libp2p::host
