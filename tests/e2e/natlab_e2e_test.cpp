// The NAT lab's routers behave as their names say: seen from two STUN
// servers on the public segment, a socket behind the endpoint-independent
// router keeps one external port, one behind the symmetric router gets a
// new port per destination; neither lets an unsolicited packet in.
// Root only; skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <set>

#include "base/runtime.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/autonat/autonat.h"
#include "libp2p/protocol/circuitv2/client.h"
#include "nexmesh2/daemon/daemon.h"
#include "nexmesh2/daemon/daemon_impl.h"
#include "nexmesh2/device/netns_testing.h"
#include "pkg/network/stun.h"
#include "tests/e2e/natlab.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
namespace stun = pkg::network::stun;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// One binding request from fd to server; the mapped address it reports.
std::optional<stun::Host> Mapped(int fd, const std::string& server) {
  stun::Message req;
  req.type = stun::kBindingRequest;
  for (size_t i = 0; i < req.txid.size(); i++) req.txid[i] = static_cast<uint8_t>(rand());
  auto bytes = stun::Encode(req);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(3478);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  for (int attempt = 0; attempt < 5; attempt++) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) != 1) continue;
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    auto m = stun::Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (!m.ok() || m->txid != req.txid) continue;
    if (auto x = m->XorAddress(stun::kXorMappedAddress)) return x;
    return m->Address(stun::kMappedAddress);
  }
  return std::nullopt;
}

class NatLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    auto l = NatLab::New();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    lab = std::move(*l);
    for (auto ips : {std::vector<std::string>{"198.51.100.1", "198.51.100.2"},
                     std::vector<std::string>{"203.0.113.1", "203.0.113.2"}}) {
      auto h = lab->AddPublicHost(ips);
      ASSERT_TRUE(h.ok()) << h.error().Message();
      auto p = lab->Spawn(**h, {DEVSTUN_PATH, "--primary", ips[0], "--alternate", ips[1], "--port",
                                "3478", "--alt-port", "3479"});
      ASSERT_TRUE(p.ok()) << p.error().Message();
      ASSERT_TRUE((*p)->WaitLine("listening on", 5s).ok());
      servers.push_back(*h);
    }
  }

  // The external addresses of one socket in site's host as the two STUN
  // servers see it, and whether a packet from the second server's other
  // address (never sent to) got through.
  void Probe(const Site& site, std::vector<stun::Host>* seen, bool* unsolicitedIn) {
    site.host->Run([&] {
      Fd s;
      s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      for (const char* server : {"198.51.100.1", "203.0.113.1"}) {
        auto m = Mapped(s.fd, server);
        if (m) seen->push_back(*m);
      }
      if (seen->empty()) return;
      // Send from a host we never talked to, at the mapping seen last.
      stun::Host target = seen->back();
      servers[1]->Run([&] {
        Fd o;
        o.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "203.0.113.2", &from.sin_addr);
        bind(o.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(target.port);
        inet_pton(AF_INET, target.ip.c_str(), &to.sin_addr);
        sendto(o.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      });
      pollfd p{s.fd, POLLIN, 0};
      *unsolicitedIn = poll(&p, 1, 300) == 1;
    });
  }

  std::unique_ptr<NatLab> lab;
  std::vector<Netns*> servers;
};

TEST_F(NatLabTest, EndpointIndependentRouterKeepsOnePortSymmetricDoesNot) {
  struct Case {
    NatType type;
    const char* wan;
    bool samePort;
  } cases[] = {
      {NatType::kEndpointIndependent, "198.51.100.10", true},
      {NatType::kSymmetric, "203.0.113.20", false},
  };
  for (const auto& c : cases) {
    auto site = lab->AddSite(c.type, c.wan);
    ASSERT_TRUE(site.ok()) << site.error().Message();
    std::vector<stun::Host> seen;
    bool in = true;
    Probe(*site, &seen, &in);
    ASSERT_EQ(seen.size(), 2u) << c.wan;
    EXPECT_EQ(seen[0].ip, c.wan);
    EXPECT_EQ(seen[1].ip, c.wan);
    EXPECT_EQ(seen[0].port == seen[1].port, c.samePort)
        << c.wan << ": " << seen[0].port << " / " << seen[1].port;
    EXPECT_FALSE(in) << c.wan << " let an unsolicited packet in";
  }
}

TEST_F(NatLabTest, SitesReachThePublicSegmentButNotEachOther) {
  auto a = lab->AddSite(NatType::kEndpointIndependent, "198.51.100.10");
  auto b = lab->AddSite(NatType::kSymmetric, "203.0.113.20");
  ASSERT_TRUE(a.ok() && b.ok());
  int rc = -1;
  a->host->Sh({"ping", "-c", "1", "-W", "2", "203.0.113.20"}, &rc);
  EXPECT_EQ(rc, 0) << "site A cannot reach site B's router";
  b->host->Sh({"ping", "-c", "1", "-W", "2", "198.51.100.1"}, &rc);
  EXPECT_EQ(rc, 0) << "site B cannot reach a public host";
  a->host->Sh({"ping", "-c", "1", "-W", "1", b->hostIP}, &rc);
  EXPECT_NE(rc, 0) << "a private address behind another router answered";
}

