// Our circuit relay v2 client and relay finder against js-libp2p's relay
// server: reservations made, their limits read, and renewed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/runtime.h"
#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/host/autorelay/host_view.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/circuitv2/client.h"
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

class RelayInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Options o;
    o.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    auto h = host::Host::New(rt.Executor(), std::move(o));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ours = std::move(*h);
  }
  void TearDown() override {
    auto fut = asio::co_spawn(rt.Executor(), ours->Close(), asio::use_future);
    fut.wait();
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
  std::unique_ptr<host::Host> ours;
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

}  // namespace
}  // namespace libp2p
