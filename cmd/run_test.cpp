// The node executable end to end on loopback: first start, SIGTERM, and a
// second instance taking the port over from the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/agent_testing.h"
#include "pkg/httpserver/client_testing.h"
#include "pkg/utils/utils.h"
#include "tools/devcontrol/server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() {
  for (int port = 30000 + (::getpid() * 3 % 20000); port < 65000; port += 11)
    if (pkg::utils::PortCheck(port)) return port;
  return 0;
}

class NodeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    control = std::make_unique<tools::devcontrol::Server>(
        std::vector<tools::devcontrol::NetworkConfig>{});
    ASSERT_FALSE(control->Start("127.0.0.1:0"));
    dir = internal::testing::ScratchDir();
    port = FreePort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    control->Shutdown();
    fs::remove_all(dir);
  }

  // Starts the node in dir with the development control plane.
  pid_t Spawn() {
    std::string exe = std::string(VZ_BINARY_DIR) + "/vadarediz";
    std::string saas = control->Address();
    std::string portText = std::to_string(port);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::setenv("VZ_SAAS_URL", saas.c_str(), 1);
      ::setenv("PORT", portText.c_str(), 1);
      ::setenv("LOG_ENABLE", "true", 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(exe.c_str(), "vadarediz", "-c", "./data/conf", nullptr);
      ::_exit(127);
    }
    children.push_back(pid);
    return pid;
  }
  // Waits until a process serves /healthz on the port.
  bool Serving(std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pkg::httpserver::httptest::Client http("127.0.0.1", port);
      http.set_read_timeout(500ms);
      auto r = http.Get("/healthz");
      if (r && r->status == 200 && r->body == "OK") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status of pid, waiting at most limit; -1 when it did not end.
  int ExitStatus(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        std::erase(children, pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string ConfigFile() { return ReadFile(dir / "data" / "conf" / "config.yaml"); }

  std::unique_ptr<tools::devcontrol::Server> control;
  fs::path dir;
  int port = 0;
  std::vector<pid_t> children;
};

TEST_F(NodeProcess, FirstStartServesAndSigtermEndsItWithinThreeSeconds) {
  pid_t pid = Spawn();
  ASSERT_TRUE(Serving());
  // A first start creates the configuration with every default and its pid.
  std::string file = ConfigFile();
  for (const char* key : {"client_name:", "log_path:", "metric:", "node_id:", "private_key:",
                          "port:", "ipc_socket_path:"})
    EXPECT_NE(file.find(key), std::string::npos) << key << " in\n" << file;
  EXPECT_NE(file.find("pid: " + std::to_string(pid)), std::string::npos) << file;
  EXPECT_EQ(control->Calls("UpdateVersion").size(), 1u);

  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ExitStatus(pid, 3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_NE(ReadFile(dir / "data" / "logs" / "api.log").find("app - Run - signal: terminated"),
            std::string::npos);
}

TEST_F(NodeProcess, ASecondInstanceEndsTheFirstAndTakesItsPort) {
  pid_t first = Spawn();
  ASSERT_TRUE(Serving());
  pid_t second = Spawn();
  EXPECT_EQ(ExitStatus(first, 10s), 128 + SIGKILL)
      << "the first instance is ended by its saved pid";
  ASSERT_TRUE(Serving());
  EXPECT_NE(ConfigFile().find("pid: " + std::to_string(second)), std::string::npos) << ConfigFile();
  ::kill(second, SIGTERM);
  EXPECT_EQ(ExitStatus(second, 3s), 0);
}

}  // namespace
