/*
 * Runs the TUN writer: it takes packets from the queue into a batch, writes the batch when it is
 * full or when its deadline on the clock passes, and returns each buffer to the pools. Run does a
 * blocking take while no batch is gathered, and a timed wait on the poke channel while one is.
 * During that wait, `need_` tells producers how many queued packets end it.
 */
#include "nexmesh2/daemon/engine/tun_writer.h"

#include <algorithm>

namespace nexmesh2::daemon::engine {

TUNWriter::TUNWriter(TUNQueue& in, Packets& pools, base::Clock& clock, size_t batch, WriteFn write,
                     Room& room)
    : in_(in),
      pools_(pools),
      clock_(clock),
      batchSize_(batch ? batch : 1),
      write_(std::move(write)),
      room_(room) {
  batch_.reserve(batchSize_);
  spans_.reserve(batchSize_);
}

void TUNWriter::flush(const std::function<void(const base::Error&)>& onError) {
  spans_.clear();
  for (auto& buf : batch_) spans_.emplace_back(buf.span());
  base::Error err = write_(std::span<const std::span<uint8_t>>(spans_));
  // Buffers go back to the pool whatever the write returned; onError runs only after the batch is
  // cleared.
  for (auto& buf : batch_) pools_.Buffers().Put(std::move(buf));
  batch_.clear();
  if (err && onError) onError(err);
}

void TUNWriter::Run(const base::Context& ctx,
                    const std::function<void(const base::Error&)>& onError) {
  std::vector<PayloadPtr> got(batchSize_);
  // The deadline of the batch being gathered, while one is.
  bool waiting = false;
  base::TimePoint due{};
  while (true) {
    // The room is what the batch still lacks, at least one because a full batch is flushed before
    // the next pass; for example, a batch size of 8 holding 3 takes up to 5.
    std::span<PayloadPtr> room(got.data(), batchSize_ - batch_.size());
    base::Result<size_t> r = size_t{0};
    if (waiting) {
      // Until the deadline, or until enough has come to fill the batch.
      const auto left = std::clamp<base::Duration>(due - clock_.Now(), base::Duration::zero(),
                                                   base::Duration(kTUNWriteWait));
      // The need is published before the queue size is read, so a producer's put either shows up
      // in this check or sees the need and pokes.
      in_.need_.store(room.size(), std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (in_.Size() < room.size()) {
        auto w = in_.poke_.TakeUntil(ctx, std::chrono::steady_clock::now() + left);
        if (!w.ok()) {
          // The need is cleared on every way out of the wait, so producers stop poking.
          in_.need_.store(0, std::memory_order_seq_cst);
          break;
        }
      }
      in_.need_.store(0, std::memory_order_seq_cst);
      // This take may return zero after a timeout; the deadline check below then decides whether
      // to flush.
      r = in_.ch_.TryTakeBatch(room);
    } else {
      r = in_.ch_.TakeBatch(ctx, room);
    }
    if (!r.ok()) break;
    for (size_t i = 0; i < *r; ++i) {
      batch_.push_back(std::move(got[i]->Data));
      pools_.PutRecord(std::move(got[i]));
    }
    // Readers are woken only when something was taken and room was made.
    if (*r) room_.Notify();
    if (batch_.size() >= batchSize_) {
      flush(onError);
      waiting = false;
    } else if (!batch_.empty()) {
      if (!waiting) {
        waiting = true;
        due = clock_.Now() + base::Duration(kTUNWriteWait);
        // Counted once per batch, when its deadline is set.
        waits_.fetch_add(1, std::memory_order_release);
      } else if (clock_.Now() >= due) {
        flush(onError);
        waiting = false;
      }
    }
  }
  // When ctx ends, the buffers still gathered go back to the pool unwritten.
  for (auto& buf : batch_) pools_.Buffers().Put(std::move(buf));
  batch_.clear();
}

}  // namespace nexmesh2::daemon::engine
