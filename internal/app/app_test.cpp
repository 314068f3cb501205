/*
 * Runs the agent end to end against the fixture's fake control plane. Each test calls Run (on its
 * own thread when it must serve) with a cancellable stop context and an onServing hook that
 * records the port and how many joins had happened by then. The tests check that the start-up join
 * comes before the port is chosen and that a busy configured port is passed over. They also check
 * that a failed join still serves, and that a refused version report or a bad port ends with
 * status 1, with the reason on standard error and in api.log.
 */
#include "internal/app/app.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "tools/testing/saas_helper_testing.h"
#include "pkg/httpserver/client_testing.h"
#include "pkg/i18n/i18n.h"
#include "pkg/utils/utils.h"

namespace internal::app {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as text; a missing file gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listener on all interfaces that the test holds, as an unrelated program would.
class HeldPort {
 public:
  HeldPort() {
    // The start depends on the pid (pid 123456 starts at 20000 + 3456 = 23456) and steps by 7
    // below 65000. A port is taken only when it and the port after it both pass PortCheck. When
    // none binds, Port() stays 0.
    for (int port = 20000 + (::getpid() % 20000); port < 65000; port += 7) {
      if (!pkg::utils::PortCheck(port) || !pkg::utils::PortCheck(port + 1)) continue;
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0) {
        port_ = port;
        return;
      }
      ::close(fd_);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RunTest : public repo::saas::testing::HelperFixture {
 protected:
  std::string Yaml() override {
    // u-b is listed first and has the larger last_time; Run joins the first entry of cfg.Networks,
    // so u-b is the join expected.
    return "client_name: 本机a\n"
           "networks:\n"
           "  - network_id: u-b\n    client_name: n1\n    area_name: b\n    last_time: 200\n"
           "  - network_id: u-a\n    client_name: n1\n    area_name: lab\n    last_time: 100\n";
  }
  internal::app::Options Opts() {
    cfg.SaasURL = control->Address();
    cfg.Version = "20250625";
    internal::app::Options o;
    auto client = HelperFixture::Options();
    // The first four client options of the fixture are skipped; Run applies the ones passed after
    // its own standard ones.
    o.clientOptions.assign(client.begin() + 4, client.end());  // fakes, clock, address lookup
    o.router.taskStore = (dir / "server_tasks.json").string();
    o.router.uploadDir = (dir / "uploads").string();
    o.stop = stopCtx;
    // Called once the server has started; the join count taken here shows whether the join had
    // returned before the API came up.
    o.onServing = [this](const std::string& port) {
      joinsWhenServing = control->Calls("JoinNetwork").size();
      servingPort.set_value(port);
    };
    return o;
  }
  std::string ApiLog() { return ReadFile(dir / "logs" / "api.log"); }

  base::Context stopCtx = base::Context::Background();
  base::CancelFunc stop;
  std::promise<std::string> servingPort;
  size_t joinsWhenServing = 0;

  void SetUp() override {
    HelperFixture::SetUp();
    // A cancellable stop context: stop() ends Run's wait as a signal would, so Run returns 0.
    std::tie(stopCtx, stop) = base::WithCancel(base::Context::Background());
  }
};

TEST_F(RunTest, JoinsTheNewestSavedNetworkBeforeChoosingThePort) {
  HeldPort held;
  ASSERT_GT(held.Port(), 0);
  cfg = internal::testing::LoadConfig(dir,
                                      Yaml() + "port: \"" + std::to_string(held.Port()) + "\"\n");
  // Each join answers OK only after 200 ms, so an API that came up before the join returned would
  // leave joinsWhenServing at 0.
  control->SetFault("JoinNetwork", {grpc::StatusCode::OK, "", 200ms});

  auto served = servingPort.get_future();
  // The future from std::async blocks in its destructor until Run returns, so StopOnExit cancels
  // stopCtx even when an ASSERT leaves early.
  auto run = std::async(std::launch::async, [&] { return internal::app::Run(cfg, Opts()); });
  // Whatever fails below, the agent stops before the future is destroyed.
  struct StopOnExit {
    base::CancelFunc& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stop};
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  std::string port = served.get();

  // Only the first (newest) saved network was joined, and the API came up
  // only after that join had returned.
  auto joins = control->Calls("JoinNetwork");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].request.find("u-b"), std::string::npos) << joins[0].request;
  EXPECT_EQ(joinsWhenServing, 1u);
  // The port was busy with an unrelated listener: the next free one serves,
  // while the start-up join reported the configured one.
  EXPECT_GT(std::stoi(port), held.Port());
  auto endpoint = control->Calls("UpdateMemberEndpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  // The endpoint report carries the configured (held) port, e.g. ":23456\"", though the API
  // listens on a later one.
  EXPECT_NE(endpoint[0].request.find(":" + std::to_string(held.Port()) + "\""), std::string::npos)
      << endpoint[0].request;

  pkg::httpserver::httptest::Client http("127.0.0.1", std::stoi(port));
  auto h = http.Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "OK");

  std::string file = ReadFile(dir / "conf" / "config.yaml");
  // The file keeps the configured port, not the served one, and gains this process's pid because
  // Run runs in-process.
  EXPECT_NE(file.find("\nport: " + std::to_string(held.Port()) + "\n"), std::string::npos) << file;
  EXPECT_NE(file.find("pid: " + std::to_string(::getpid())), std::string::npos) << file;

  stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_FALSE(http.Get("/healthz").has_value()) << "the server is down";
}

TEST_F(RunTest, AFailedStartUpJoinStillServes) {
  cfg.Networks = {{"u-gone", "n1", "x", 300}};
  // The temporary HeldPort closes at once, so its port is free again when Run checks it.
  cfg.Port = std::to_string(HeldPort().Port());
  auto served = servingPort.get_future();
  auto run = std::async(std::launch::async, [&] { return internal::app::Run(cfg, Opts()); });
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  stop();
  EXPECT_EQ(run.get(), 0);
  // The join of u-gone fails, yet Run serves and stops with 0; the failure shows only in api.log.
  EXPECT_NE(ApiLog().find("hub cli join network error:"), std::string::npos) << ApiLog();
}

// A node that cannot start says so: a failure status, and the reason on
// standard error in the user's language, not only in its log file.
TEST_F(RunTest, ARefusedVersionReportEndsBeforeAnyPortIsOpened) {
  // A refused start-up version report makes the repository build fail, so Run returns before the
  // join, the port and the server.
  control->SetFault("UpdateVersion", {grpc::StatusCode::UNAVAILABLE, "not now"});
  auto served = servingPort.get_future();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(internal::app::Run(cfg, Opts()), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(pkg::i18n::T("start_failed") + ": app - Run - saasRepo.NewSaasHelper: "),
            std::string::npos)
      << err;
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(control->Calls("JoinNetwork").empty());
  EXPECT_NE(ApiLog().find("app - Run - saasRepo.NewSaasHelper: "), std::string::npos) << ApiLog();
}

TEST_F(RunTest, APortThatIsNoNumberEndsWithStatusOne) {
  cfg.Networks.clear();
  // Not a number, so choosing the port fails; the networks are cleared so no join comes first.
  cfg.Port = "90a1";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(internal::app::Run(cfg, Opts()), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("获取可用端口失败: "), std::string::npos);
  EXPECT_NE(ApiLog().find("获取可用端口失败: "), std::string::npos) << ApiLog();
}

}  // namespace
}  // namespace internal::app
