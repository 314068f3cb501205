// Our nodes through circuit relays in the NAT lab, behind symmetric NATs
// so that they reach each other only through a relay.
//
// Fail-over: two relays on the lab's public segment. The
// listening node's relay finder holds reservations on both relays; a stream
// carries echoes through the first one; the first relay dies, killed (its
// sockets reset) or frozen (silent: only the keep-alive finds it). The
// listener must stop advertising the dead relay, keep the other
// reservation, and the dialer, given the listener's addresses as they are
// now, must carry the echoes again through the second relay within a
// bounded time (printed).
//
// Throughput: one echo stream through one js relay, two of ours against two
// js peers in the same sites (printed, not asserted).
//
// Root only; skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/runtime.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/host/autorelay/host_view.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/circuitv2/client.h"
#include "libp2p/protocol/circuitv2/transport.h"
#include "tests/e2e/natlab.h"
#include "tests/interop/jsnode/echo_testing.h"

namespace tests::e2e {
namespace {

namespace asio = boost::asio;
namespace circuitv2 = libp2p::protocol::circuitv2;
using libp2p::core::AddrInfo;
using libp2p::core::Multiaddr;
using libp2p::core::PeerId;
using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/relay-lab/echo/1.0.0";

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One of our nodes in a site: a host with the relay transport whose
// runtime threads (so every socket) live in the site's namespace.
struct Node {
  std::unique_ptr<base::Runtime> rt;
  std::unique_ptr<libp2p::host::Host> h;

