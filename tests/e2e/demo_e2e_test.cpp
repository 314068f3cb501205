// The demo of `make run`: without root it refuses with exit 1; as root it
// brings up two agents that list each other and ping across the overlay,
// serves their web UI on forwarded loopback ports, and on Ctrl-C leaves no
// process or directory behind. The demo runs in a namespace of the test's
// own, so its forwarded ports never meet another run's.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing.h"
#include "tools/netlab/netlab.h"

namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Has(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A GET of path on 127.0.0.1:port, from a socket made in ns; the reply.
std::string Get(tools::netlab::Netns& ns, int port, const std::string& path) {
  int fd = ns.Run([] { return socket(AF_INET, SOCK_STREAM, 0); });
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

TEST(DemoE2E, WithoutRootItSaysSoAndExits1) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    if (geteuid() == 0) {
      // nobody
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    }
    execl(DEMO_PATH, DEMO_PATH, nullptr);
    _exit(98);
  }
  close(p[1]);
  std::string err;
  char buf[1024];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) err.append(buf, n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("needs root"), std::string::npos) << err;
}

TEST(DemoE2E, TwoAgentsJoinListPingServeTheirUIAndLeaveNothingOnCtrlC) {
  if (auto why = tools::netlab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  tools::netlab::Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_THAT(ns.Must({"ip", "link", "set", "lo", "up"}), IsOk());
  auto demo = tools::netlab::Start(ns, {DEMO_PATH, "--nodes", "2"});
  ASSERT_THAT(demo, IsOk());
  auto& d = **demo;
  auto running = d.WaitLine("Press Ctrl-C", 150s);
  ASSERT_THAT(running, IsOk()) << Joined(d.Lines());
  auto lines = d.Lines();
  EXPECT_TRUE(Has(lines, "vadarediz join --token DEMONET42")) << Joined(lines);
  EXPECT_TRUE(Has(lines, "member table"));
  EXPECT_TRUE(Has(lines, "node-1(")) << "its own row";
  EXPECT_TRUE(Has(lines, " 0% packet loss")) << Joined(lines);
  auto dataLine = d.WaitLine("data in ", 10ms);
  ASSERT_THAT(dataLine, IsOk());
  auto at = dataLine->find("data in ") + 8;
  fs::path nodeDir = dataLine->substr(at, dataLine->find(')', at) - at);
  fs::path demoDir = nodeDir.parent_path();
  ASSERT_TRUE(fs::exists(demoDir));

  // Each node's UI and API answer on the forwarded port.
  for (int port : {19091, 19092}) {
    SCOPED_TRACE(port);
    auto page = Get(ns, port, "/");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<html"), std::string::npos);
    auto members = Get(ns, port, "/api/zarvex/client_list");
    EXPECT_NE(members.find("10.66.0.1"), std::string::npos) << members;
    EXPECT_NE(members.find("10.66.0.2"), std::string::npos) << members;
  }

  // Every process the demo started has its working directory in its tree.
  auto demoProcesses = [&] {
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      auto cwd = fs::read_symlink(e.path() / "cwd", ec);
      if (!ec && cwd.string().starts_with(demoDir.string())) ++found;
    }
    return found;
  };
  EXPECT_GE(demoProcesses(), 2) << "the two agents";

  ASSERT_EQ(kill(d.Pid(), SIGINT), 0);
  auto stopped = d.WaitLine("stopped: no namespace", 60s);
  EXPECT_THAT(stopped, IsOk()) << Joined(d.Lines());
  EXPECT_EQ(d.Stop(30s), 0);
  EXPECT_EQ(demoProcesses(), 0);
  EXPECT_FALSE(fs::exists(demoDir));
  EXPECT_EQ(ns.Sh({"ip", "-o", "link"}).find("vz"), std::string::npos) << "no interface left";
}

}  // namespace
