/*
 * Tests Manager against a fake gateway. The fake records into a shared Router every add request,
 * the mappings it holds and the deletes. It can also refuse chosen ports or every request. The
 * fixture drives time through a virtual clock: WaitIdle waits until the manager's thread has armed
 * its renewal timer, which means a sync has finished, and Advance lets the next renewal run. The
 * listen addresses sit in the fixture under a lock because the manager reads them from its own
 * thread. A last test forks into an empty network namespace and checks that real discovery finds
 * nothing and writes nothing to standard error.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "libp2p/nat/nat.h"

namespace libp2p::nat {
namespace {

using namespace std::chrono_literals;

// The tests pass only literals that parse.
Multiaddr MA(const std::string& s) { return *Multiaddr::FromString(s); }

std::vector<std::string> Strings(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.ToString());
  return out;
}

// A router's state as the manager left it, and what it was asked.
struct Router {
  std::mutex mu;
  std::string externalIP = "198.51.100.9";
  // Mappings are keyed by external port, so a port granted in place of a wished one shows up under
  // the granted port.
  std::map<std::pair<Protocol, int>, int> mapped;  // (protocol, external) -> internal
  std::set<std::pair<Protocol, int>> taken;        // held by someone else
  // Each request is recorded as protocol, requested external port to internal port, description
  // and lifetime in seconds.
  std::vector<std::string> adds;                   // "TCP 4001->4001 zarvex-net 60"
  int deletes = 0;
  bool failAll = false;
};

class FakeGateway final : public Gateway {
 public:
  explicit FakeGateway(std::shared_ptr<Router> r) : r_(std::move(r)) {}
  std::string Type() const override { return "fake"; }
  std::string InternalIP() const override { return "10.0.1.2"; }
  base::Result<std::string> ExternalIP() override {
    std::lock_guard lk(r_->mu);
    return r_->externalIP;
  }
  base::Result<int> AddPortMapping(Protocol p, int in, int ext, const std::string& desc,
                                   std::chrono::seconds life) override {
    std::lock_guard lk(r_->mu);
    r_->adds.push_back(std::string(ToString(p)) + " " + std::to_string(ext) + "->" +
                       std::to_string(in) + " " + desc + " " + std::to_string(life.count()));
    // The request is recorded before it fails, so Adds counts refused attempts too.
    if (r_->failAll || r_->taken.count({p, ext})) return base::New("ConflictInMappingEntry");
    r_->mapped[{p, ext}] = in;
    // The fake always grants the exact port requested.
    return ext;
  }
  base::Error DeletePortMapping(Protocol p, int, int ext) override {
    std::lock_guard lk(r_->mu);
    r_->deletes++;
    r_->mapped.erase({p, ext});
    // Delete always succeeds. deletes counts the calls, not the mappings actually removed.
    return {};
  }

 private:
  std::shared_ptr<Router> r_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> listen) {
    SetListen(std::move(listen));
    Options o;
    o.clock = &clock;
    // A null router stands for "no gateway found". The timeout argument is ignored.
    o.discover = [r = router](std::chrono::milliseconds) -> base::Result<std::unique_ptr<Gateway>> {
      if (!r) return ErrNoGateway;
      return std::unique_ptr<Gateway>(new FakeGateway(r));
    };
    m = Manager::New(
        o,
        [this] {
          std::lock_guard lk(mu);
          return listen_;
        },
        [this] { changes++; });
  }
  void SetListen(std::vector<std::string> listen) {
    std::lock_guard lk(mu);
    listen_.clear();
    for (auto& s : listen) listen_.push_back(MA(s));
  }
  std::vector<Multiaddr> Listen() {
    std::lock_guard lk(mu);
    return listen_;
  }
  // Waits until the manager sleeps until its next renewal.
  void WaitIdle() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    // One pending timer means run has reached its sleep after a sync. The test fails after five
    // real seconds.
    ASSERT_TRUE(clock.WaitForTimers(1, ctx));
    cancel();
  }
  size_t Adds() {
    std::lock_guard lk(router->mu);
    return router->adds.size();
  }
  // Builds twins from the current listen list, as the host's address factory does.
  std::vector<std::string> Ext() { return Strings(m->ExternalAddrs(Listen())); }

  base::VirtualClock clock;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::mutex mu;
  std::vector<Multiaddr> listen_;
  std::atomic<int> changes{0};
  std::unique_ptr<Manager> m;
};

TEST_F(ManagerTest, MapsReachableListenPortsAndRewritesTheirAddresses) {
  // Only three of the six listeners are mappable. Loopback, an IP other than the gateway's
  // internal one, and IPv6 are skipped.
  Start({"/ip4/10.0.1.2/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1", "/ip4/10.0.1.2/tcp/4002/ws",
         "/ip4/127.0.0.1/tcp/4003", "/ip4/10.0.9.9/tcp/4004", "/ip6/::/tcp/4005"});
  WaitIdle();
  EXPECT_EQ(m->GatewayType(), "fake");
  {
    std::lock_guard lk(router->mu);
    // Same port wished first, our description and the 60 s lifetime.
    EXPECT_EQ(
        std::multiset<std::string>(router->adds.begin(), router->adds.end()),
        (std::multiset<std::string>{"TCP 4001->4001 zarvex-net 60", "TCP 4002->4002 zarvex-net 60",
                                    "UDP 4001->4001 zarvex-net 60"}));
  }
  // The twins keep the input order, and the /quic-v1 and /ws suffixes are carried over.
  EXPECT_EQ(Ext(), (std::vector<std::string>{"/ip4/198.51.100.9/tcp/4001",
                                             "/ip4/198.51.100.9/udp/4001/quic-v1",
                                             "/ip4/198.51.100.9/tcp/4002/ws"}));
  // The first sync mapped everything at once, so there is a single change.
  EXPECT_EQ(changes.load(), 1);
  // An address that is already external is not listed twice.
  auto with = Listen();
  with.push_back(MA("/ip4/198.51.100.9/tcp/4001"));
  // The TCP 4001 twin is already in the input, so only the UDP and WebSocket twins are returned.
  EXPECT_EQ(Strings(m->ExternalAddrs(with)).size(), 2u);
}

TEST_F(ManagerTest, RenewsEveryIntervalAndSignalsOnlyChanges) {
  Start({"/ip4/0.0.0.0/tcp/4001"});
  WaitIdle();
  ASSERT_EQ(Adds(), 1u);
  // 19 s is short of the 20 s renew interval, so no new request has been made yet.
  clock.Advance(19s);
  EXPECT_EQ(Adds(), 1u);
  // Reaching 20 s ends the sleep, and the renewal asks again for the same port.
  clock.Advance(1s);
  WaitIdle();
  EXPECT_EQ(Adds(), 2u);
  EXPECT_EQ(changes.load(), 1) << "a renewal that changed nothing is no address change";

  // The router lost its external address's lease: the next renewal sees the
  // new one and the addresses follow.
  {
    std::lock_guard lk(router->mu);
    // The next renewal reads this new external IP. The mapping now differs, so it counts as the
    // second change.
    router->externalIP = "203.0.113.5";
  }
  clock.Advance(20s);
  WaitIdle();
  EXPECT_EQ(Ext(), std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"});
  EXPECT_EQ(changes.load(), 2);

  // A renewal that fails takes the address away until one succeeds again.
  router->mu.lock();
  // With every request refused, the entry loses ok and its twin disappears. This counts as the
  // third change.
  router->failAll = true;
  router->mu.unlock();
  clock.Advance(20s);
  WaitIdle();
  EXPECT_TRUE(Ext().empty());
  EXPECT_EQ(changes.load(), 3);
  router->mu.lock();
  router->failAll = false;
  router->mu.unlock();
  // Success after failure flips ok back, which is the fourth change.
  clock.Advance(20s);
  WaitIdle();
  EXPECT_EQ(Ext(), std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"});
  EXPECT_EQ(changes.load(), 4);
}

TEST_F(ManagerTest, TakenPortGetsAnotherAndKeepsItOnRenewal) {
  // The wished port 4001 is held, so attempt 0 fails and a later attempt gets a random port.
  router->taken.insert({Protocol::kTCP, 4001});
  Start({"/ip4/0.0.0.0/tcp/4001"});
  WaitIdle();
  auto ms = m->Mappings();
  ASSERT_EQ(ms.size(), 1u);
  int ext = ms[0].externalPort;
  EXPECT_NE(ext, 4001);
  EXPECT_GE(ext, 1024);
  EXPECT_EQ(Ext(), std::vector<std::string>{"/ip4/198.51.100.9/tcp/" + std::to_string(ext)});
  size_t before = Adds();
  clock.Advance(20s);
  WaitIdle();
  std::lock_guard lk(router->mu);
  ASSERT_EQ(router->adds.size(), before + 1);
  // The renewal asks for the held port first, so it makes exactly one request.
  EXPECT_EQ(router->adds.back(), "TCP " + std::to_string(ext) + "->4001 zarvex-net 60");
}

TEST_F(ManagerTest, RefreshUnmapsDroppedListenersAndCloseRemovesTheRest) {
  Start({"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/tcp/4002"});
  WaitIdle();
  ASSERT_EQ(m->Mappings().size(), 2u);
  SetListen({"/ip4/0.0.0.0/tcp/4002"});
  int seen = changes.load();
  m->Refresh();
  // The wait polls for up to about a second, in real time, for the signal of the sync that Refresh
  // caused.
  for (int i = 0; i < 500 && changes.load() == seen; i++) std::this_thread::sleep_for(2ms);
  WaitIdle();
  {
    std::lock_guard lk(router->mu);
    // TCP 4001 was deleted and 4002 is still mapped.
    EXPECT_EQ(router->mapped.size(), 1u);
    EXPECT_EQ(router->mapped.count({Protocol::kTCP, 4002}), 1u);
  }
  m->Close();
  std::lock_guard lk(router->mu);
  EXPECT_TRUE(router->mapped.empty());
  // There is one delete from the refreshed sync and one from Close.
  EXPECT_EQ(router->deletes, 2);
  // Close cleared the entries, so no twins are listed.
  EXPECT_TRUE(m->ExternalAddrs(listen_).empty());
}

TEST_F(ManagerTest, NoGatewayMeansNoMappings) {
  router = nullptr;
  Start({"/ip4/0.0.0.0/tcp/4001"});
  for (int i = 0; i < 500 && !m->DiscoveryDone(); i++) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(m->DiscoveryDone());
  EXPECT_EQ(m->GatewayType(), "");
  EXPECT_TRUE(m->ExternalAddrs(Listen()).empty());
  m->Close();
  // run returned before any sync, so onChange never ran.
  EXPECT_EQ(changes.load(), 0);
}

// A host with no route out (a fresh network namespace: loopback only)
// finds no gateway, and nothing of the search reaches standard error: the
// UPnP library would write "sendto: Network is unreachable" there.
TEST(DiscoverGatewayTest, NoRouteOutFindsNothingAndWritesNothingToStderr) {
  // Creating a network namespace needs root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Only the child enters the empty namespace. Its standard error goes into the pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Exit codes: 3 means unshare failed, 1 means a gateway was found, 0 means none was found.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    ::dup2(out[1], STDERR_FILENO);
    auto g = DiscoverGateway(std::chrono::milliseconds(400));
    ::_exit(g.ok() ? 1 : 0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // The parent has closed its write end, so read returns 0 once the child exits.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "unshare failed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a gateway was found with no route out";
  // Any byte written to standard error during discovery fails the test.
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace libp2p::nat
