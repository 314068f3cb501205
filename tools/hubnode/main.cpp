// hubnode: one control-plane client with a real overlay daemon, for e2e
// tests and demos in network namespaces.
//
//   hubnode --control HOST:PORT --node-id ID (--network UUID | --identifier CODE)
//           [--name N] [--provider URL] [--echo URL] [--tun NAME] [--lab-ranges-public]
//           [--log-level SUBSYSTEM=LEVEL]...
//
// --lab-ranges-public: the NAT lab's "public" segment (198.51.100.0/24 and
// 203.0.113.0/24) counts as public in this process, as the internet would.
// --log-level: a libp2p subsystem's level ("basichost=debug"), set before the
// join (the daemon then sets only the levels its configuration names). With
// any of them the daemon logs to standard output at debug level, its own
// debug lines included; without, at info.
//
// Prints "peer <id>" and then "joined <uuid> <address>" (or "join error
// <text>" and exits 1). Then reads one command per line on standard input:
//   routes        -> "routes <JSON>": the route set last pushed to the daemon
//                    ([{"id","name","addrs":[...],"routes":[...]}])
//   ping <id>     -> "ping <id> <microseconds>" or "ping <id> error <text>"
//   status <id>   -> "status <id> <p2p|relay|Not Connected>" or an error
//   close         -> "closed" or "close error <text>"
//   quit, or the end of input: closes the client and exits 0.
// SIGINT or SIGTERM ends it the same way.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hubcli/client.h"
#include "hubcli/logger.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/logging/subsystem.h"
#include "nexmesh2/mlog/mlog.h"

namespace {

std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("one control-plane client and its overlay daemon");
  std::string control, nodeId, name = "hubnode", network, identifier, provider, echo, tun = "vz0";
  app.add_option("--control", control, "control-plane host:port")->required();
  app.add_option("--node-id", nodeId, "node id reported in the call metadata")->required();
  app.add_option("--name", name, "node name");
  auto* byId = app.add_option("--network", network, "network uuid to join");
  auto* byCode = app.add_option("--identifier", identifier, "network identifier code to join");
  byId->excludes(byCode);
  app.add_option("--provider", provider, "provider rendezvous service base address");
  app.add_option("--echo", echo, "public-address lookup endpoint");
  app.add_option("--tun", tun, "TUN interface name");
  bool labPublic = false;
  app.add_flag("--lab-ranges-public", labPublic,
               "count the NAT lab's public segment as public addresses");
  std::vector<std::string> logLevels;
  app.add_option("--log-level", logLevels, "libp2p subsystem level, NAME=LEVEL (repeatable)");
  CLI11_PARSE(app, argc, argv);
  if (labPublic) libp2p::core::testing::SetLabRangesPublic(true);
  for (const auto& l : logLevels) {
    auto eq = l.find('=');
    base::Error err = eq == std::string::npos
                          ? base::New("--log-level wants NAME=LEVEL, not \"" + l + "\"")
                          : libp2p::logging::SetLogLevel(l.substr(0, eq), l.substr(eq + 1));
    if (err) {
      std::cerr << err.Message() << "\n";
      return 2;
    }
  }
  if (!logLevels.empty()) {
    nexmesh2::mlog::CoreConfig out;
    out.OutputType = "console";
    out.OutputPath = "stdout";
    out.Level = "debug";
    nexmesh2::mlog::SetOutputTypes(out);
  }
  if (network.empty() && identifier.empty()) {
    std::cerr << "one of --network and --identifier is needed\n";
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  // The client's JSON log lines go to standard error, which tests read
  // beside the answers.
  hubcli::SetLogOutput([](std::string_view line) {
    std::lock_guard lk(outMu);
    std::fwrite(line.data(), 1, line.size(), stderr);
  });

  hubcli::DaemonCfg dc = hubcli::DefaultDaemonCfg();
  if (!provider.empty()) dc.ProviderServers = {provider};
  dc.TUNName = tun;
  std::vector<hubcli::ClientOption> opts = {
      hubcli::WithAddress(control), hubcli::WithNodeID(nodeId), hubcli::WithName(name),
      hubcli::WithVersion("20250625"), hubcli::WithDaemonCfg(dc)};
  if (!echo.empty()) {
    hubcli::PublicIPLookup lookup;
    lookup.endpoints = {echo};
    opts.push_back(hubcli::WithPublicIPLookup(lookup));
  }
  auto made = hubcli::NewClient(std::move(opts));
  if (!made.ok()) {
    Say("client error " + made.error().Message());
    return 1;
  }
  auto client = std::move(*made);
  if (auto err = client->NewPrivateKey()) {
    Say("client error " + err.Message());
    return 1;
  }
  auto key = client->PrivKey();
  if (!key.ok()) {
    Say("client error " + key.error().Message());
    return 1;
  }
  Say("peer " + libp2p::core::PeerId::FromPublicKey(key->GetPublic()).ToString());

  if (network.empty()) {
    auto found = client->GetNetworkByIdentifier(identifier);
    if (!found.ok()) {
      Say("join error " + found.error().Message());
      return 1;
    }
    network = found->first;
  }
  if (auto err = client->JointNetwork(network)) {
    Say("join error " + err.Message());
    return 1;
  }
  auto cur = client->Current();
  Say("joined " + network + " " + (cur ? cur->Ip : std::string("?")));

  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  std::string pending;
  auto nextLine = [&](std::string& line) {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      pollfd pfd[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (pfd[1].revents) return false;
      char buf[4096];
      ssize_t n = read(0, buf, sizeof(buf));
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      if (pending.size() > 64 * 1024) return false;
    }
  };

  std::string line;
  while (nextLine(line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") break;
    if (cmd == "routes") {
      auto arr = nlohmann::json::array();
      for (const auto& h : client->GetOldRoute()) {
        nlohmann::json e{{"id", h.id}, {"name", h.name}};
        auto addrs = nlohmann::json::array(), routes = nlohmann::json::array();
        for (const auto& a : h.addrs) addrs.push_back(a.String());
        for (const auto& [p, prio] : h.routes) routes.push_back(p.String());
        e["addrs"] = addrs;
        e["routes"] = routes;
        arr.push_back(e);
      }
      Say("routes " + arr.dump());
    } else if (cmd == "ping") {
      auto r = client->Ping(base::Context::Background(), arg);
      if (r.ok()) {
        Say("ping " + arg + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*r).count()));
      } else {
        Say("ping " + arg + " error " + r.error().Message());
      }
    } else if (cmd == "status") {
      auto r = client->GetPeerStatus(arg);
      Say("status " + arg + " " + (r.ok() ? *r : "error " + r.error().Message()));
    } else if (cmd == "close") {
      auto err = client->CloseNetwork(network);
      Say(err ? "close error " + err.Message() : std::string("closed"));
    } else if (!cmd.empty()) {
      Say("unknown command " + cmd);
    }
  }
  (void)client->Close();
  client.reset();
  Say("bye");
  return 0;
}
