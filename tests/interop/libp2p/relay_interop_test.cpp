// Our circuit relay v2 client, relay transport and relay finder against
// js-libp2p's relay server: reservations made, their limits read, and
// renewed; circuits both ways between js peers and ours, limited ones
// refused to streams that do not allow them; two of ours through the js
// relay; and the throughput of one stream through it, ours against js.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/runtime.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/host/autorelay/host_view.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/circuitv2/client.h"
#include "libp2p/protocol/circuitv2/transport.h"
#include "tests/interop/jsnode/echo_testing.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p {
namespace {

namespace asio = boost::asio;
using interop::JsNode;
using nlohmann::json;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr std::string_view kEcho = "/relay-test/echo/1.0.0";

core::Multiaddr MA(const std::string& s) { return core::Multiaddr::FromString(s).value(); }

using interop::EchoOn;
using interop::EchoResult;
using interop::ServeEcho;

class RelayInteropTest : public ::testing::Test {
 protected:
  void SetUp() override { ours = MakeHost(); }
  void TearDown() override {
    for (auto* h : {&ours, &other}) {
      if (!*h) continue;
      auto fut = asio::co_spawn(rt.Executor(), (*h)->Close(), asio::use_future);
      fut.wait();
    }
  }
  // A host with the relay transport, listening for circuits, serving echo.
  std::unique_ptr<host::Host> MakeHost() {
    host::Options o;
    o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0"), protocol::circuitv2::CircuitAddr()};
    o.transports = host::DefaultTransports();
    o.transports.push_back(protocol::circuitv2::RelayTransport());
    auto h = host::Host::New(rt.Executor(), std::move(o));
    if (!h.ok()) {
      ADD_FAILURE() << h.error().Message();
      return nullptr;
    }
    (*h)->SetStreamHandler(std::string(kEcho), ServeEcho);
    return std::move(*h);
  }
  template <typename T>
  T Run(asio::awaitable<T> a, std::chrono::seconds limit = 60s) {
    auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto fut = asio::co_spawn(rt.Executor(), wrap(std::move(a)), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return std::move(*fut.get());
  }
  base::Result<protocol::circuitv2::Reservation> ReserveOn(host::Host& h,
                                                           const core::AddrInfo& relay) {
    return Run(protocol::circuitv2::Reserve(base::Context::Background(), h, relay));
  }
  // "<relay addr>/p2p/R/p2p-circuit"
  core::Multiaddr CircuitVia(const core::AddrInfo& relay) {
    return relay.Addrs[0].Encapsulate(MA("/p2p/" + relay.ID.ToString() + "/p2p-circuit"));
  }
  base::Error Dial(host::Host& h, const core::PeerId& to, const core::Multiaddr& addr) {
    return Run(h.Connect(base::Context::Background(), core::AddrInfo{to, {addr}}));
  }
  // An echo over a new stream from h to p.
  base::Result<EchoResult> Echo(host::Host& h, const core::PeerId& p, bool allowLimited,
                                int count = 10, size_t size = 1000, int window = 1) {
    auto go = [](host::Host& h, core::PeerId p, bool allowLimited, int count, size_t size,
                 int window) -> asio::awaitable<base::Result<EchoResult>> {
      std::vector<std::string> protos(1, std::string(kEcho));
      auto s = co_await h.NewStream(base::Context::Background(), p, protos, allowLimited);
      if (!s.ok()) co_return s.error();
      co_return co_await EchoOn(**s, count, size, window);
    };
    return Run(go(h, p, allowLimited, count, size, window), 120s);
  }
  // A js relay on loopback; its reservation holders get the given limits.
  std::unique_ptr<JsNode> StartRelay(json relay) {
    auto js =
        JsNode::Start({{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"relay", relay}, {"quiet", true}});
    if (!js.ok()) {
      ADD_FAILURE() << js.error().Message();
      return nullptr;
    }
    return std::move(*js);
  }
  core::AddrInfo InfoOf(JsNode& js) {
    auto info = js.Call("info");
    auto id = core::PeerId::Decode(info["peerId"].get<std::string>()).value();
    core::AddrInfo ai{id, {}};
    for (const auto& a : info["addrs"]) {
      auto ma = core::Multiaddr::FromString(a.get<std::string>()).value();
      ai.Addrs.push_back(ma.DecapsulateCode(core::kP2p));
    }
    return ai;
  }
  json ReservationsOf(JsNode& js) { return js.Call("relay.reservations")["reservations"]; }
  bool Holds(JsNode& js) {
    for (const auto& r : ReservationsOf(js))
      if (r["peer"] == ours->ID().ToString()) return true;
    return false;
  }

  base::Runtime rt{2};
  std::unique_ptr<host::Host> ours, other;
};

TEST_F(RelayInteropTest, ReserveReadsExpiryAddressesAndLimits) {
  auto js = StartRelay({{"dataLimit", 1 << 20}, {"durationLimit", 600}});
  ASSERT_TRUE(js);
  auto relay = InfoOf(*js);
  auto fut = asio::co_spawn(
      rt.Executor(),
      [&]() -> asio::awaitable<std::optional<base::Result<protocol::circuitv2::Reservation>>> {
        co_return co_await protocol::circuitv2::Reserve(base::Context::Background(), *ours, relay);
      },
      asio::use_future);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto r = *fut.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GT(r->expiration, std::chrono::system_clock::now() + 10min);
  EXPECT_FALSE(r->addrs.empty());
  EXPECT_FALSE(r->voucher.empty());
  ASSERT_TRUE(r->limit);
  EXPECT_EQ(r->limit->data, uint64_t(1) << 20);
  // js keeps durations in milliseconds and puts that count into the
  // field that counts seconds: 600 s arrive as 600000.
  EXPECT_EQ(r->limit->duration, 600000s);
  EXPECT_TRUE(Holds(*js));
}

// The relay finder over our host: reserves on the js relay at once with the
// daemon's settings, and renews when the reservation nears its end (time
// moved on by a virtual clock that starts at the wall clock's now).
TEST_F(RelayInteropTest, RelayFinderReservesAndRenews) {
  auto js = StartRelay({{"unlimited", true}});
  ASSERT_TRUE(js);
  auto relay = InfoOf(*js);

  struct Refreshes : host::autorelay::MetricsTracer {
    std::atomic<int> ok{0}, refreshed{0};
    void ReservationRequestFinished(bool isRefresh, const base::Error& err) override {
      if (err) return;
      (isRefresh ? refreshed : ok)++;
    }
  };
  auto tracer = std::make_shared<Refreshes>();
  base::VirtualClock clock(std::chrono::system_clock::now());
  auto view = host::autorelay::NewHostView(*ours);
  auto ar = host::autorelay::NewAutoRelay(
      *view, {host::autorelay::WithMetricsTracer(tracer), host::autorelay::WithClock(clock),
              host::autorelay::WithPeerSource(host::autorelay::StaticRelays(
                  [relay] { return std::vector<core::AddrInfo>{relay}; })),
              host::autorelay::WithBootDelay(15s), host::autorelay::WithMinCandidates(1)});
  ASSERT_TRUE(ar.ok()) << ar.error().Message();
  (*ar)->Start();
  ASSERT_TRUE(WaitFor([&] { return (*ar)->Finder().NumRelays() == 1; }));
  EXPECT_TRUE(Holds(*js));
  EXPECT_TRUE(ours->IsProtected(relay.ID, "autorelay"));

  // Far enough that the reservation ends within the renewal slack, whatever
  // lifetime the relay grants (js: two hours).
  auto expiry = ReservationsOf(*js)[0]["expiry"].get<int64_t>();
  auto until = std::chrono::system_clock::time_point(std::chrono::milliseconds(expiry)) - 90s;
  ASSERT_TRUE(WaitFor([&] { return clock.ArmedTimers() >= 1; }));
  clock.Set(until);
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(1s);
    return tracer->refreshed.load() >= 1;
  }));
  EXPECT_EQ((*ar)->Finder().NumRelays(), 1u);
  EXPECT_TRUE(Holds(*js));
  EXPECT_FALSE((*ar)->Close());
}

