// Development STUN server for tests and demos: answers binding requests on
// a primary and an alternate address, each on two ports (four sockets), and
// honours CHANGE-REQUEST by answering from the socket asked for, as the
// classic NAT-type discovery needs. A few switches make it misbehave the way
// broken public servers do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "pkg/network/stun.h"

namespace tools::devstun {

struct Config {
  std::string primaryIP = "127.0.0.1";
  std::string alternateIP = "127.0.0.2";
  // 0 picks free ports (the same two numbers on both addresses).
  uint16_t primaryPort = 0;
  uint16_t alternatePort = 0;
  // Misbehaviour for tests.
  bool ignoreChangeRequests = false;      // never answer a request that asks for a change
  bool answerChangesFromPrimary = false;  // answer change requests from the primary socket
  bool omitChangedAddress = false;        // name no alternate address
  bool useOtherAddress = false;           // name it as OTHER-ADDRESS instead of CHANGED-ADDRESS
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "ip:port" of the primary socket: what a client is pointed at.
  std::string Address() const;
  const Config& GetConfig() const { return cfg_; }
  // Binding requests answered so far.
  uint64_t Answered() const { return answered_.load(); }
  void Stop();

 private:
  explicit Server(Config cfg) : cfg_(std::move(cfg)) {}
  void Loop();
  int SocketFor(bool alternateIP, bool alternatePort) const;

  Config cfg_;
  // [ip][port]: 0 primary, 1 alternate.
  int fds_[2][2] = {{-1, -1}, {-1, -1}};
  int wake_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> answered_{0};
};

}  // namespace tools::devstun
