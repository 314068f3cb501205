// The connection monitor: follows the gRPC connection's state for the life
// of the client, starting the membership stream whenever the connection is
// ready and stopping it whenever it is not.
//
// Every pass that finds the connection not ready waits before it watches
// for the next change; the wait starts at 1 s, grows by half on every such
// pass up to 30 s, and is never reset (so a connection that came back and
// failed again waits as long as the last time).
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace hubcli {

// gRPC connectivity states, numbered as gRPC numbers them.
enum class ConnState { IDLE = 0, CONNECTING = 1, READY = 2, TRANSIENT_FAILURE = 3, SHUTDOWN = 4 };

// The connection as the monitor sees it.
class Connectivity {
 public:
  virtual ~Connectivity() = default;
  virtual ConnState State() = 0;
  // Returns once the state differs from last or ctx has ended.
  virtual void WaitForChange(ConnState last, const base::Context& ctx) = 0;
};

// Over a gRPC channel; reading the state also makes an idle channel connect.
std::unique_ptr<Connectivity> ChannelConnectivity(std::shared_ptr<grpc::Channel> channel);

struct MonitorHooks {
  std::function<void()> onReady;     // the connection is ready
  std::function<void()> onNotReady;  // any other state, before the wait
};

inline constexpr std::chrono::nanoseconds kMonitorFirstWait = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMonitorMaxWait = std::chrono::seconds(30);

// Runs until ctx ends; logs each state it reads, each wait, and "stream
// canceled" at the end. Sleeps on clock.
void monitorConnection(const base::Context& ctx, Connectivity& conn, base::Clock& clock,
                       const MonitorHooks& hooks);

}  // namespace hubcli