// A js peer dials us at our reservation's circuit address and runs its echo
// client over the circuit.
TEST_F(RelayInteropTest, JsPeerDialsUsThroughTheRelay) {
  auto relayJs = StartRelay({{"unlimited", true}});
  ASSERT_TRUE(relayJs);
  auto relay = InfoOf(*relayJs);
  auto r = ReserveOn(*ours, relay);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->limit && r->limit->Limited());

  auto js = JsNode::Start({{"quiet", true}});
  ASSERT_TRUE(js.ok()) << js.error().Message();
  auto target = CircuitVia(relay).ToString() + "/p2p/" + ours->ID().ToString();
  auto dial = (*js)->Call("dial", {{"addr", target}});
  ASSERT_TRUE(dial["ok"].get<bool>()) << dial.dump();
  EXPECT_FALSE(dial["connection"]["limited"].get<bool>());
  auto echo =
      (*js)->Call("echo", {{"addr", target}, {"protocol", kEcho}, {"count", 20}, {"size", 4096}});
  ASSERT_TRUE(echo["ok"].get<bool>()) << echo.dump();
  EXPECT_EQ(echo["matched"], 20);

  auto jsId = core::PeerId::Decode((*js)->PeerId()).value();
  auto conns = ours->ConnsToPeer(jsId);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(core::IsRelayAddr(conns[0]->RemoteMultiaddr()));
  EXPECT_EQ(conns[0]->Dir(), host::Direction::kInbound);
  EXPECT_FALSE(conns[0]->Limited());
}

