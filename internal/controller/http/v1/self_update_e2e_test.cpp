// The self-update end to end: the built executable runs as an agent from a
// scratch directory, the development update service announces a newer
// release, POST /update replaces the executable, and the instance it starts
// a second later ends the old one and serves on the same port. Everything
// stays on loopback: the development control plane and update service run
// in this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "pkg/httpserver/client_testing.h"
#include "pkg/utils/utils.h"
#include "tools/devcontrol/server.h"
#include "tools/devupdate/server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pkg::httpserver::httptest::Client;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() {
  for (int port = 30000 + (::getpid() * 7) % 20000; port < 65000; port += 13)
    if (pkg::utils::PortCheck(port)) return port;
  return 0;
}

// Starts exe in dir with exactly env; the child's output goes to log.
pid_t Spawn(const std::string& exe, const fs::path& dir, const std::vector<std::string>& env,
            const fs::path& log) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid;
}

// GET /healthz answered "OK" within a second. A raw socket with a receive
// time-out: a port whose listener nobody accepts on must count as down.
bool Healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[512];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= 2 && got.substr(got.size() - 2) == "OK";
}

// The pid the configuration holds, 0 when none.
int64_t ConfiguredPid(const fs::path& dir) {
  std::smatch m;
  const std::string yaml = ReadFile(dir / "data" / "conf" / "config.yaml");
  if (std::regex_search(yaml, m, std::regex(R"((?:^|\n)pid: *(\d+))"))) return std::stoll(m[1]);
  return 0;
}

// The processes whose parent is this one.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(SelfUpdate, ReplacesTheExecutableAndTheNewInstanceTakesThePortOver) {
  // The instance the old one starts is reparented to this process, so the
  // test can end it and no process outlives the test.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("vz_selfupdate_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path exe = dir / "vadarediz";
  fs::copy_file(VADAREDIZ_PATH, exe);
  fs::permissions(exe, fs::perms(0755));
  // The release is the same program with a mark after it, which the loader
  // ignores and the test looks for.
  const std::string mark = "\nvz-test-release-20990101\n";
  const fs::path release = dir / "release.bin";
  std::ofstream(release, std::ios::binary) << ReadFile(exe) << mark;

  tools::devcontrol::Server control({});
  ASSERT_FALSE(control.Start("127.0.0.1:0")) << "control plane";
  tools::devupdate::Config uc;
  uc.caFile = (dir / "ca.pem").string();
  auto upd = tools::devupdate::Server::Start(uc);
  ASSERT_TRUE(upd.ok()) << upd.error().Message();
  (*upd)->SetReleases({{"20990101", release.string()}});

  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PORT=" + std::to_string(port),
      "VZ_SAAS_URL=" + control.Address(),   "VZ_UPDATE_SERVER=" + (*upd)->BaseURL(),
      "VZ_UPDATE_CA_FILE=" + uc.caFile,
  };
  const fs::path out = dir / "agent.out";
  const pid_t old = Spawn(exe.string(), dir, env, out);
  ASSERT_GT(old, 0);
  // Whatever the outcome, no instance outlives the test: every child of
  // this process (the orphaned successor included) is ended.
  struct Reap {
    ~Reap() {
      for (pid_t p : Children())
        if (kill(p, SIGKILL) == 0) waitpid(p, nullptr, 0);
    }
  } reap;

  ASSERT_TRUE(WaitUntil([&] { return Healthy(port); }, 20s)) << ReadFile(out);
  EXPECT_EQ(ConfiguredPid(dir), old);

  Client cli("127.0.0.1", port);
  cli.set_read_timeout(30s);
  auto v = cli.Get("/api/zarvex/get_version");
  ASSERT_TRUE(v.has_value());
  auto vj = json::parse(v->body, nullptr, false);
  ASSERT_EQ(vj["data"]["dialog"], true) << v->body;
  const std::string url = vj["data"]["version"]["url"];

  auto u = cli.Post("/api/zarvex/update", json{{"version", "20990101"}, {"url", url}}.dump(),
                    "application/json");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->status, 200) << u->body;
  EXPECT_EQ(json::parse(u->body, nullptr, false),
            (json{{"code", 200}, {"message", "success"}, {"data", true}}));
  const std::string now = ReadFile(exe);
  ASSERT_GE(now.size(), mark.size());
  EXPECT_EQ(now.substr(now.size() - mark.size()), mark) << "the executable was not replaced";
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ((*upd)->Hits("/releases/20990101/linux-arm/vadarediz"), 1u);

  // The old instance is ended by the new one, which then serves the port
  // and holds its own pid in the configuration.
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(old, &status, WNOHANG) == old; }, 20s))
      << ReadFile(out);
  const pid_t gone = old;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int64_t p = ConfiguredPid(dir);
        return p != 0 && p != gone && Healthy(port);
      },
      20s))
      << "configured pid " << ConfiguredPid(dir) << ", old " << gone << ", port " << port << "\n"
      << ReadFile(out);
  const pid_t successor = pid_t(ConfiguredPid(dir));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(successor) + "/exe"), exe);
  auto again = Client("127.0.0.1", port).Get("/api/zarvex/get_now_version");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);

  // A clean stop of the new instance.
  ASSERT_EQ(kill(successor, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return waitpid(successor, &status, WNOHANG) == successor; }, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(dir);
}

}  // namespace
