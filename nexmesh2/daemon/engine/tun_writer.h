// The TUN writer's batching: packets queued for the TUN device go out in
// batches of the device's batch size, a batch written when it is full or
// kTUNWriteWait after its first packet came, whichever is first.
//
// The deadline is taken on the clock interface, so tests hold it in virtual
// time; the writer waits for it with a timed wait (no timer thread, nothing
// allocated), and on waking compares the clock with the deadline. A clock
// that stands still (a test's) is looked at again after at most
// kTUNWriteWait of real time.
//
// While a batch waits for its deadline, packets that come are left in the
// queue and wake the writer only once there are enough to fill the batch:
// one wake-up per batch, not one per frame a stream delivers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "nexmesh2/daemon/engine/packet.h"
#include "nexmesh2/daemon/engine/tun_queue.h"

namespace nexmesh2::daemon::engine {

// The longest a packet waits for its batch to fill.
inline constexpr std::chrono::milliseconds kTUNWriteWait{1};

class TUNWriter {
 public:
  // Writes one batch: every buffer holds kHeadroom bytes, then the packet.
  using WriteFn = std::function<base::Error(std::span<const std::span<uint8_t>> bufs)>;

  // in: the queue it takes from (its only consumer); batch: the device's
  // batch size; write: the device; room: the readers to wake as it takes.
  TUNWriter(TUNQueue& in, Packets& pools, base::Clock& clock, size_t batch, WriteFn write,
            Room& room);
  TUNWriter(const TUNWriter&) = delete;
  TUNWriter& operator=(const TUNWriter&) = delete;

  // Until ctx ends; a failed write loses its batch, is handed to onError and
  // writing goes on. What is still gathered at the end goes back to the
  // pools.
  void Run(const base::Context& ctx, const std::function<void(const base::Error&)>& onError);
  // Batches that began to wait so far (tests: the writer has taken a
  // packet and set its deadline).
  uint64_t Waits() const { return waits_.load(std::memory_order_acquire); }

 private:
  void flush(const std::function<void(const base::Error&)>& onError);

  TUNQueue& in_;
  Packets& pools_;
  base::Clock& clock_;
  const size_t batchSize_;
  WriteFn write_;
  Room& room_;
  std::vector<pkgs::xpool::Buffer> batch_;
  std::vector<std::span<uint8_t>> spans_;
  std::atomic<uint64_t> waits_{0};
};

}  // namespace nexmesh2::daemon::engine