// We dial a js peer at its circuit address on a relay that limits circuits:
// the connection is limited, streams that do not allow that are refused,
// ping and streams that allow it work.
TEST_F(RelayInteropTest, WeDialAJsPeerOverALimitedCircuit) {
  auto relayJs = StartRelay({{"dataLimit", 8 << 20}, {"durationLimit", 600}});
  ASSERT_TRUE(relayJs);
  auto relay = InfoOf(*relayJs);
  auto js = JsNode::Start({{"echo", {kEcho}}, {"quiet", true}});
  ASSERT_TRUE(js.ok()) << js.error().Message();
  auto jsId = core::PeerId::Decode((*js)->PeerId()).value();
  auto l = (*js)->Call("listen", {{"addrs", {CircuitVia(relay).ToString()}}});
  ASSERT_TRUE(l["ok"].get<bool>()) << l.dump();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : ReservationsOf(*relayJs))
      if (r["peer"] == (*js)->PeerId()) return true;
    return false;
  }));

  ASSERT_FALSE(Dial(*ours, jsId, CircuitVia(relay)));
  auto conns = ours->ConnsToPeer(jsId);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0]->Limited());
  EXPECT_TRUE(core::IsRelayAddr(conns[0]->RemoteMultiaddr()));
  EXPECT_EQ(ours->ConnectednessTo(jsId), host::Connectedness::kLimited);

  auto refused = Echo(*ours, jsId, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), host::ErrLimitedConn)) << refused.error().Message();
  auto rtt = Run(ours->Ping(base::Context::Background(), jsId));
  EXPECT_TRUE(rtt.ok()) << rtt.error().Message();
  auto echo = Echo(*ours, jsId, true);
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_FALSE(echo->err) << echo->err.Message();
  EXPECT_EQ(echo->matched, 10);
  // Identify ran over the circuit.
  EXPECT_TRUE(WaitFor([&] { return !ours->PeerProtocols(jsId).empty(); }));
  EXPECT_EQ(ours->ConnsToPeer(jsId).size(), 1u);
}

// Two of our nodes reach each other through the js relay and carry a stream.
TEST_F(RelayInteropTest, TwoOfOursThroughTheJsRelay) {
  auto relayJs = StartRelay({{"unlimited", true}});
  ASSERT_TRUE(relayJs);
  auto relay = InfoOf(*relayJs);
  other = MakeHost();
  ASSERT_TRUE(other);
  auto r = ReserveOn(*other, relay);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE(Dial(*ours, other->ID(), CircuitVia(relay)));
  ASSERT_EQ(ours->ConnsToPeer(other->ID()).size(), 1u);
  EXPECT_FALSE(ours->ConnsToPeer(other->ID())[0]->Limited());
  auto echo = Echo(*ours, other->ID(), false, 64, 16 * 1024, 4);
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_FALSE(echo->err) << echo->err.Message();
  EXPECT_EQ(echo->matched, 64);
  // And the other way, on the same circuit.
  echo = Echo(*other, ours->ID(), false);
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->matched, 10);
  EXPECT_EQ(other->ConnsToPeer(ours->ID()).size(), 1u);
}

// One echo stream through the same js relay: two of ours against two js
// peers, same message size, count and window. Prints the figures; speed is
// not asserted.
TEST_F(RelayInteropTest, ThroughputOursVsJs) {
  auto relayJs = StartRelay({{"unlimited", true}});
  ASSERT_TRUE(relayJs);
  auto relay = InfoOf(*relayJs);
  const int count = 256, window = 8;
  const size_t size = 64 * 1024;

  other = MakeHost();
  ASSERT_TRUE(other);
  ASSERT_TRUE(ReserveOn(*other, relay).ok());
  ASSERT_FALSE(Dial(*ours, other->ID(), CircuitVia(relay)));
  (void)Echo(*ours, other->ID(), false, 16, size, window);  // warm-up
  auto mine = Echo(*ours, other->ID(), false, count, size, window);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine->matched, count) << mine->err.Message();

  auto server = JsNode::Start({{"echo", {kEcho}}, {"quiet", true}, {"echoEvents", false}});
  auto client = JsNode::Start({{"quiet", true}});
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_TRUE((*server)->Call("listen", {{"addrs", {CircuitVia(relay).ToString()}}})["ok"]);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : ReservationsOf(*relayJs))
      if (r["peer"] == (*server)->PeerId()) return true;
    return false;
  }));
  auto target = CircuitVia(relay).ToString() + "/p2p/" + (*server)->PeerId();
  json args = {{"addr", target}, {"protocol", kEcho}, {"count", count},
               {"size", size},   {"window", window},  {"timeout", 120000}};
  (void)(*client)->Call(
      "echo",
      {{"addr", target}, {"protocol", kEcho}, {"count", 16}, {"size", size}, {"window", window}});
  auto theirs = (*client)->Call("echo", args, 180s);
  ASSERT_TRUE(theirs["ok"].get<bool>()) << theirs.dump();

  double ourMbit = mine->MbitPerSecond(size);
  double jsMbit = theirs["throughput_mbit_s"].get<double>();
  std::printf(
      "relay throughput, one stream, %d x %zu B echoed, window %d, through one js relay:\n"
      "  ours -> ours   %8.1f Mbit/s (%.2f s)\n"
      "  js   -> js     %8.1f Mbit/s (%.2f s)\n"
      "  ours / js      %8.2f\n",
      count, size, window, ourMbit, mine->seconds, jsMbit,
      theirs["elapsed_ms"].get<double>() / 1000, jsMbit > 0 ? ourMbit / jsMbit : 0.0);
  EXPECT_GT(ourMbit, 0);
}

}  // namespace
}  // namespace libp2p
