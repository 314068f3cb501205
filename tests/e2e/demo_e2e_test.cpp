// The demo of `make run`: without root it refuses with exit 1, and so does
// `make run` itself before it installs or builds anything; as root it brings
// up two agents that list each other and ping across the overlay, answers
// their version checks, serves their web UI on forwarded loopback ports (a
// second demo beside it says which ports it took instead), prints for each
// node a command that lists its members from a terminal, and on Ctrl-C
// leaves no process or directory behind. The demo runs in a namespace of the
// test's own, so its forwarded ports never meet another run's.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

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

struct Outcome {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

// Runs argv as the user nobody (when we are root) in dir, with no terminal,
// no input and no make variables of a make above us; its outputs.
Outcome RunAsNobody(const std::vector<std::string>& argv, const std::string& dir) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    for (const char* v : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"}) unsetenv(v);
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(97);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(98);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  // Both pipes to their end; the outputs are short, so one after the other
  // cannot fill the second while the first is read.
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) o.out.append(buf, n);
  while ((n = read(err[0], buf, sizeof(buf))) > 0) o.err.append(buf, n);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

TEST(DemoE2E, WithoutRootItSaysSoAndExits1) {
  auto o = RunAsNobody({DEMO_PATH}, "");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("needs root"), std::string::npos) << o.err;
}

// `make run` without root: one line, exit 1, and nothing run first (no
// package install, no CMake configure or build in the tree).
TEST(DemoE2E, MakeRunWithoutRootSaysOneLineAndRunsNothing) {
  if (access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "no make";
  auto o = RunAsNobody({"make", "run"}, SOURCE_DIR);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("make run needs root"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// The per-node terminal commands the demo printed: node name -> argv.
std::map<std::string, std::vector<std::string>> TerminalCommands(
    const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> cmds;
  for (const auto& l : lines) {
    std::istringstream words(l);
    std::string name, first;
    words >> name >> first;
    if (!name.starts_with("node-") || first != "nsenter") continue;
    std::vector<std::string> argv{first};
    for (std::string w; words >> w;) argv.push_back(w);
    cmds[name] = argv;
  }
  return cmds;
}

// Waits until p ends by itself (or stops it past limit); its exit status.
int WaitExit(tools::netlab::Process& p, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (p.Running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  return p.Stop(1s);
}

// The web UI address the demo printed for node name ("" when none).
int UIPort(const std::vector<std::string>& lines, const std::string& name) {
  const std::string needle = "  " + name + "  http://127.0.0.1:";
  for (const auto& l : lines) {
    if (l.rfind(needle, 0) == 0) return std::atoi(l.c_str() + needle.size());
  }
  return 0;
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

  // Each node's UI and API answer on the forwarded port, and its version
  // check reaches the demo's update service (the web UI asks on every page
  // and shows an error when it fails).
  for (int port : {19091, 19092}) {
    SCOPED_TRACE(port);
    auto page = Get(ns, port, "/");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<html"), std::string::npos);
    auto members = Get(ns, port, "/api/zarvex/client_list");
    EXPECT_NE(members.find("10.66.0.1"), std::string::npos) << members;
    EXPECT_NE(members.find("10.66.0.2"), std::string::npos) << members;
    auto version = Get(ns, port, "/api/zarvex/get_version");
    EXPECT_EQ(version.rfind("HTTP/1.1 200", 0), 0u) << version;
    EXPECT_NE(version.find("\"dialog\":false"), std::string::npos) << version;
  }

  // The printed command of each node lists its members from outside the
  // demo, and its log directory holds the agent's logs.
  auto cmds = TerminalCommands(lines);
  ASSERT_EQ(cmds.size(), 2u) << Joined(lines);
  for (const auto& [name, argv] : cmds) {
    SCOPED_TRACE(name);
    auto list = tools::netlab::Start(ns, argv);
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(WaitExit(**list, 30s), 0) << Joined((*list)->Lines());
    auto out = Joined((*list)->Lines());
    EXPECT_NE(out.find("10.66.0.1 "), std::string::npos) << out;
    EXPECT_NE(out.find("10.66.0.2 "), std::string::npos) << out;
    EXPECT_NE(out.find(name + "("), std::string::npos) << "its own row: " << out;
    EXPECT_TRUE(fs::is_directory(demoDir / name / "data/logs")) << demoDir;
  }
  auto logsLine = d.WaitLine("logs in " + (demoDir / "node-1/data/logs").string(), 10ms);
  EXPECT_THAT(logsLine, IsOk()) << Joined(lines);

  // A second demo beside it finds the web UI ports taken and says which
  // ones it took instead; they answer.
  {
    auto second = tools::netlab::Start(ns, {DEMO_PATH, "--nodes", "2"});
    ASSERT_THAT(second, IsOk());
    auto& d2 = **second;
    auto up = d2.WaitLine("Press Ctrl-C", 150s);
    ASSERT_THAT(up, IsOk()) << Joined(d2.Lines());
    auto lines2 = d2.Lines();
    for (const char* name : {"node-1", "node-2"}) {
      SCOPED_TRACE(name);
      int port = UIPort(lines2, name);
      EXPECT_GT(port, 19092) << Joined(lines2);
      EXPECT_TRUE(Has(lines2, std::string(name) + ": 127.0.0.1:" +
                                  (name == std::string("node-1") ? "19091" : "19092") +
                                  " is taken (another demo running?); its web UI takes "
                                  "127.0.0.1:" +
                                  std::to_string(port) + " instead"))
          << Joined(lines2);
      auto page = Get(ns, port, "/healthz");
      EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    }
    ASSERT_EQ(kill(d2.Pid(), SIGINT), 0);
    EXPECT_THAT(d2.WaitLine("stopped: no namespace", 60s), IsOk()) << Joined(d2.Lines());
    EXPECT_EQ(d2.Stop(30s), 0);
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