  template <typename A>
  auto Do(A a) {
    return asio::co_spawn(rt->Executor(), std::move(a), asio::use_future).get();
  }
};

// keepAlive: the yamux ping interval, when not the default.
Node MakeNode(const Site& site, bool listenCircuits,
              std::optional<std::chrono::nanoseconds> keepAlive = std::nullopt) {
  return site.host->Run([&] {
    Node n{std::make_unique<base::Runtime>(2), nullptr};
    libp2p::host::Options o;
    o.listenAddrs = {*Multiaddr::FromString("/ip4/0.0.0.0/tcp/0")};
    if (listenCircuits) o.listenAddrs.push_back(circuitv2::CircuitAddr());
    o.transports = libp2p::host::DefaultTransports();
    o.transports.push_back(circuitv2::RelayTransport());
    if (keepAlive) {
      o.yamux.keep_alive_interval = *keepAlive;
      // Room for a loaded machine: a live peer answers well within it.
      o.yamux.connection_write_timeout = 5s;
    }
    auto h = libp2p::host::Host::New(n.rt->Executor(), std::move(o));
    if (h.ok()) n.h = std::move(*h);
    return n;
  });
}

std::vector<Multiaddr> CircuitAddrs(const libp2p::host::Host& h) {
  std::vector<Multiaddr> out;
  for (const auto& a : h.Addrs())
    if (libp2p::core::IsRelayAddr(a)) out.push_back(a);
  return out;
}

bool Through(const std::vector<Multiaddr>& addrs, const PeerId& relay) {
  for (const auto& a : addrs)
    if (a.ToString().find("/p2p/" + relay.ToString() + "/p2p-circuit") != std::string::npos)
      return true;
  return false;
}

// Echo round trips from `from` to `to` on one stream, reopened (dialling
// to's known addresses) whenever it fails; the time of every answered one.
class Traffic {
 public:
  Traffic(Node& from, PeerId to) : from_(from), to_(std::move(to)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Traffic() {
    stop_ = true;
    thread_.join();
  }
  std::optional<std::chrono::steady_clock::time_point> FirstAnswerAfter(
      std::chrono::steady_clock::time_point t) {
    std::lock_guard lk(mu_);
    for (auto a : answered_)
      if (a > t) return a;
    return std::nullopt;
  }
  int Answered() {
    std::lock_guard lk(mu_);
    return static_cast<int>(answered_.size());
  }

 private:
  void loop() {
    std::shared_ptr<libp2p::host::Stream> s;
    uint32_t seq = 0;
    while (!stop_) {
      auto fut = asio::co_spawn(
          from_.rt->Executor(),
          [&]() -> asio::awaitable<bool> {
            if (!s) {
              auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
              std::vector<std::string> protos(1, std::string(kEcho));
              auto st = co_await from_.h->NewStream(ctx, to_, protos);
              if (!st.ok()) co_return false;
              s = std::move(*st);
            }
            std::array<uint8_t, 256> msg{}, back{};
            ++seq;
            std::memcpy(msg.data(), &seq, sizeof seq);
            if (co_await s->Write(msg)) co_return false;
            for (size_t got = 0; got < back.size();) {
              auto n = co_await s->Read(std::span<uint8_t>(back).subspan(got));
              if (!n.ok()) co_return false;
              got += *n;
            }
            co_return back == msg;
          },
          asio::use_future);
      // A relay that died silently may never answer: the round trip is
      // cut off by resetting its stream.
      if (fut.wait_for(3s) != std::future_status::ready && s) s->Reset();
      bool ok = fut.get();
      if (ok) {
        std::lock_guard lk(mu_);
        answered_.push_back(std::chrono::steady_clock::now());
      } else if (s) {
        s->Reset();
        s.reset();
      }
      std::this_thread::sleep_for(ok ? 20ms : 100ms);
    }
    if (s) s->Reset();
  }

  Node& from_;
  PeerId to_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> answered_;
  std::thread thread_;
};

enum class Death { kKilled, kFrozen };

void FailOver(Death death) {
  if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  libp2p::core::testing::ScopedLabRangesPublic labRanges;
  auto lab = NatLab::New();
  ASSERT_TRUE(lab.ok()) << lab.error().Message();

  std::vector<std::unique_ptr<interop::JsNode>> relays;
  std::vector<AddrInfo> relayInfos;
  for (const char* ip : {"198.51.100.100", "203.0.113.100"}) {
    auto ns = (*lab)->AddPublicHost({ip});
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    auto r = NatLab::StartRelay(**ns, ip);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    relayInfos.push_back({*PeerId::Decode((*r)->PeerId()),
                          {*Multiaddr::FromString("/ip4/" + std::string(ip) + "/tcp/4001")}});
    relays.push_back(std::move(*r));
  }

  // Symmetric NATs on both sides: no direct path, however either tries.
  auto siteA = (*lab)->AddSite(NatType::kSymmetric, "198.51.100.10");
  auto siteB = (*lab)->AddSite(NatType::kSymmetric, "203.0.113.20");
  ASSERT_TRUE(siteA.ok() && siteB.ok());
  // A short keep-alive, so that a silent relay is found dead in seconds.
  Node a = MakeNode(*siteA, false, 2s);
  Node b = MakeNode(*siteB, true, 2s);
  ASSERT_TRUE(a.h && b.h);
  b.h->SetStreamHandler(std::string(kEcho), interop::ServeEcho);

  auto view = libp2p::host::autorelay::NewHostView(*b.h);
  auto ar = libp2p::host::autorelay::NewAutoRelay(
      *view,
      {libp2p::host::autorelay::WithPeerSource(
           libp2p::host::autorelay::StaticRelays([relayInfos] { return relayInfos; })),
       libp2p::host::autorelay::WithBootDelay(0s), libp2p::host::autorelay::WithMinCandidates(2)});
  ASSERT_TRUE(ar.ok()) << ar.error().Message();
  (*ar)->Start();
  const PeerId r1 = relayInfos[0].ID, r2 = relayInfos[1].ID;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto addrs = CircuitAddrs(*b.h);
        return Through(addrs, r1) && Through(addrs, r2);
      },
      20s))
      << "b holds " << (*ar)->Finder().NumRelays() << " reservations";

