// The receive side of a peer's streams: each message a decoder completes is
// parsed once, checked once against the sources the peer may send from, and
// queued for the TUN writer. A full TUN queue holds the stream back (its
// decoder keeps the message and pauses) until the writer makes room and
// wakes it; nothing that arrived intact is dropped for want of room.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "nexmesh2/daemon/engine/codec.h"
#include "nexmesh2/daemon/engine/packet.h"
#include "nexmesh2/daemon/engine/prefix.h"
#include "nexmesh2/daemon/engine/tun_queue.h"

namespace nexmesh2::daemon::engine {

// What the receive side reports (the daemon logs it).
class ReceiveEvents {
 public:
  virtual ~ReceiveEvents() = default;
  // A message that is not an IP packet, dropped. packet holds its bytes, or
  // only the first ones when truncated.
  virtual void Invalid(const base::Error& why, std::span<const uint8_t> packet, bool truncated) = 0;
  // A packet whose source the peer may not send from, dropped.
  virtual void Spoofed(const Addr& src, const Addr& dst) = 0;
};

// One stream's messages into the TUN queue.
class Receiver final : public MessageHandler {
 public:
  Receiver(Packets& pools, TUNQueue& toTUN, std::shared_ptr<const PrefixSet> sources,
           ReceiveEvents& events)
      : pools_(pools), toTUN_(toTUN), sources_(std::move(sources)), events_(events) {}

  bool OnMessage(PayloadPtr& p) override;
  void OnOversized(std::span<const uint8_t> head, size_t size) override;

 private:
  Packets& pools_;
  TUNQueue& toTUN_;
  std::shared_ptr<const PrefixSet> sources_;
  ReceiveEvents& events_;
};

}  // namespace nexmesh2::daemon::engine
