// The queue toward the TUN device, between the many producers (every
// stream's receive side, the TUN reader's loop-back) and its one consumer,
// the TUN writer: the put that wakes the writer, and the readers waiting for
// room while the queue is full.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/thread_annotations.h"
#include "nexmesh2/daemon/engine/packet.h"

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

// The queue toward the TUN device, as its producers use it: a put wakes the
// writer when the writer is idle, or when it waits with a partial batch and
// the queue now holds enough to fill it.
class TUNQueue {
 public:
  explicit TUNQueue(size_t capacity = kQueueCapacity) : ch_(capacity) {}
  TUNQueue(const TUNQueue&) = delete;
  TUNQueue& operator=(const TUNQueue&) = delete;

  // Puts p unless the queue is full (then p stays with the caller).
  bool TryPut(PayloadPtr& p) {
    if (!ch_.TryPutOrKeep(p)) return false;
    // Put, then look: the writer registers its need, then looks at the
    // queue, so one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const size_t need = need_.load(std::memory_order_seq_cst);
    if (need != 0 && ch_.Size() >= need) (void)poke_.TryPut(true);
    return true;
  }
  size_t Size() const { return ch_.Size(); }
  // The queue itself: its only consumer is the writer.
  PacketChan& Chan() { return ch_; }

 private:
  friend class TUNWriter;
  PacketChan ch_;
  // Set while the writer waits with a partial batch: the packets that fill
  // it. A put that leaves that many queued pokes the writer.
  std::atomic<size_t> need_{0};
  base::Chan<bool> poke_{1};
};

}  // namespace nexmesh2::daemon::engine