  // a knows b only at its circuit through the first relay (b's own
  // addresses are private ones behind another router).
  std::vector<Multiaddr> viaR1;
  for (const auto& m : CircuitAddrs(*b.h))
    if (Through({m}, r1)) viaR1.push_back(m);
  a.h->AddAddrs(b.h->ID(), viaR1, 1h);
  auto traffic = std::make_unique<Traffic>(a, b.h->ID());
  ASSERT_TRUE(WaitFor([&] { return traffic->Answered() >= 10; }, 15s)) << "no echo through r1";
  auto conns = a.h->ConnsToPeer(b.h->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(Through({conns[0]->RemoteMultiaddr()}, r1)) << conns[0]->RemoteMultiaddr().ToString();

  const auto died = std::chrono::steady_clock::now();
  if (death == Death::kKilled) {
    relays[0]->Kill();
  } else {
    relays[0]->Freeze();
  }

  // b drops the dead relay from what it advertises and keeps the other.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto addrs = CircuitAddrs(*b.h);
        return !Through(addrs, r1) && Through(addrs, r2);
      },
      20s))
      << "b still advertises the dead relay or lost the live one";
  const auto readvertised = std::chrono::steady_clock::now();
  EXPECT_EQ((*ar)->Finder().Relays(), std::vector<PeerId>{r2});

  // a learns b's addresses as they are now, as discovery would hand them.
  a.h->AddAddrs(b.h->ID(), CircuitAddrs(*b.h), 1h);
  ASSERT_TRUE(WaitFor([&] { return traffic->FirstAnswerAfter(readvertised).has_value(); }, 20s))
      << "no echo after the first relay died";
  const auto resumed = *traffic->FirstAnswerAfter(readvertised);
  traffic.reset();

  conns = a.h->ConnsToPeer(b.h->ID());
  ASSERT_FALSE(conns.empty());
  for (const auto& c : conns) {
    EXPECT_TRUE(Through({c->RemoteMultiaddr()}, r2)) << c->RemoteMultiaddr().ToString();
    EXPECT_FALSE(c->Limited());
  }
  using ms = std::chrono::milliseconds;
  std::printf(
      "relay fail-over (%s): b re-advertised after %lld ms, echoes resumed %lld ms after the "
      "death\n",
      death == Death::kKilled ? "killed" : "frozen",
      static_cast<long long>(std::chrono::duration_cast<ms>(readvertised - died).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(resumed - died).count()));
  EXPECT_LT(resumed - died, 20s);

  EXPECT_FALSE((*ar)->Close());
  ar->reset();
  view.reset();
  a.Do(a.h->Close());
  b.Do(b.h->Close());
  for (auto& r : relays) r->Stop();
}

TEST(RelayLabTest, TrafficResumesThroughTheSecondRelayWhenTheFirstIsKilled) {
  FailOver(Death::kKilled);
}

TEST(RelayLabTest, TrafficResumesThroughTheSecondRelayWhenTheFirstFreezes) {
  FailOver(Death::kFrozen);
}

