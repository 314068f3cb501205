// The overlay daemon's public face: what the control-plane client and the
// agent use of a running daemon. nexmesh2::daemon::New builds the one
// implementation; tests of the layers above use fakes of this interface.
//
// Calling order: New, LocalID, Start; then the route, state and ping
// operations from any thread; Close last. Every operation blocks its caller
// (none is a coroutine): the callers are plain threads (gRPC stream
// handlers, HTTP handlers).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nexmesh2/config/config.h"
#include "nexmesh2/device/device.h"
#include "nexmesh2/mlog/mlog.h"
#include "nexmesh2/protocol/netip.h"

namespace libp2p::host {
class Host;
}

namespace nexmesh2::core {

using protocol::Prefix;
using Routes = std::unordered_map<Prefix, uint8_t>;

// Ping's two results: a round-trip time and an error, both meaningful
// (-1 ns with an id that does not decode, 0 with any other failure).
struct PingResult {
  std::chrono::nanoseconds rtt{0};
  base::Error err;
};

class Daemon {
 public:
  virtual ~Daemon() = default;

  virtual void AddPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs, const Routes& routes) = 0;
  // Always returns no error; later calls do nothing.
  virtual base::Error Close() = 0;
  virtual void DeletePeerRoutes(const std::string& id) = 0;
  virtual device::Device* Device() = 0;
  virtual libp2p::host::Host* Host() = 0;
  virtual std::string LocalID() = 0;
  virtual std::vector<config::Peer> PeerRoutes() = 0;
  // "p2p", "relay" or "Not Connected"; an error only for an id that does
  // not decode.
  virtual base::Result<std::string> PeerState(const std::string& id) = 0;
  virtual PingResult Ping(base::Context ctx, const std::string& id) = 0;
  virtual base::Error Run() = 0;
  virtual void SetLogConfig(const std::vector<mlog::CoreConfig>& sinks) = 0;
  virtual void SetPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs, const Routes& routes) = 0;
  virtual base::Error SetRelayList(const std::vector<std::string>& relays) = 0;
  virtual base::Error Start() = 0;
};

}  // namespace nexmesh2::core
