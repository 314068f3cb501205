// Telling a dead connection from a live one. A peer that comes back on a new
// connection while we hold an older one has most likely restarted, and the
// older one may be dead without our knowing (a QUIC connection of a killed
// process is found dead only by its idle timeout). It may as well be a
// second live connection (simultaneous dials, a hole punch) or one that is
// slow only because it is busy, so the probe closes nothing itself: it says
// whether the connection showed life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "libp2p/core/muxed.h"

namespace libp2p::host {

struct StaleProbeConfig {
  // One ping's time to answer; longer on a connection whose measured round
  // trip is long (8 round trips).
  std::chrono::nanoseconds attemptTimeout = std::chrono::seconds(2);
  // Pings sent one after the other before the connection counts as dead.
  int attempts = 3;
  // Each peer's probes come from a bucket of perInterval that refills in
  // one interval, whatever the peer does: one that connects again and again
  // must not make us ping every connection it holds each time. What a
  // reconnect leaves unprobed for want of budget is probed once the bucket
  // has room again, so a peer that restarted soon after its first
  // connections still has its dead ones found within seconds.
  int perInterval = 4;
  std::chrono::nanoseconds interval = std::chrono::seconds(20);
};

// True when mc showed life while probed: a ping was answered (or refused,
// or reset by the remote: someone is there), or bytes arrived from the
// remote while the probe ran, whatever they carried. False only when every
// attempt went unanswered and nothing at all arrived, or the connection
// ended meanwhile. Stops early when ctx ends (then true: no evidence).
// missed, when given, is called once the first ping went unanswered with
// nothing arriving.
boost::asio::awaitable<bool> ShowsLife(base::Context ctx, core::MuxedConn& mc,
                                       const StaleProbeConfig& cfg = {},
                                       const std::function<void()>& missed = {});

}  // namespace libp2p::host
