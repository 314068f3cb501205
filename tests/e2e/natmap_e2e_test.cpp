// Port mapping against a real router: Debian's miniupnpd (nftables
// backend) on a NAT lab router, speaking UPnP IGD or NAT-PMP to our node
// behind it, and a node on the public segment dialing the mapped port.
// Root only; skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/host/host.h"
#include "libp2p/nat/host_nat.h"
#include "nexmesh2/mlog/subsystem.h"
#include "tests/e2e/fake_igd.h"
#include "tests/e2e/natlab.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using libp2p::core::Multiaddr;
namespace nat = libp2p::nat;
namespace host = libp2p::host;

// The router's external address: AddSite gives it to the site's router, and every external address
// and mapping the tests expect is built from it.
constexpr const char* kRouterWan = "198.51.100.10";

Multiaddr MA(const std::string& s) { return *Multiaddr::FromString(s); }

// The awaitable is wrapped into one yielding std::optional<T>, so the future carries a value type
// with an empty state even when T has none. get() blocks this thread until the coroutine has
// finished on rt's executor, and the optional is unwrapped after that.
template <typename T>
T Await(base::Runtime& rt, boost::asio::awaitable<T> a) {
  auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return *boost::asio::co_spawn(rt.Executor(), wrap(std::move(a)), boost::asio::use_future).get();
}
// Blocks until the coroutine completes; use_future makes get() rethrow any exception the coroutine
// threw.
void AwaitVoid(base::Runtime& rt, boost::asio::awaitable<void> a) {
  boost::asio::co_spawn(rt.Executor(), std::move(a), boost::asio::use_future).get();
}

// A libp2p host with its runtime, made inside a namespace.
struct Node {
  std::unique_ptr<base::Runtime> rt;
  std::unique_ptr<host::Host> h;
  // Runtime and host are created inside ns.Run, so their threads and sockets belong to that
  // namespace. A failed Host::New yields a null Node, which callers must check.
  static std::unique_ptr<Node> In(Netns& ns, std::vector<std::string> listen) {
    return ns.Run([&] {
      auto n = std::make_unique<Node>();
      n->rt = std::make_unique<base::Runtime>(2);
      host::Options o;
      for (auto& l : listen) o.listenAddrs.push_back(MA(l));
      auto h = host::Host::New(n->rt->Executor(), std::move(o));
      if (!h.ok()) return std::unique_ptr<Node>();
      n->h = std::move(*h);
      return n;
    });
  }
  // The host is closed on its own runtime while that runtime still exists; h, declared after rt,
  // is also destroyed before it.
  ~Node() {
    if (h) AwaitVoid(*rt, h->Close());
  }
};

// proc comes from lab.Spawn and is never deleted here; only the temporary config directory is
// removed on destruction.
struct Router {
  Process* proc = nullptr;
  std::filesystem::path dir;
  ~Router() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Counts every output line miniupnpd has printed so far that contains needle. proc must already
  // be set by StartMiniupnpd.
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : proc->Lines())
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }
};

