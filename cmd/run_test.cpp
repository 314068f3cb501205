// The node executable end to end on loopback: first start, SIGTERM, and a
// second instance taking the port over from the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/agent_testing.h"
#include "pkg/httpserver/client_testing.h"
#include "pkg/utils/utils.h"
#include "pkg/i18n/i18n.h"
#include "tools/devcontrol/server.h"
#include "tools/devupdate/server.h"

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

  // Starts the node in dir with the development control plane (or saas),
  // with env set as well; its standard error goes to the file errPath.
  pid_t Spawn(std::vector<std::pair<std::string, std::string>> env = {},
              const std::string& errPath = "", std::string exe = "") {
    if (exe.empty()) exe = std::string(VZ_BINARY_DIR) + "/vadarediz";
    std::string saas = control->Address();
    std::string portText = std::to_string(port);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::setenv("VZ_SAAS_URL", saas.c_str(), 1);
      ::setenv("PORT", portText.c_str(), 1);
      ::setenv("LOG_ENABLE", "true", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (!errPath.empty()) {
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
      }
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

// SIGTERM while a join waits for a control plane that does not answer: the
// process still ends within its 3 s.
TEST_F(NodeProcess, SigtermDuringASlowJoinEndsWithinThreeSeconds) {
  control->Shutdown();
  control = std::make_unique<tools::devcontrol::Server>(std::vector<tools::devcontrol::NetworkConfig>{
      {"u-slow", 41, "slow", "SLOW", "10.77.0.0/16", {}, {}}});
  ASSERT_FALSE(control->Start("127.0.0.1:0"));
  pid_t pid = Spawn();
  ASSERT_TRUE(Serving());
  control->SetFault("JoinNetwork", {grpc::StatusCode::OK, "", 60s});
  std::jthread join([&] {
    pkg::httpserver::httptest::Client http("127.0.0.1", port);
    http.set_read_timeout(30s);
    (void)http.Post("/api/zarvex/join_network", R"({"network_id":"u-slow"})",
                    "application/json");
  });
  ASSERT_TRUE(control->WaitForCalls("JoinNetwork", 1, 10s));
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ExitStatus(pid, 15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3500ms);
}

// SIGTERM while /update downloads: the process ends within its 3 s, the
// running executable is untouched and no partial download stays behind. A
// second /update meanwhile is refused and leaves the first one alone.
TEST_F(NodeProcess, SigtermDuringAnUpdateLeavesNoPartialFile) {
  const fs::path exe = dir / "vadarediz";
  fs::copy_file(std::string(VZ_BINARY_DIR) + "/vadarediz", exe);
  fs::permissions(exe, fs::perms(0755));
  const std::string original = ReadFile(exe);
  const fs::path release = dir / "release.bin";
  std::ofstream(release, std::ios::binary) << original << "\nvz-test-release\n";
  tools::devupdate::Config uc;
  uc.caFile = (dir / "ca.pem").string();
  auto upd = tools::devupdate::Server::Start(uc);
  ASSERT_TRUE(upd.ok()) << upd.error().Message();
  (*upd)->SetReleases({{"20990101", release.string()}});
  (*upd)->SetStall(true);

  pid_t pid = Spawn({{"VZ_UPDATE_SERVER", (*upd)->BaseURL()}, {"VZ_UPDATE_CA_FILE", uc.caFile}},
                    "", exe.string());
  ASSERT_TRUE(Serving());
  const std::string body =
      nlohmann::json{{"version", "20990101"}, {"url", (*upd)->ReleaseURL("20990101")}}.dump();
  std::optional<pkg::httpserver::httptest::Result> firstAnswer;
  std::jthread first([&] {
    pkg::httpserver::httptest::Client http("127.0.0.1", port);
    http.set_read_timeout(30s);
    firstAnswer = http.Post("/api/zarvex/update", body, "application/json");
  });
  const fs::path partial = dir / "zarvex-linux-arm-20990101";
  // Under load the version check and the first megabyte of a large file
  // take a while.
  for (int i = 0; i < 6000 && (*upd)->Stalled() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*upd)->Stalled(), 1) << (firstAnswer ? firstAnswer->body : "no answer yet");
  ASSERT_TRUE(fs::exists(partial));

  pkg::httpserver::httptest::Client http("127.0.0.1", port);
  auto second = http.Post("/api/zarvex/update", body, "application/json");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(nlohmann::json::parse(second->body, nullptr, false),
            (nlohmann::json{{"code", 1000}, {"message", "another update is in progress"},
                            {"data", nullptr}}));
  EXPECT_EQ((*upd)->Hits("/releases/20990101/linux-arm/vadarediz"), 1u);
  auto speed = http.Post("/api/zarvex/update_speed", "", "application/json");
  ASSERT_TRUE(speed.has_value());
  EXPECT_NE(nlohmann::json::parse(speed->body)["data"]["percent"], "0.00") << speed->body;

  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ExitStatus(pid, 15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3500ms);
  EXPECT_FALSE(fs::exists(partial)) << "a partial executable stayed behind";
  EXPECT_EQ(ReadFile(exe), original);
  (*upd)->SetStall(false);
}

// A node that cannot start says why on standard error and ends with a
// failure status; the service manager starts it again.
TEST_F(NodeProcess, AFailedStartSaysSoOnStandardError) {
  const fs::path err = dir / "stderr.txt";
  control->SetFault("UpdateVersion", {grpc::StatusCode::UNAVAILABLE, "not now"});
  pid_t pid = Spawn({}, err.string());
  EXPECT_EQ(ExitStatus(pid, 30s), 1);
  const std::string printed = ReadFile(err);
  EXPECT_NE(printed.find(pkg::i18n::T("start_failed") + ": app - Run - saasRepo.NewSaasHelper"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(Serving(200ms));
}

}  // namespace
