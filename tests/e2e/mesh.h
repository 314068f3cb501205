// A whole mesh for end-to-end scenarios: the development control plane,
// provider service and public-address endpoint in the lab's hub namespace,
// and real agents (the `vadarediz` executable), one per node namespace,
// driven through their local API exactly as a user's browser or command
// line drives them. Nothing in it has a route out of the lab.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tools/netlab/netlab.h"

namespace tests::e2e {

// Empty when the scenarios can run here (root, TUN device); otherwise why not.
std::string WhyNot();

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(200)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

struct HttpReply {
  int status = 0;
  std::string body;
  nlohmann::json json;  // the body parsed, null when it is not JSON
};

class Mesh {
 public:
  static constexpr const char* kUUID = "8d2f4a61-93c5-4e0b-a7d1-6b5c4e3f2a10";
  static constexpr const char* kIdentifier = "LABMESH01";
  static constexpr const char* kPrefix = "10.77.0.0/24";
  static constexpr int kApiPort = 9091;

  struct Options {
    int nodes = 3;
    // Routed prefixes, each served by the agent of that number (from 1).
    std::map<std::string, int> routes = {};
  };

  struct Agent {
    int index = 0;
    std::string name;    // its client name
    std::string nodeId;  // its node id at the control plane
    std::filesystem::path dir;
    tools::netlab::Process* proc = nullptr;
  };

  static base::Result<std::unique_ptr<Mesh>> New(Options o);
  ~Mesh();

  tools::netlab::Lab& Lab() { return *lab_; }
  tools::netlab::Netns& Ns(int i) { return lab_->Node(i); }
  Agent& At(int i) { return agents_.at(i); }
  int Nodes() const { return opts_.nodes; }

  // Starts (or starts again, in the same data directory) agent i and waits
  // until its local API answers.
  base::Error StartAgent(int i);
  // Ends agent i with sig (SIGKILL: as a crash would) and reaps it.
  void StopAgent(int i, int sig);

  // A request to agent i's local API, made from inside its namespace.
  HttpReply Api(int i, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& contentType = "application/json");
  // A multipart upload of one file part named field.
  HttpReply Upload(int i, const std::string& path, const std::string& field,
                   const std::string& content);

  // Joins agent i by the network's identifier code through the local API.
  base::Error Join(int i);
  // The `data` rows of GET /api/zarvex/client_list (or /frozen_nodes).
  std::vector<nlohmann::json> Rows(int i, const std::string& route = "client_list");
  // The overlay address agent i holds (its own row), empty before a join.
  std::string OverlayIP(int i);
  // Waits until agent i lists every agent of want (and only those) besides
  // itself as connected members.
  bool WaitMembers(int i, const std::vector<int>& want, std::chrono::milliseconds limit);
  // The member table that `vadarediz list` prints on node i.
  std::string ListTable(int i);

  // A line to the control plane's standard input, and its answer.
  base::Result<std::string> Control(const std::string& command, const std::string& answer);
  tools::netlab::Process& ControlProcess() { return *control_; }
  // Kills the control plane (SIGKILL: nothing is written on the way out)
  // and starts a new process of it on its state file.
  base::Error RestartControl();

  // One ICMP echo answered from node `from` to dst within tries seconds.
  bool Ping(int from, const std::string& dst, int tries = 15);
  // n bytes through a TCP echo server in node `server` (bound to addr) and
  // back, from node `client`; true when every byte came back unchanged.
  bool TcpRoundTrip(int client, int server, const std::string& addr, size_t n, int port = 5201);

  // The last lines of agent i, for failure messages.
  std::string Tail(int i, size_t lines = 40);

 private:
  Mesh() = default;
  base::Error up();
  base::Error spawnControl();

  Options opts_;
  std::unique_ptr<tools::netlab::Lab> lab_;
  std::filesystem::path dir_;
  tools::netlab::Process* control_ = nullptr;
  std::map<int, Agent> agents_;
};

}  // namespace tests::e2e
