#include "nexmesh2/daemon/engine/tun_writer.h"

namespace nexmesh2::daemon::engine {

TUNWriter::TUNWriter(PacketChan& in, Packets& pools, base::Clock& clock, size_t batch,
                     WriteFn write, Room& room)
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
  // Its expiry puts an empty record in the queue, which only this writer
  // takes: the wake-up comes by the way packets come. When the queue is
  // full the wake-up is lost, but then a full batch is on its way.
  std::unique_ptr<base::FuncTimer> timer;
  while (true) {
    std::span<PayloadPtr> room(got.data(), batchSize_ - batch_.size());
    auto r = in_.TakeBatch(ctx, room);
    if (!r.ok()) break;
    bool expired = false;
    for (size_t i = 0; i < *r; ++i) {
      if (!got[i]) {
        expired = true;
        continue;
      }
      batch_.push_back(std::move(got[i]->Data));
      pools_.PutRecord(std::move(got[i]));
    }
    room_.Notify();
    if (batch_.size() >= batchSize_) {
      flush(onError);
      if (waiting) {
        timer->Stop();  // so that no stale expiry follows
        waiting = false;
      }
    } else if (!batch_.empty()) {
      if (!waiting) {
        waiting = true;
        due = clock_.Now() + base::Duration(kTUNWriteWait);
        if (timer) {
          timer->Reset(due);
        } else {
          timer = clock_.NewFuncTimer(due, [this](base::TimePoint) { (void)in_.TryPut(nullptr); });
        }
      } else if (expired && clock_.Now() >= due) {
        flush(onError);
        waiting = false;
      }
    }
  }
  if (timer) timer->Stop();
  for (auto& buf : batch_) pools_.Buffers().Put(std::move(buf));
  batch_.clear();
}

}  // namespace nexmesh2::daemon::engine
