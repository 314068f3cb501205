// Three nodes, each a control-plane client with a real overlay daemon in a
// network namespace of its own, join one network of the development
// control plane (by uuid and by identifier code), receive each other's
// routes over the membership stream, find each other through the provider
// service and carry ICMP and TCP across the overlay; a member that leaves
// takes its routes with it. Root only; skipped otherwise. The namespaces
// have no route out: nothing leaves them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "nexmesh2/device/tcp_echo_testing.h"
#include "tools/netlab/netlab.h"

namespace {

using base::testing::IsOk;
using tools::netlab::Lab;
using tools::netlab::Netns;
using tools::netlab::Process;
using namespace std::chrono_literals;

constexpr const char* kUUID = "5b3c8f9e-1d2a-4c6b-9e7f-0a1b2c3d4e5f";
constexpr const char* kRouted = "192.168.77.0/24";
constexpr const char* kRoutedHost = "192.168.77.1";
using tools::netlab::kNowhere;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string Routes(Netns& ns) { return ns.Sh({"ip", "-4", "route", "show", "dev", "vz0"}); }

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// One ICMP echo answered, trying for a while: the first packets wait for
// the peer's connect.
bool Ping(Netns& ns, const std::string& dst) {
  for (int i = 0; i < 15; ++i) {
    int rc = -1;
    ns.Sh({"ping", "-n", "-c", "1", "-W", "1", dst}, &rc);
    if (rc == 0) return true;
  }
  return false;
}

using nexmesh2::device::testing::TcpRoundTrip;

struct Node {
  Process* proc = nullptr;
  std::string peer;  // its peer id
  std::string ip;    // its overlay address
  // Sends a command and waits for its answer line.
  std::string Ask(const std::string& cmd, const std::string& answerStart) {
    size_t before = proc->Lines().size();
    if (!proc->Send(cmd + "\n")) return "";
    std::string found;
    Eventually(
        [&] {
          auto lines = proc->Lines();
          for (size_t i = before; i < lines.size(); ++i) {
            if (lines[i].rfind(answerStart, 0) == 0) found = lines[i];
          }
          return !found.empty();
        },
        20s);
    return found;
  }
};

class HubcliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tools::netlab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto made = Lab::New();
    ASSERT_THAT(made, IsOk());
    lab = std::move(*made);
    for (int i = 0; i < 3; ++i) ASSERT_THAT(lab->AddNode(), IsOk());

    dir = std::filesystem::temp_directory_path() / ("hubcli-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    nlohmann::json nets =
        nlohmann::json::array({{{"uuid", kUUID},
                                {"id", 7},
                                {"name", "lab"},
                                {"identifier", "LAB7"},
                                {"prefix", "10.66.0.0/24"},
                                {"relays", nlohmann::json::array()},
                                {"routes", {{{"prefix", kRouted}, {"node_id", "node-3"}}}}}});
    std::ofstream(dir / "networks.json") << nets.dump();

    const std::string hub = Lab::HubAddr();
    auto control = lab->Spawn(lab->Hub(), {DEVCONTROL_PATH, "--listen", hub + ":9000", "--networks",
                                           (dir / "networks.json").string()});
    ASSERT_THAT(control, IsOk());
    ASSERT_THAT((*control)->WaitLine("listening on", 10s), IsOk());
    control_ = *control;
    auto provider = lab->Spawn(lab->Hub(), {DEVPROVIDER_PATH, "--listen", hub, "--port", "8700"});
    ASSERT_THAT(provider, IsOk());
    ASSERT_THAT((*provider)->WaitLine("\"port\"", 10s), IsOk());
    auto echo = lab->Spawn(lab->Hub(), {DEVECHO_PATH, "--listen", hub + ":8080"});
    ASSERT_THAT(echo, IsOk());
    ASSERT_THAT((*echo)->WaitLine("listening on", 10s), IsOk());
  }

