// The client's test bed: the development control plane and public-address
// endpoint on loopback, a daemon factory of fakes, virtual time, and the
// client's log lines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing.h"
#include "hubcli/client.h"
#include "hubcli/fake_daemon_testing.h"
#include "hubcli/logger.h"
#include "tools/devcontrol/server.h"
#include "tools/devecho/server.h"

namespace hubcli::testing {

using namespace std::chrono_literals;

// Waits in real time for what the client's threads do.
using base::testing::Eventually;

// Two networks; B's relays repeat A's relay.
inline constexpr const char* kRelayA =
    "/dns4/relay-a.example/tcp/4001/p2p/12D3KooWEtWUscydWZVFjxkKt8hP7RfaLqvH4vX4Barpjm9DiFMd";
inline constexpr const char* kRelayB =
    "/dns4/relay-b.example/tcp/4001/p2p/12D3KooWDFbjB3sGGGDFCBFNUHBiCQsEjfbKaK5xCccrNwJRwVg1";

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(LogLevel::DEBUG);
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    });
    auto nets = tools::devcontrol::ParseNetworks(std::string(R"([
      {"uuid": "u-a", "id": 41, "name": "lab", "identifier": "LAB1", "prefix": "10.8.0.0/16",
       "relays": [")") + kRelayA + R"("],
       "routes": [{"prefix": "192.168.10.0/24", "node_id": "node-b"}]},
      {"uuid": "u-b", "id": 42, "name": "b", "identifier": "B2", "prefix": "10.9.0.0/16",
       "relays": [")" + kRelayA + R"(", ")" + kRelayB +
                                                 R"("]}])");
    ASSERT_THAT(nets, base::testing::IsOk());
    control = std::make_unique<tools::devcontrol::Server>(*nets);
    ASSERT_THAT(control->Start("127.0.0.1:0"), base::testing::IsOk());
    echo = std::make_unique<tools::devecho::Server>();
    echo->SetAnswer("203.0.113.7\n");
    ASSERT_THAT(echo->Start("127.0.0.1"), base::testing::IsOk());
  }

  void TearDown() override {
    client.reset();
    control->Shutdown();
    echo->Shutdown();
    SetLogOutput(LogSink());
    SetLogLevel(LogLevel::INFO);
  }

  DaemonFactory Factory() {
    return [this](std::shared_ptr<nexmesh2::config::Config> cfg)
               -> base::Result<std::unique_ptr<nexmesh2::core::Daemon>> {
      std::lock_guard lk(daemonMu);
      if (factoryErr) return factoryErr;
      auto d = std::make_shared<FakeDaemon>(cfg, "12D3KooWSelf" + std::to_string(daemons.size()));
      daemons.push_back(d);
      return std::unique_ptr<nexmesh2::core::Daemon>(std::make_unique<SharedDaemon>(d));
    };
  }

  std::vector<ClientOption> Options() {
    PublicIPLookup lookup;
    lookup.endpoints = {echo->URL()};
    lookup.timeout = 1000ms;
    lookup.retries = 0;
    return {WithAddress(control->Address()), WithNodeID("node-a"),
            WithVersion("20250625"),         WithName("名字 a"),
            WithDaemonFactory(Factory()),    WithClock(clock),
            WithPublicIPLookup(lookup)};
  }

  void MakeClient(std::vector<ClientOption> extra = {}) {
    auto opts = Options();
    for (auto& o : extra) opts.push_back(std::move(o));
    {
      std::lock_guard lk(logMu);
      clientLogStart = logs.size();
    }
    auto c = NewClient(std::move(opts));
    ASSERT_THAT(c, base::testing::IsOk());
    client = std::move(*c);
    if (settleMonitor) {
      ASSERT_TRUE(SettleMonitor()) << "the monitor never saw the connection ready";
    }
  }

  // The current client's monitor's last reading of the connection ("grpc
  // state: N") or its announced wait after a reading that was not ready,
  // whichever came last.
  std::string LastMonitorLine() {
    std::lock_guard lk(logMu);
    for (auto it = logs.rbegin(); it != logs.rend() - clientLogStart; ++it) {
      std::string m = nlohmann::json::parse(*it).at("message");
      if (m.starts_with("grpc state: ") || m.starts_with("Connection not ready, waiting")) return m;
    }
    return "";
  }

  // Brings the connection monitor to its pass over the ready connection.
  // After that pass it only watches the connection, so it leaves the stream
  // manager alone while the connection stays up. While it sleeps after a
  // pass that found the connection not ready, virtual time moves on in
  // quarter seconds until the sleep ends.
  bool SettleMonitor() {
    if (!Eventually([&] { return client->GetGrpcStatus(); }, 10000ms)) return false;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto last = LastMonitorLine();
      if (last == "grpc state: 2") return true;
      if (last.starts_with("Connection not ready")) clock.Advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Opens the joined network's membership stream: with the monitor settled
  // before the join (settleMonitor), the manager the join started is the
  // one that stays, and one creation period of virtual time opens its
  // stream. Done when the client holds it and the control plane has it as
  // its only open stream (the client's call returns before the server's
  // handler runs).
  bool OpenStream() {
    if (LastMonitorLine() != "grpc state: 2") {
      ADD_FAILURE() << "the monitor was not settled before the join";
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      clock.Advance(StreamManager::kCreateInterval);
      if (Eventually([&] { return client->GetStreamStatus(); }, 10000ms))
        return control->WaitForOpenStreams(1, 10000ms);
    }
    return false;
  }

  std::shared_ptr<FakeDaemon> Daemon(size_t i) {
    std::lock_guard lk(daemonMu);
    return i < daemons.size() ? daemons[i] : nullptr;
  }
  size_t Daemons() {
    std::lock_guard lk(daemonMu);
    return daemons.size();
  }

  // Messages of the log lines at a level ("" for every level).
  std::vector<std::string> Logged(const std::string& level = "") {
    std::lock_guard lk(logMu);
    std::vector<std::string> out;
    for (const auto& l : logs) {
      auto j = nlohmann::json::parse(l);
      if (level.empty() || j.at("level") == level) out.push_back(j.at("message"));
    }
    return out;
  }
  bool LoggedLine(const std::string& message) {
    auto all = Logged();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  base::VirtualClock clock;
  // MakeClient waits for the monitor's pass over the ready connection.
  bool settleMonitor = false;
  std::unique_ptr<tools::devcontrol::Server> control;
  std::unique_ptr<tools::devecho::Server> echo;
  std::unique_ptr<Client> client;
  std::mutex daemonMu;
  std::vector<std::shared_ptr<FakeDaemon>> daemons;
  base::Error factoryErr;
  std::mutex logMu;
  std::vector<std::string> logs;
  size_t clientLogStart = 0;  // the current client's first line in logs
};

}  // namespace hubcli::testing