// The STUN server miniupnpd asks for its public address: it will not map
// ports for a documentation-range address on its external interface
// unless STUN confirms that address is reachable as it is.
void StartStun(NatLab& lab, Netns& ns) {
  // The primary and alternate addresses are the two the fixture gives the public host. Waiting for
  // "listening on" keeps miniupnpd's STUN query from arriving before the server is up.
  auto p = lab.Spawn(ns, {DEVSTUN_PATH, "--primary", "198.51.100.1", "--alternate", "198.51.100.2",
                          "--port", "3478", "--alt-port", "3479"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto l = (*p)->WaitLine("listening on", 5s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
}

void StartMiniupnpd(NatLab& lab, Site& site, bool upnp, bool natpmp, Router* r) {
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the directory it created.
  char tmpl[] = "/tmp/natlab-upnpd-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  r->dir = tmpl;
  std::ofstream(r->dir / "miniupnpd.conf")
      << "ext_ifname=wan0\n"
      << "listening_ip=lan0\n"
      << "http_port=0\n"
      << "enable_upnp=" << (upnp ? "yes" : "no") << "\n"
      << "enable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
      << "ext_perform_stun=yes\next_stun_host=198.51.100.1\next_stun_port=3478\n"
      << "upnp_nat_table_name=nat\n"
      << "secure_mode=yes\n"
      << "system_uptime=no\n"
      << "lease_file=" << (r->dir / "leases").string() << "\n"
      << "allow 1024-65535 10.0.0.0/16 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
  // -d keeps miniupnpd in the foreground, so its log lines reach proc, where WaitLine and Count
  // read them.
  auto p = lab.Spawn(*site.router, {"miniupnpd", "-d", "-f", (r->dir / "miniupnpd.conf").string(),
                                    "-P", (r->dir / "pid").string()});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  r->proc = *p;
  // Waits for the listener of the enabled protocol. With both enabled, only the NAT-PMP line is
  // awaited.
  auto l = r->proc->WaitLine(natpmp ? "Listening for NAT-PMP" : "HTTP listening on port", 10s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Exactly one such line is required: per the STUN note above, without that confirmation
  // miniupnpd would not map ports.
  ASSERT_EQ(r->Count("Port forwarding is now enabled"), 1u);
}

// The router's dnat rules, as "tcp 4001 -> 10.0.1.2:4001" (miniupnpd
// matches the IP header's protocol byte: 6 TCP, 0x11 UDP).
std::vector<std::string> Redirects(Netns& router) {
  std::string rules = router.Sh({"nft", "list", "chain", "inet", "nat", "prerouting_miniupnpd"});
  std::vector<std::string> out;
  std::regex re(R"(@nh,72,8 (0x6|0x11) th dport (\d+) dnat ip to ([\d.]+):(\d+))");
  for (std::sregex_iterator it(rules.begin(), rules.end(), re), end; it != end; ++it)
    out.push_back(std::string((*it)[1].str() == "0x6" ? "tcp" : "udp") + " " + (*it)[2].str() +
                  " -> " + (*it)[3].str() + ":" + (*it)[4].str());
  return out;
}

// The address must contain the protocol, and its value must be numeric, or stoi throws.
int Port(const Multiaddr& a, uint32_t code) { return std::stoi(*a.ValueForProtocol(code)); }

class NatMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "no miniupnpd";
    (void)nexmesh2::mlog::SetLogLevel("nat", "debug");
    auto l = NatLab::New();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    lab = std::move(*l);
    // The two addresses are the ones StartStun serves as primary and alternate.
    auto o = lab->AddPublicHost({"198.51.100.1", "198.51.100.2"});
    ASSERT_TRUE(o.ok()) << o.error().Message();
    outside = *o;
    // An endpoint-independent NAT whose router namespace is where miniupnpd or the fake IGD runs.
    auto s = lab->AddSite(NatType::kEndpointIndependent, kRouterWan);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    site = *s;
  }

  // A port-mapping manager on the site's host for `listen` (which must
  // outlive it), after its first change signal or 10 s.
  std::unique_ptr<nat::Manager> MapOnSite(const std::vector<Multiaddr>& listen,
                                          std::atomic<int>& changes) {
    // The manager is created in the host's namespace. Its callbacks hold listen and changes by
    // reference, so both must outlive it.
    auto m = site.host->Run([&] {
      return nat::Manager::New(
          {}, [&listen] { return listen; }, [&changes] { changes++; });
    });
    // At most 500 polls of 20 ms, about 10 s. The manager is returned either way, and callers
    // assert how many changes arrived.
    for (int i = 0; i < 500 && changes.load() == 0; i++) std::this_thread::sleep_for(20ms);
    return m;
  }

  std::unique_ptr<NatLab> lab;
  Netns* outside = nullptr;
  Site site;
  libp2p::core::testing::ScopedLabRangesPublic lab_ranges;
};

TEST_F(NatMapTest, UpnpMapsTheHostPortRenewsItAndTheOutsideDialsIn) {
  StartStun(*lab, *outside);
  Router router;
  StartMiniupnpd(*lab, site, true, false, &router);

  // Declared before the node: its event callback uses them until the node
  // is gone, also when an assertion ends the test early.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Multiaddr> advertised;
  // Port 0 lets the kernel pick the port; it is read back from the listen addresses below.
  auto node = Node::In(*site.host, {"/ip4/0.0.0.0/tcp/0"});
  ASSERT_TRUE(node);
  // Runs on the host's threads; advertised is only touched under mu, and each update wakes the
  // waiter below.
  node->h->Subscribe("test", [&](const host::Event& e) {
    if (auto* u = std::get_if<host::EvtLocalAddressesUpdated>(&e)) {
      std::lock_guard lk(mu);
      advertised = u->current;
      cv.notify_all();
    }
  });
  int port = Port(node->h->ListenAddresses().at(0), libp2p::core::kTcp);
  // The expected mapping keeps the internal port, as the dnat check below confirms (port ->
  // hostIP:port).
  Multiaddr external = MA(std::string("/ip4/") + kRouterWan + "/tcp/" + std::to_string(port));

  // A virtual clock, so the test decides when the manager's renewal timer fires.
  base::VirtualClock clock;
  nat::Options opts;
  opts.clock = &clock;
  auto m = site.host->Run([&] { return nat::AttachToHost(*node->h, opts); });
  {
    std::unique_lock lk(mu);
    // Up to 20 s for an address update that includes the mapped address.
    ASSERT_TRUE(cv.wait_for(lk, 20s,
                            [&] {
                              return std::find(advertised.begin(), advertised.end(), external) !=
                                     advertised.end();
                            }))
        << "no address update with " << external.ToString();
  }
  EXPECT_EQ(m->GatewayType(), "UPnP");
  // (Interface addresses are those of the calling thread's namespace.)
  auto addrs = site.host->Run([&] { return node->h->Addrs(); });
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), external), addrs.end());
  EXPECT_EQ(Redirects(*site.router),
            std::vector<std::string>{"tcp " + std::to_string(port) + " -> " + site.hostIP + ":" +
                                     std::to_string(port)});
  // miniupnpd logs the mapping after it answered: its line can come after
  // the address update.
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return router.Count("for: zarvex-net leaseduration=60") >= 1; }));
  // Still exactly one: the address update did not cause a second AddPortMapping.
  EXPECT_EQ(router.Count("for: zarvex-net leaseduration=60"), 1u);

  // Renewed every 20 s of the manager's clock, with the same port.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // The renewal timer must already be registered before Advance; otherwise advancing would pass it
  // by and no renewal would happen.
  ASSERT_TRUE(clock.WaitForTimers(1, ctx));
  clock.Advance(20s);
  ASSERT_TRUE(router.proc->WaitLine("AddPortMapping", 5s).ok());
  // Up to 250 polls of 20 ms, about 5 s, for the renewal's log line.
  for (int i = 0; i < 250 && router.Count("for: zarvex-net leaseduration=60") < 2; i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(router.Count("for: zarvex-net leaseduration=60"), 2u);
  // The renewal refreshed the existing rule instead of adding a second one.
  EXPECT_EQ(Redirects(*site.router).size(), 1u);

  // A node on the public segment reaches us through the mapping.
  auto peer = Node::In(*outside, {"/ip4/198.51.100.1/tcp/0"});
  ASSERT_TRUE(peer);
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 10s);
  // The dial reaches the node only through the router's dnat rule for the mapped port.
  auto err = Await(*peer->rt, peer->h->Connect(dctx, {node->h->ID(), {external}}));
  EXPECT_FALSE(err) << err.Message();
  auto conns = peer->h->ConnsToPeer(node->h->ID());
  ASSERT_FALSE(conns.empty());
  // The peer sees the router's WAN address and port, not the host's private one.
  EXPECT_EQ(conns[0]->RemoteMultiaddr(), external);

  // Closing removes the mapping from the router.
  m->Close();
  EXPECT_TRUE(Redirects(*site.router).empty());
  auto after = site.host->Run([&] { return node->h->Addrs(); });
  EXPECT_EQ(std::find(after.begin(), after.end(), external), after.end());
  peer.reset();
  node.reset();
}