  void TearDown() override {
    if (lab) lab->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Starts node i's client; joins by identifier code when byCode.
  void Join(int i, bool byCode) {
    const std::string hub = Lab::HubAddr();
    std::vector<std::string> argv = {HUBNODE_PATH,
                                     "--control",
                                     hub + ":9000",
                                     "--node-id",
                                     "node-" + std::to_string(i),
                                     "--name",
                                     "n" + std::to_string(i),
                                     "--provider",
                                     "http://" + hub + ":8700",
                                     "--echo",
                                     "http://" + hub + ":8080/",
                                     "--tun",
                                     "vz0"};
    argv.push_back(byCode ? "--identifier" : "--network");
    argv.push_back(byCode ? "LAB7" : kUUID);
    auto p = lab->Spawn(
        lab->Node(i), argv,
        {std::string("VZ_RELAYS=") + kNowhere, std::string("VZ_BOOTSTRAPS=") + kNowhere});
    ASSERT_THAT(p, IsOk());
    Node& n = nodes[i];
    n.proc = *p;
    auto peer = n.proc->WaitLine("peer ", 20s);
    ASSERT_THAT(peer, IsOk()) << Dump(n);
    n.peer = peer->substr(5);
    auto joined = n.proc->WaitLine("joined ", 30s);
    ASSERT_THAT(joined, IsOk()) << Dump(n);
    auto ip = joined->substr(joined->rfind(' ') + 1);
    ASSERT_TRUE(ip.ends_with("/32")) << *joined;
    n.ip = ip.substr(0, ip.size() - 3);
  }

  static std::string Dump(Node& n) {
    std::string s;
    auto lines = n.proc->Lines();
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
      s += lines[i] + "\n";
    return s;
  }

  std::unique_ptr<Lab> lab;
  std::filesystem::path dir;
  Process* control_ = nullptr;
  std::map<int, Node> nodes;
};

TEST_F(HubcliE2E, MembersGetEachOthersRoutesCarryTrafficAndALeaverTakesItsRoutes) {
  Join(1, false);
  Join(2, true);
  Join(3, false);
  ASSERT_FALSE(HasFatalFailure());
  auto& n1 = nodes[1];
  auto& n2 = nodes[2];
  auto& n3 = nodes[3];
  EXPECT_NE(n1.ip, n2.ip);
  EXPECT_NE(n2.ip, n3.ip);
  // Node 3 is the gateway of the network's routed prefix.
  ASSERT_THAT(
      lab->Node(3).Must({"ip", "addr", "add", std::string(kRoutedHost) + "/32", "dev", "lo"}),
      IsOk());

  // The stream brings every member's /32 and node 3's prefix into the
  // kernel routes of the TUN interface; node 3 gets no route to its own
  // prefix.
  for (int i : {1, 2}) {
    auto& ns = lab->Node(i);
    auto& other = nodes[i == 1 ? 2 : 1];
    EXPECT_TRUE(Eventually(
        [&] {
          auto r = Routes(ns);
          return Has(r, other.ip + " ") && Has(r, n3.ip + " ") && Has(r, kRouted);
        },
        60s))
        << "node " << i << ":\n"
        << Routes(ns);
  }
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = Routes(lab->Node(3));
        return Has(r, n1.ip + " ") && Has(r, n2.ip + " ");
      },
      60s));
  EXPECT_FALSE(Has(Routes(lab->Node(3)), kRouted));

  // The client's own view of node 1's peers.
  auto routes = n1.Ask("routes", "routes ");
  ASSERT_FALSE(routes.empty());
  auto set = nlohmann::json::parse(routes.substr(7));
  std::map<std::string, nlohmann::json> byPeer;
  for (const auto& e : set) byPeer[e.at("id")] = e;
  ASSERT_EQ(byPeer.size(), 2u) << routes;
  EXPECT_EQ(byPeer.at(n2.peer).at("addrs"), nlohmann::json::array({n2.ip + "/32"}));
  EXPECT_EQ(byPeer.at(n3.peer).at("routes"), nlohmann::json::array({kRouted}));

  EXPECT_TRUE(Ping(lab->Node(1), n2.ip));
  EXPECT_TRUE(Ping(lab->Node(2), n3.ip));
  EXPECT_TRUE(Ping(lab->Node(3), n1.ip));
  EXPECT_TRUE(Ping(lab->Node(1), kRoutedHost)) << "through the routed prefix's gateway";
  EXPECT_TRUE(TcpRoundTrip(lab->Node(1), lab->Node(3), n3.ip, 2 << 20));
  auto rtt = n1.Ask("ping " + n3.peer, "ping " + n3.peer);
  EXPECT_FALSE(Has(rtt, "error")) << rtt;
  EXPECT_EQ(n1.Ask("status " + n3.peer, "status "), "status " + n3.peer + " p2p");

  // Node 3 leaves: its TUN interface goes, and with the next stream message
  // its address and prefix leave the others' routes.
  EXPECT_EQ(n3.Ask("close", "close"), "closed");
  int rc = 0;
  lab->Node(3).Sh({"ip", "link", "show", "vz0"}, &rc);
  EXPECT_NE(rc, 0) << "TUN interface still there";
  for (int i : {1, 2}) {
    EXPECT_TRUE(Eventually(
        [&] {
          auto r = Routes(lab->Node(i));
          return !Has(r, n3.ip + " ") && !Has(r, kRouted);
        },
        30s))
        << "node " << i << ":\n"
        << Routes(lab->Node(i));
  }
  routes = n1.Ask("routes", "routes ");
  ASSERT_FALSE(routes.empty());
  set = nlohmann::json::parse(routes.substr(7));
  ASSERT_EQ(set.size(), 1u) << routes;
  EXPECT_EQ(set[0].at("id"), n2.peer);
  EXPECT_TRUE(Ping(lab->Node(1), n2.ip)) << "the others still reach each other";
}

}  // namespace
