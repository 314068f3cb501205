// A development stand-in for the vendor's control plane: a gRPC server of
// peer.service.v1.Peer plus the standard health service, for tests and local
// demos. It keeps networks (uuid, number, name, identifier code, address
// prefix, relays, routes), hands out overlay addresses on JoinNetwork,
// records p2p ids, names, versions, statuses and endpoints, and answers every
// StreamRequest by pushing a StreamResponse to each open stream of that
// network. Every call is recorded with its decoded metadata, and methods can
// be told to fail or to wait first.
//
// Members are known by the node id of their call metadata ("node_id-bin").
// The twelve methods the node never calls answer from the same tables where
// that is simple (Login, GetNetworks, GetNodeNetworks, Get, the node-named
// updates) and with an empty answer otherwise.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "zarvexcloud/api/peer/service/v1/peer.grpc.pb.h"

namespace tools::devcontrol {

struct RouteConfig {
  std::string prefix;   // routed prefix, CIDR text
  std::string node_id;  // the member that is its gateway
};

struct NetworkConfig {
  std::string uuid;
  int64_t id = 0;
  std::string name;
  std::string identifier;
  std::string prefix;  // overlay prefix, IPv4 CIDR text ("10.8.0.0/16")
  std::vector<std::string> relays;
  std::vector<RouteConfig> routes;
};

// Networks from JSON: [{"uuid","id","name","identifier","prefix","relays":[...],
// "routes":[{"prefix","node_id"}]}].
base::Result<std::vector<NetworkConfig>> ParseNetworks(const std::string& json);

struct CallRecord {
  std::string
      method;  // "JoinNetwork", "Stream" (opened), "StreamRequest" (one request on a stream)
  std::map<std::string, std::string> metadata;  // "-bin" values decoded
  std::string request;                          // text form
  std::chrono::steady_clock::time_point at;
  // What was left of the caller's time-out when the call arrived; none
  // for a call without one.
  std::optional<std::chrono::milliseconds> deadline;
};

struct Fault {
  grpc::StatusCode code = grpc::StatusCode::OK;  // OK: answer normally (after the delay)
  std::string message = "injected failure";
  std::chrono::milliseconds delay{0};
};

class Server {
 public:
  explicit Server(std::vector<NetworkConfig> networks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Keeps the networks, members and node records in the file at path, so a
  // restarted server knows every member as it was: loaded now when the
  // file exists, then written again after every change (to a temporary
  // file in the same directory, renamed over it, so a crash leaves the old
  // state or the new one). Networks given to the constructor win over
  // stored ones: their definitions come from there, and only their stored
  // members are taken (none when the prefix changed); stored networks are
  // used when the constructor was given none. A file that does not parse
  // is an error and is left as it is. Call before Start.
  base::Error UseStateFile(const std::string& path);

  // Listens on host:port (port 0 picks one); plaintext. After Shutdown it
  // may be called again: the networks and members are kept, as a real
  // control plane keeps them across a restart.
  base::Error Start(const std::string& address);
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends open streams and stops serving; idempotent.
  void Shutdown();

  // What the health service reports for the whole server (the empty
  // service name); serving from Start on.
  void SetServing(bool serving);

  // Every call line goes here (default: none).
  void SetLog(std::function<void(const std::string&)> log);

  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> Calls(const std::string& method) const;
  // Waits until at least n calls of method are recorded.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;

  // Freezes (or thaws) a member in every network that has it: the other
  // members see it among their other members with status "frozen" and no
  // longer get its routes. False when no network has that member.
  bool Freeze(const std::string& nodeId, bool frozen);

  void SetFault(const std::string& method, Fault f);
  // Changes every JoinNetwork answer before it is sent (none: unchanged).
  void SetJoinRewrite(std::function<void(peer::service::v1::JoinNetworkResponse*)> rewrite);
  void ClearFaults();

  // Cancels every open stream from the server side.
  void EndStreams();
  size_t OpenStreams() const;
  // Waits until exactly n streams are open.
  bool WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tools::devcontrol