// A bound socket in ns and its port.
struct Sock {
  int fd = -1;
  int port = 0;
  ~Sock() {
    if (fd >= 0) close(fd);
  }
};
void Bind(Netns& ns, int type, Sock* s) {
  ns.Run([&] {
    s->fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) listen(s->fd, 4);
    socklen_t len = sizeof a;
    getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &len);
    s->port = ntohs(a.sin_port);
  });
}
// True only when poll reports exactly one ready descriptor within ms. A timeout (0) or an error
// (-1) gives false.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST_F(NatMapTest, NatPmpMapsTcpAndUdpPortsAndCloseRemovesThem) {
  StartStun(*lab, *outside);
  Router router;
  StartMiniupnpd(*lab, site, false, true, &router);

  Sock tcp, udp;
  Bind(*site.host, SOCK_STREAM, &tcp);
  Bind(*site.host, SOCK_DGRAM, &udp);
  // No libp2p host listens here; the two bound sockets only hold the ports the manager is asked to
  // map.
  std::vector<Multiaddr> listen{MA("/ip4/0.0.0.0/tcp/" + std::to_string(tcp.port)),
                                MA("/ip4/0.0.0.0/udp/" + std::to_string(udp.port) + "/quic-v1")};
  std::atomic<int> changes{0};
  auto m = MapOnSite(listen, changes);
  ASSERT_EQ(changes.load(), 1);
  EXPECT_EQ(m->GatewayType(), "NAT-PMP");
  // One external address for each listen address, in listen order, each with the router's WAN IP
  // and the same port.
  auto ext = m->ExternalAddrs(listen);
  std::vector<std::string> want{
      std::string("/ip4/") + kRouterWan + "/tcp/" + std::to_string(tcp.port),
      std::string("/ip4/") + kRouterWan + "/udp/" + std::to_string(udp.port) + "/quic-v1"};
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0].ToString(), want[0]);
  EXPECT_EQ(ext[1].ToString(), want[1]);
  auto redirects = Redirects(*site.router);
  // Sorted, so the tcp rule comes before the udp one whatever order nft lists them in.
  std::sort(redirects.begin(), redirects.end());
  EXPECT_EQ(redirects,
            (std::vector<std::string>{"tcp " + std::to_string(tcp.port) + " -> " + site.hostIP +
                                          ":" + std::to_string(tcp.port),
                                      "udp " + std::to_string(udp.port) + " -> " + site.hostIP +
                                          ":" + std::to_string(udp.port)}));

  // Both ports take traffic from the public segment.
  bool tcpOk = false, udpOk = false;
  // Runs in the public namespace. TCP succeeds once the kernel completes the handshake on the
  // listening socket; the UDP datagram is only sent here and checked afterwards.
  outside->Run([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, kRouterWan, &to.sin_addr);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    to.sin_port = htons(static_cast<uint16_t>(tcp.port));
    tcpOk = connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(c);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_port = htons(static_cast<uint16_t>(udp.port));
    sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(u);
  });
  EXPECT_TRUE(tcpOk);
  // The datagram has until 3 s to be queued on the host's UDP socket after crossing the router.
  udpOk = Readable(udp.fd, 3000);
  EXPECT_TRUE(udpOk);

  m->Close();
  EXPECT_TRUE(Redirects(*site.router).empty());
  EXPECT_TRUE(m->ExternalAddrs(listen).empty());
}