TEST(RelayLabTest, ThroughputThroughOneRelayOursVsJs) {
  if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  libp2p::core::testing::ScopedLabRangesPublic labRanges;
  auto lab = NatLab::New();
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto relayNs = (*lab)->AddPublicHost({"198.51.100.100"});
  ASSERT_TRUE(relayNs.ok()) << relayNs.error().Message();
  auto relay = NatLab::StartRelay(**relayNs, "198.51.100.100");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  const std::string circuit =
      "/ip4/198.51.100.100/tcp/4001/p2p/" + (*relay)->PeerId() + "/p2p-circuit";
  const AddrInfo relayInfo{*PeerId::Decode((*relay)->PeerId()),
                           {*Multiaddr::FromString("/ip4/198.51.100.100/tcp/4001")}};
  auto siteA = (*lab)->AddSite(NatType::kSymmetric, "198.51.100.10");
  auto siteB = (*lab)->AddSite(NatType::kSymmetric, "203.0.113.20");
  ASSERT_TRUE(siteA.ok() && siteB.ok());
  const int count = 256, window = 8;
  const size_t size = 64 * 1024;

  // Ours: b reserves, a dials b's circuit and runs the echo client.
  Node a = MakeNode(*siteA, false);
  Node b = MakeNode(*siteB, true);
  ASSERT_TRUE(a.h && b.h);
  b.h->SetStreamHandler(std::string(kEcho), interop::ServeEcho);
  auto reserved = b.Do([&]() -> asio::awaitable<base::Error> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto r = co_await circuitv2::Reserve(ctx, *b.h, relayInfo);
    co_return r.ok() ? base::Error() : r.error();
  });
  ASSERT_FALSE(reserved) << reserved.Message();
  const auto target = *Multiaddr::FromString(circuit);
  a.h->AddAddrs(b.h->ID(), {target}, 1h);
  // Result has no empty state; the future carries it in an optional.
  auto echo = [&](int n) {
    return *a.Do([&, n]() -> asio::awaitable<std::optional<base::Result<interop::EchoResult>>> {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
      std::vector<std::string> protos(1, std::string(kEcho));
      auto s = co_await a.h->NewStream(ctx, b.h->ID(), protos);
      if (!s.ok()) co_return s.error();
      co_return co_await interop::EchoOn(**s, n, size, window);
    });
  };
  (void)echo(16);  // warm-up
  auto mine = echo(count);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine->matched, count) << mine->err.Message();
  ASSERT_TRUE(libp2p::core::IsRelayAddr(a.h->ConnsToPeer(b.h->ID()).at(0)->RemoteMultiaddr()));
  a.Do(a.h->Close());
  b.Do(b.h->Close());

  // js: the same exchange between two js peers in the same sites.
  auto jsIn = [&](const Site& site, nlohmann::json opts) {
    interop::JsNodeOptions o;
    o.prefix = NatLab::InNs(*site.host, {});
    opts["quiet"] = true;
    opts["allowDial"] = {"198.51.100.0/24", "203.0.113.0/24"};
    return interop::JsNode::Start(opts, o);
  };
  auto server = jsIn(*siteB, {{"echo", {kEcho}}, {"echoEvents", false}});
  auto client = jsIn(*siteA, nlohmann::json::object());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto listened = (*server)->Call("listen", {{"addrs", {circuit}}});
  ASSERT_TRUE(listened.value("ok", false)) << listened.dump();
  const std::string jsTarget = circuit + "/p2p/" + (*server)->PeerId();
  (void)(*client)->Call(
      "echo",
      {{"addr", jsTarget}, {"protocol", kEcho}, {"count", 16}, {"size", size}, {"window", window}});
  auto theirs = (*client)->Call("echo",
                                {{"addr", jsTarget},
                                 {"protocol", kEcho},
                                 {"count", count},
                                 {"size", size},
                                 {"window", window},
                                 {"timeout", 120000}},
                                180s);
  ASSERT_TRUE(theirs.value("ok", false)) << theirs.dump();
  ASSERT_EQ(theirs.value("matched", 0), count) << theirs.dump();

  const double ourMbit = mine->MbitPerSecond(size);
  const double jsMbit = theirs["throughput_mbit_s"].get<double>();
  std::printf(
      "NAT lab relay throughput, one stream, %d x %zu B echoed, window %d, one js relay,\n"
      "both sites behind symmetric NATs:\n"
      "  ours -> ours   %8.1f Mbit/s (%.2f s)\n"
      "  js   -> js     %8.1f Mbit/s (%.2f s)\n"
      "  ours / js      %8.2f\n",
      count, size, window, ourMbit, mine->seconds, jsMbit,
      theirs["elapsed_ms"].get<double>() / 1000, jsMbit > 0 ? ourMbit / jsMbit : 0.0);
  (*server)->Stop();
  (*client)->Stop();
  (*relay)->Stop();
}

}  // namespace
}  // namespace tests::e2e
