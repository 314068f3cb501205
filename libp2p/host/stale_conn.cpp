/*
 * Probes a muxed connection for any sign of life: ShowsLife runs up to cfg.attempts pings one
 * after another (at least one), each through PingOnce on a fresh stream under its own deadline.
 * Between attempts it checks whether the context ended, the connection closed or its received-byte
 * count moved.
 */
#include "libp2p/host/stale_conn.h"

#include <algorithm>
#include <string>
#include <vector>

#include "libp2p/core/byte_stream.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/protocol/ping/ping.h"

namespace libp2p::host {

namespace {

// One ping over a new stream of mc within timeout: whether anything
// answered.
boost::asio::awaitable<bool> PingOnce(const base::Context& parent, core::MuxedConn& mc,
                                      std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  bool answered = false;
  auto s = co_await mc.OpenStream(ctx);
  if (s) {
    {
      core::ResetOnDone guard(ctx, **s);
      const std::vector<std::string> proto(1, std::string(protocol::ping::kProtocolId));
      auto chosen = co_await multistream::SelectOneOf(**s, proto);
      if (chosen) {
        answered = (co_await protocol::ping::Ping(**s)).ok();
      } else {
        answered = !ctx.Done() && !mc.IsClosed();  // refused or reset by the remote
      }
    }
    (*s)->Reset();
  }
  cancel();
  co_return answered;
}

}  // namespace

boost::asio::awaitable<bool> ShowsLife(base::Context ctx, core::MuxedConn& mc,
                                       const StaleProbeConfig& cfg,
                                       const std::function<void()>& missed) {
  // Read once before the first attempt, so bytes arriving during any attempt count, a late ping
  // answer included.
  const uint64_t before = mc.BytesReceived();
  for (int i = 0; i < std::max(cfg.attempts, 1); ++i) {
    // The deadline grows with the measured round trip: an Rtt of 400 ms gives 8 × 400 ms = 3.2 s
    // instead of the 2 s default.
    const auto timeout = std::max(cfg.attemptTimeout, 8 * mc.Rtt());
    if (co_await PingOnce(ctx, mc, timeout)) co_return true;
    if (ctx.Done()) co_return true;
    if (mc.IsClosed()) co_return false;
    if (mc.BytesReceived() != before) co_return true;
    if (i == 0 && missed) missed();
  }
  co_return false;
}

}  // namespace libp2p::host
