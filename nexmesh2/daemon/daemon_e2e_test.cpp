// Two daemons with real TUN devices, each in a network namespace of its own
// joined by a veth pair, with the development provider service: ICMP echo
// and a TCP stream cross the overlay. Root only; skipped otherwise. Nothing
// leaves the two namespaces: they have no route out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <future>

#include "nexmesh2/daemon/daemon.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "nexmesh2/device/netns_testing.h"
#include "nexmesh2/device/tcp_echo_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

using device::testing::RunCommand;
using testing::P;

// A thread living in a fresh network namespace; Run executes work there, so
// every socket, device and thread it makes belongs to that namespace.
class Namespace {
 public:
  Namespace() {
    std::promise<void> ready;
    thread_ = std::thread([&] {
      auto ns = device::testing::ScopedNetns::Enter();
      tid_ = static_cast<int>(syscall(SYS_gettid));
      ok_ = ns != nullptr;
      ready.set_value();
      std::unique_lock lk(mu_);
      while (true) {
        cv_.wait(lk, [&] { return stop_ || !work_.empty(); });
        if (work_.empty()) break;
        auto w = std::move(work_.front());
        work_.pop_front();
        lk.unlock();
        w();
        lk.lock();
      }
    });
    ready.get_future().wait();
  }
  ~Namespace() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      work_.emplace_back([&task] { task(); });
    }
    cv_.notify_all();
    return fut.get();
  }
  std::string Sh(std::vector<std::string> argv, int* rc = nullptr) {
    return Run([&] { return RunCommand(argv, rc); });
  }
  int Tid() const { return tid_; }
  bool Ok() const { return ok_; }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  int tid_ = 0;
  bool ok_ = false;
};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// One ICMP (or ICMPv6) echo through a raw socket made in ns; true when the
// reply came back within the limit.
bool Echo(Namespace& ns, const std::string& dst) {
  return ns.Run([&] {
    bool v6 = dst.find(':') != std::string::npos;
    int fd =
        socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0) return false;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t req[64] = {0};
    req[0] = v6 ? int(ICMP6_ECHO_REQUEST) : int(ICMP_ECHO);
    req[4] = 0x12;
    req[5] = 0x34;
    req[7] = 1;
    for (int i = 8; i < 64; ++i) req[i] = static_cast<uint8_t>(i);
    if (!v6) {
      uint16_t c = Checksum(req, sizeof(req));
      req[2] = c >> 8;
      req[3] = c & 0xff;
    }
    sockaddr_storage sa{};
    socklen_t len;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, dst.c_str(), &s6->sin6_addr);
      len = sizeof(*s6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      inet_pton(AF_INET, dst.c_str(), &s4->sin_addr);
      len = sizeof(*s4);
    }
    bool got = false;
    // The first echo may wait for the peer's connect; try a few times.
    for (int attempt = 0; attempt < 15 && !got; ++attempt) {
      sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&sa), len);
      uint8_t buf[1500];
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!got && std::chrono::steady_clock::now() < end) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        const uint8_t* icmp = v6 ? buf : buf + (buf[0] & 0x0f) * 4;
        size_t ilen = v6 ? n : n - (buf[0] & 0x0f) * 4;
        got = ilen >= 8 && icmp[0] == (v6 ? int(ICMP6_ECHO_REPLY) : int(ICMP_ECHOREPLY)) &&
              icmp[4] == 0x12 && icmp[5] == 0x34;
      }
    }
    close(fd);
    return got;
  });
}

using nexmesh2::device::testing::TcpRoundTrip;

class OverlayE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (auto why = device::testing::WhyNoTUN(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(a.Ok() && b.Ok());
    int rc = 0;
    a.Sh({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
          std::to_string(b.Tid())},
         &rc);
    ASSERT_EQ(rc, 0);
    for (auto [ns, dev, ip] :
         {std::tuple{&a, "va", "10.99.0.1/24"}, std::tuple{&b, "vb", "10.99.0.2/24"}}) {
      ns->Sh({"ip", "addr", "add", ip, "dev", dev}, &rc);
      ASSERT_EQ(rc, 0);
      ns->Sh({"ip", "link", "set", dev, "up"});
      ns->Sh({"ip", "link", "set", "lo", "up"});
    }
    auto port = a.Run([&] { return provider.Start("10.99.0.1", 0); });
    ASSERT_TRUE(port.ok());
    url = "http://10.99.0.1:" + std::to_string(*port);
    v6 = GetParam();
    addrA = v6 ? "fd77::1" : "10.77.0.1";
    addrB = v6 ? "fd77::2" : "10.77.0.2";
  }
  void TearDown() override {
    for (auto* n : {&na, &nb}) {
      if (n->d) (void)n->d->Close();
    }
    a.Run([&] { provider.Stop(); });
  }
  std::shared_ptr<config::Config> Config(const testing::Identity& self,
                                         const testing::Identity& other, const std::string& me,
                                         const std::string& peer, const std::string& log) {
    auto cfg = testing::LoopbackConfig(me + (v6 ? "/64" : "/24"), {url}, log, self);
    cfg->TUNName = "vzt0";
    cfg->MTU = 1420;
    cfg->EnableMdns = true;  // multicast stays on the namespaces' own veth
    cfg->ListenAddrs = {v6 ? "/ip4/0.0.0.0/tcp/0" : "/ip4/0.0.0.0/tcp/0"};
    cfg->Peers = {{other.id, {P(peer + (v6 ? "/128" : "/32"))}, {}}};
    return cfg;
  }
  void Up() {
    ia = testing::NewIdentity();
    ib = testing::NewIdentity();
    logA = testing::TempDir() + "/a.log";
    logB = testing::TempDir() + "/b.log";
    auto ca = Config(ia, ib, addrA, addrB, logA), cb = Config(ib, ia, addrB, addrA, logB);
    auto da = a.Run([&] { return New(ca); });
    ASSERT_TRUE(da.ok()) << da.error().Message();
    na.d = std::move(*da);
    auto db = b.Run([&] { return New(cb); });
    ASSERT_TRUE(db.ok()) << db.error().Message();
    nb.d = std::move(*db);
    (void)a.Run([&] { return na.d->Start(); });
    (void)b.Run([&] { return nb.d->Start(); });
    ASSERT_TRUE(testing::Eventually(
        [&] { return !provider.Record(ia.id).empty() && !provider.Record(ib.id).empty(); }));
  }

  Namespace a, b;
  tools::devprovider::Server provider;
  std::string url, addrA, addrB, logA, logB;
  bool v6 = false;
  testing::Identity ia, ib;
  testing::Node na, nb;
};

