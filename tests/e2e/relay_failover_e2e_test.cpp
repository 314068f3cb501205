// Two relays on the lab's public segment and two of our nodes behind
// symmetric NATs, which reach each other only through a relay. The
// listening node's relay finder holds reservations on both relays; a stream
// carries echoes through the first one; the first relay is killed. The
// listener must stop advertising the dead relay, keep the other
// reservation, and the dialer, given the listener's addresses as they are
// now, must carry the echoes again through the second relay within a
// bounded time (printed). Root only; skipped otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/host/autorelay/host_view.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/circuitv2/transport.h"
#include "tests/e2e/natlab.h"

namespace tests::e2e {
namespace {

namespace asio = boost::asio;
namespace circuitv2 = libp2p::protocol::circuitv2;
using libp2p::core::AddrInfo;
using libp2p::core::Multiaddr;
using libp2p::core::PeerId;
using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/failover-test/echo/1.0.0";

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

asio::awaitable<void> ServeEcho(std::unique_ptr<libp2p::host::Stream> s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n.ok()) break;
    if (co_await s->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)co_await s->Close();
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

Node MakeNode(const Site& site, bool listenCircuits) {
  return site.host->Run([&] {
    Node n{std::make_unique<base::Runtime>(2), nullptr};
    libp2p::host::Options o;
    o.listenAddrs = {*Multiaddr::FromString("/ip4/0.0.0.0/tcp/0")};
    if (listenCircuits) o.listenAddrs.push_back(circuitv2::CircuitAddr());
    o.transports = libp2p::host::DefaultTransports();
    o.transports.push_back(circuitv2::RelayTransport());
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

TEST(RelayFailoverTest, TrafficResumesThroughTheSecondRelayWhenTheFirstIsKilled) {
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
  Node a = MakeNode(*siteA, false);
  Node b = MakeNode(*siteB, true);
  ASSERT_TRUE(a.h && b.h);
  b.h->SetStreamHandler(std::string(kEcho), ServeEcho);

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

  const auto killed = std::chrono::steady_clock::now();
  relays[0]->Kill();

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
      "relay fail-over: b re-advertised after %lld ms, echoes resumed %lld ms after the kill\n",
      static_cast<long long>(std::chrono::duration_cast<ms>(readvertised - killed).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(resumed - killed).count()));
  EXPECT_LT(resumed - killed, 20s);

  EXPECT_FALSE((*ar)->Close());
  ar->reset();
  view.reset();
  a.Do(a.h->Close());
  b.Do(b.h->Close());
  for (auto& r : relays) r->Stop();
}

}  // namespace
}  // namespace tests::e2e