// Traffic between the two public ranges is routed by the bridge, so a
// port joining it (every site and public host plugs one) must not cut it.
TEST_F(NatLabTest, TrafficBetweenTheRangesSurvivesAPortJoiningTheBridge) {
  // Each host pings across, so both have the bridge's address cached.
  auto pingAcross = [&](const char* when) {
    for (auto [from, to] : {std::pair{0, "203.0.113.1"}, std::pair{1, "198.51.100.1"}}) {
      int rc = -1;
      servers[from]->Sh({"ping", "-c", "1", "-W", "2", to}, &rc);
      EXPECT_EQ(rc, 0) << "no way from " << (from == 0 ? "198.51.100.1" : "203.0.113.1") << " to "
                       << to << " " << when;
    }
  };
  pingAcross("at the start");
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "low0", "address", "00:00:00:00:00:01", "type", "veth", "peer",
            "name", "low1"},
           {"ip", "link", "set", "low0", "master", "br0"},
           {"ip", "link", "set", "low0", "up"},
       }) {
    auto err = lab->Internet().Must(cmd);
    ASSERT_TRUE(err.ok()) << err.Message();
  }
  pingAcross("after a port joined");
}

// Our nodes behind either router reserve a slot on the lab's relay, which
// sees them at their routers' external addresses and grants no limits.
TEST_F(NatLabTest, NodesBehindBothRoutersReserveOnTheRelayWithoutLimits) {
  libp2p::core::testing::ScopedLabRangesPublic labRanges;
  auto relayHost = lab->AddPublicHost({"198.51.100.100"});
  ASSERT_TRUE(relayHost.ok()) << relayHost.error().Message();
  auto relay = NatLab::StartRelay(**relayHost, "198.51.100.100");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  libp2p::core::AddrInfo relayInfo{
      *libp2p::core::PeerId::Decode((*relay)->PeerId()),
      {*libp2p::core::Multiaddr::FromString("/ip4/198.51.100.100/tcp/4001")}};

  struct Ours {
    std::string wan;
    std::unique_ptr<base::Runtime> rt;
    std::unique_ptr<libp2p::host::Host> h;
  };
  std::vector<Ours> ours;
  for (auto [type, wan] : {std::pair{NatType::kEndpointIndependent, "198.51.100.10"},
                           std::pair{NatType::kSymmetric, "203.0.113.20"}}) {
    auto site = lab->AddSite(type, wan);
    ASSERT_TRUE(site.ok()) << site.error().Message();
    // Runtime threads made in the site's namespace: every socket of the
    // host lives there.
    Ours o = site->host->Run([&] {
      Ours o{wan, std::make_unique<base::Runtime>(2), nullptr};
      libp2p::host::Options opts;
      opts.listenAddrs = {*libp2p::core::Multiaddr::FromString("/ip4/0.0.0.0/tcp/0")};
      auto h = libp2p::host::Host::New(o.rt->Executor(), std::move(opts));
      if (h.ok()) o.h = std::move(*h);
      return o;
    });
    ASSERT_TRUE(o.h);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
    auto wrap = [](libp2p::host::Host& hh, base::Context c, libp2p::core::AddrInfo r)
        -> boost::asio::awaitable<
            std::optional<base::Result<libp2p::protocol::circuitv2::Reservation>>> {
      co_return co_await libp2p::protocol::circuitv2::Reserve(c, hh, r);
    };
    auto res = *boost::asio::co_spawn(o.rt->Executor(), wrap(*o.h, ctx, relayInfo),
                                      boost::asio::use_future)
                    .get();
    EXPECT_TRUE(res.ok()) << wan << ": " << res.error().Message();
    if (res.ok()) {
      EXPECT_FALSE(res->limit && res->limit->Limited()) << wan;
    }
    ours.push_back(std::move(o));
  }
  auto r = (*relay)->Call("relay.reservations");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  std::set<std::string> holders;
  for (const auto& res : r["reservations"]) holders.insert(res.value("peer", ""));
  for (const auto& o : ours) EXPECT_TRUE(holders.count(o.h->ID().ToString())) << o.wan;
  // The relay sees each node at its router, never at its private address.
  std::string dump = (*relay)->Call("connections").dump();
  for (const auto& o : ours)
    EXPECT_NE(dump.find("/ip4/" + o.wan + "/tcp/"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("/ip4/10.0."), std::string::npos) << dump;
  for (auto& o : ours)
    boost::asio::co_spawn(o.rt->Executor(), o.h->Close(), boost::asio::use_future).get();
}

// Our daemon's AutoNAT client sets its DHT's automatic mode: a daemon on
// the public segment, which AutoNAT servers there dial back, turns DHT
// server; one behind NAT has no public address to offer and stays a client.
// The servers stand in the lab's two public networks: one network's word
// alone moves nothing.
TEST_F(NatLabTest, DaemonOnThePublicSegmentTurnsDhtServerOneBehindNatStaysClient) {
  if (auto why = nexmesh2::device::testing::WhyNoTUN(); !why.empty()) GTEST_SKIP() << why;
  libp2p::core::testing::ScopedLabRangesPublic labRanges;
  namespace autonat = libp2p::protocol::autonat;

  // The AutoNAT servers: plain hosts of ours on the public segment.
  struct AutoNATServer {
    std::unique_ptr<base::Runtime> rt;
    std::unique_ptr<libp2p::host::Host> host;
    std::unique_ptr<autonat::Server> service;
  };
  std::vector<AutoNATServer> servers(2);
  std::vector<std::string> serverAddrs;
  const char* serverIps[] = {"198.51.100.50", "203.0.113.51"};
  for (size_t i = 0; i < servers.size(); ++i) {
    auto serverNs = lab->AddPublicHost({serverIps[i]});
    ASSERT_TRUE(serverNs.ok()) << serverNs.error().Message();
    // Runtime threads made in the namespace: the server's dials back leave
    // from there.
    auto& sv = servers[i];
    (*serverNs)->Run([&] {
      sv.rt = std::make_unique<base::Runtime>(2);
      libp2p::host::Options o;
      o.listenAddrs = {
          *libp2p::core::Multiaddr::FromString(std::string("/ip4/") + serverIps[i] + "/tcp/4100")};
      auto h = libp2p::host::Host::New(sv.rt->Executor(), std::move(o));
      if (!h.ok()) return;
      sv.host = std::move(*h);
      sv.service = std::make_unique<autonat::Server>(*sv.host);
    });
    ASSERT_TRUE(sv.host);
    serverAddrs.push_back(std::string("/ip4/") + serverIps[i] + "/tcp/4100/p2p/" +
                          sv.host->ID().ToString());
  }

  auto publicNs = lab->AddPublicHost({"203.0.113.50"});
  auto site = lab->AddSite(NatType::kEndpointIndependent, "198.51.100.60");
  ASSERT_TRUE(publicNs.ok() && site.ok());
  auto daemonIn = [&](Netns& ns, const std::string& local) {
    auto cfg = std::make_shared<nexmesh2::config::Config>();
    cfg->PrivateKey = *nexmesh2::config::NewPrivateKey();
    cfg->TUNName = "vzt0";
    cfg->MTU = 1420;
    cfg->LocalAddr = *nexmesh2::protocol::Prefix::Parse(local);
    cfg->ListenAddrs = {"/ip4/0.0.0.0/tcp/0"};
    cfg->Bootstraps = serverAddrs;
    cfg->ProviderServers = {"http://127.0.0.1:1"};
    cfg->EnableMdns = false;
    cfg->EnableNATMap = false;
    return ns.Run([&]() -> std::unique_ptr<nexmesh2::core::Daemon> {
      auto d = nexmesh2::daemon::New(cfg);
      if (!d.ok()) {
        ADD_FAILURE() << d.error().Message();
        return nullptr;
      }
      (void)(*d)->Start();  // connects to a server, its bootstraps
      return std::move(*d);
    });
  };
  auto pub = daemonIn(**publicNs, "10.77.0.1/24");
  auto behind = daemonIn(*site->host, "10.77.0.2/24");
  ASSERT_TRUE(pub && behind);
  auto* p = static_cast<nexmesh2::daemon::Daemon*>(pub.get());
  auto* b = static_cast<nexmesh2::daemon::Daemon*>(behind.get());
  EXPECT_FALSE(p->DHT()->IsServer()) << "nothing known yet: a client";
  // The first probe comes after the client's boot delay (15 s), the second
  // one confirmation interval (15 s) later.
  auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until && !p->DHT()->IsServer())
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p->Reachability(), autonat::Reachability::kPublic);
  EXPECT_TRUE(p->DHT()->IsServer());
  auto serves = [](nexmesh2::daemon::Daemon* d) {
    auto list = d->Host()->Protocols();
    return std::find(list.begin(), list.end(), std::string(libp2p::kad::kProtocolId)) != list.end();
  };
  EXPECT_TRUE(serves(p)) << "a DHT server answers the protocol";
  EXPECT_NE(b->Reachability(), autonat::Reachability::kPublic);
  EXPECT_FALSE(b->DHT()->IsServer());
  EXPECT_FALSE(serves(b));
  (void)pub->Close();
  (void)behind->Close();
  for (auto& sv : servers) {
    boost::asio::co_spawn(sv.rt->Executor(), sv.service->Close(), boost::asio::use_future).get();
    boost::asio::co_spawn(sv.rt->Executor(), sv.host->Close(), boost::asio::use_future).get();
  }
}

}  // namespace
}  // namespace tests::e2e