TEST_P(OverlayE2E, EchoAndTCPCrossTheOverlay) {
  Up();
  EXPECT_TRUE(Echo(a, addrB));
  EXPECT_TRUE(Echo(b, addrA));
  EXPECT_TRUE(TcpRoundTrip(a, b, addrB, 4 << 20));
  EXPECT_EQ(*na.d->PeerState(ib.id), "p2p");
  auto rtt = a.Run([&] { return na.d->Ping(base::Context::Background(), ib.id); });
  EXPECT_FALSE(rtt.err) << rtt.err.Message();
  auto peer = na.impl()->peerByID(ib.id);
  ASSERT_TRUE(peer);
  EXPECT_GE(peer->StreamNum(), 1);
  // Both ends open streams (each while the count it sees is at most five) and
  // both count every stream between them: at most six from each side.
  EXPECT_LE(peer->StreamNum(), 2 * (kTargetStreamNum + 1));
}

// A peer that dialed our overlay address would carry that connection
// inside our own packet streams: neither identify nor the provider record
// names it, while the veth address is there.
TEST_P(OverlayE2E, TheOverlayAddressIsNeverAdvertised) {
  if (v6) GTEST_SKIP() << "the daemons listen on IPv4 only";
  Up();
  ASSERT_TRUE(Echo(a, addrB));
  const std::string own = "/ip4/" + addrA + "/";
  std::string advertised;
  for (const auto& m : a.Run([&] { return na.d->Host()->Addrs(); })) advertised += m.ToString() + " ";
  EXPECT_NE(advertised.find("/ip4/10.99.0.1/"), std::string::npos) << advertised;
  EXPECT_EQ(advertised.find(own), std::string::npos) << advertised;
  EXPECT_EQ(provider.Record(ia.id).find(own), std::string::npos) << provider.Record(ia.id);
  // What b learned of a from identify.
  std::string learned;
  for (const auto& m : nb.d->Host()->PeerAddrs(*libp2p::core::PeerId::Decode(ia.id)))
    learned += m.ToString() + " ";
  EXPECT_EQ(learned.find(own), std::string::npos) << learned;
}

TEST_P(OverlayE2E, CloseLeavesNothingAndTheSameTUNNameWorksAgain) {
  Up();
  ASSERT_TRUE(Echo(a, addrB));
  (void)na.d->Close();
  EXPECT_EQ(na.impl()->RunningTasks(), 0u);
  int rc = 0;
  a.Sh({"ip", "link", "show", "vzt0"}, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(a.Sh({"ip", v6 ? "-6" : "-4", "route", "show", "dev", "vzt0"}), "");
  // The far side sees the node go.
  EXPECT_TRUE(testing::Eventually([&] { return *nb.d->PeerState(ia.id) == "Not Connected"; }));
  EXPECT_TRUE(testing::Eventually([&] { return nb.impl()->peerByID(ia.id)->StreamNum() == 0; }));

  auto again = a.Run([&] { return New(Config(ia, ib, addrA, addrB, logA)); });
  ASSERT_TRUE(again.ok()) << again.error().Message();
  na.d = std::move(*again);
  (void)a.Run([&] { return na.d->Start(); });
  EXPECT_TRUE(Echo(a, addrB));
}

// The peer's namespace loses its link without a word: keep-alives find out.
TEST_P(OverlayE2E, VanishedPeerIsReportedDisconnectedAndItsStreamsEnd) {
  if (v6) GTEST_SKIP() << "once is enough";
  Up();
  ASSERT_TRUE(Echo(a, addrB));
  ASSERT_EQ(*na.d->PeerState(ib.id), "p2p");
  a.Sh({"ip", "link", "del", "va"});
  EXPECT_TRUE(testing::Eventually([&] { return *na.d->PeerState(ib.id) == "Not Connected"; },
                                  std::chrono::seconds(90)));
  EXPECT_TRUE(testing::Eventually([&] { return na.impl()->peerByID(ib.id)->StreamNum() == 0; },
                                  std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Families, OverlayE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace nexmesh2::daemon
