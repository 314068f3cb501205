// The receive side of a peer's streams: each message a decoder completes is
// parsed once, checked once against the sources the peer may send from, and
// queued for the TUN writer. A full TUN queue holds the stream back (its
// decoder keeps the message and pauses) until the writer makes room and
// wakes it; nothing that arrived intact is dropped for want of room.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "nexmesh2/daemon/engine/codec.h"
#include "nexmesh2/daemon/engine/packet.h"
#include "nexmesh2/daemon/engine/prefix.h"

namespace nexmesh2::daemon::engine {

// Woken once the TUN queue has room again.
class RoomWaiter {
 public:
  virtual ~RoomWaiter() = default;
  // Called by the TUN writer's thread, under the room's lock: must only
  // signal, never block or call back into the room.
  virtual void RoomMade() = 0;
};

// The readers waiting for room in the TUN queue. A reader that found it full
// registers (Wait), then tries once more, then waits for RoomMade: a take
// before its registration shows as room on the second try, one after it
// finds it registered. Each registration is woken once.
class Room {
 public:
  void Wait(RoomWaiter& w);
  // Withdraws a registration that was not woken (a reader that got room on
  // its second try, or that ends).
  void Cancel(RoomWaiter& w);
  // After taking from the queue: wakes every registered reader. One load
  // while nobody waits.
  void Notify() {
    if (waiting_.load(std::memory_order_seq_cst) != 0) wake();
  }

 private:
  void wake();
  std::atomic<size_t> waiting_{0};
  std::mutex mu_;
  std::vector<RoomWaiter*> waiters_ BASE_GUARDED_BY(mu_);
};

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
  Receiver(Packets& pools, PacketChan& toTUN, std::shared_ptr<const PrefixSet> sources,
           ReceiveEvents& events)
      : pools_(pools), toTUN_(toTUN), sources_(std::move(sources)), events_(events) {}

  bool OnMessage(PayloadPtr& p) override;
  void OnOversized(std::span<const uint8_t> head, size_t size) override;

 private:
  Packets& pools_;
  PacketChan& toTUN_;
  std::shared_ptr<const PrefixSet> sources_;
  ReceiveEvents& events_;
};

}  // namespace nexmesh2::daemon::engine
