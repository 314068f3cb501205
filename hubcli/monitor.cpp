/*
 * Follows a connection's state until the context ends. monitorConnection reads the state, logs it
 * and calls onReady or onNotReady. On a state that is not ready it grows the wait and sleeps on
 * the given clock, then blocks until the state changes. GrpcConnectivity adapts a grpc::Channel to
 * that interface.
 */
#include "hubcli/monitor.h"

#include <fmt/format.h>

#include "hubcli/logger.h"
#include "nexmesh2/mlog/field.h"

namespace hubcli {
namespace {

class GrpcConnectivity final : public Connectivity {
 public:
  explicit GrpcConnectivity(std::shared_ptr<grpc::Channel> ch) : ch_(std::move(ch)) {}

  // Passing true makes an idle channel start connecting; the cast relies on ConnState using gRPC's
  // numbering.
  ConnState State() override { return static_cast<ConnState>(ch_->GetState(true)); }

  void WaitForChange(ConnState last, const base::Context& ctx) override {
    // gRPC's wait takes a deadline, not a context: wait in slices so the end
    // of the client is seen within one.
    while (!ctx.Done()) {
      auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
      // WaitForStateChange returns false at the deadline, so the loop re-checks ctx about every
      // 100 ms.
      if (ch_->WaitForStateChange(static_cast<grpc_connectivity_state>(last), until)) return;
    }
  }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

}  // namespace

std::unique_ptr<Connectivity> ChannelConnectivity(std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<GrpcConnectivity>(std::move(channel));
}

void monitorConnection(const base::Context& ctx, Connectivity& conn, base::Clock& clock,
                       const MonitorHooks& hooks) {
  std::chrono::nanoseconds wait = kMonitorFirstWait;
  while (!ctx.Done()) {
    ConnState state = conn.State();
    clientLogger().Info(fmt::format("grpc state: {}", static_cast<int>(state)));
    if (state == ConnState::READY) {
      if (hooks.onReady) hooks.onReady();
    } else {
      if (hooks.onNotReady) hooks.onNotReady();
      // The wait grows before the first sleep, so the first sleep is 1.5 s; 25.63 s × 1.5 = 38.4 s
      // is capped to 30 s.
      wait = std::min(std::chrono::nanoseconds(static_cast<int64_t>(wait.count() * 1.5)),
                      kMonitorMaxWait);
      clientLogger().Warn(fmt::format("Connection not ready, waiting {} before retry",
                                      nexmesh2::mlog::FormatDuration(wait)));
      // A false return from Sleep ends the loop without waiting for a change.
      if (!clock.Sleep(ctx, wait)) break;
    }
    // After READY the loop blocks here, so onReady runs once per arrival at READY.
    conn.WaitForChange(state, ctx);
  }
  clientLogger().Info("stream canceled");
}

}  // namespace hubcli