// A router that takes only permanent mappings: the manager asks with the
// 60 s lifetime, is refused, and maps without one; closing removes it.
TEST_F(NatMapTest, RouterRefusingLeaseTimesGetsAMappingWithoutOne) {
  // A fake IGD in the router namespace stands in for miniupnpd, so no STUN server is needed.
  auto igd = site.router->Run([&] { return FakeIgd::Start(site.gateway, kRouterWan); });
  ASSERT_TRUE(igd.ok()) << igd.error().Message();
  // Port 4001 is not bound; the manager maps whatever the listen addresses name.
  std::vector<Multiaddr> listen{MA("/ip4/0.0.0.0/tcp/4001")};
  std::atomic<int> changes{0};
  auto m = MapOnSite(listen, changes);
  ASSERT_EQ(changes.load(), 1);
  EXPECT_EQ(m->GatewayType(), "UPnP");
  auto ms = m->Mappings();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].externalPort, 4001);
  EXPECT_EQ(ms[0].externalIP, kRouterWan);
  // The fake records requests in order: the 60 s lease is refused, then the same mapping succeeds
  // with lifetime 0.
  EXPECT_EQ((*igd)->Requests(), (std::vector<std::string>{
                                    "add TCP 4001->" + site.hostIP + ":4001 zarvex-net 60 refused",
                                    "add TCP 4001->" + site.hostIP + ":4001 zarvex-net 0"}));
  m->Close();
  // Close ends with deleting that mapping.
  EXPECT_EQ((*igd)->Requests().back(), "delete TCP 4001");
}

}  // namespace
}  // namespace tests::e2e
