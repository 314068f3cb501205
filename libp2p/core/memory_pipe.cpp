/*
 * Provides a connected pair of in-memory byte-stream ends that share one Shared state under a
 * single mutex. Each end writes into its own Direction and reads from the peer's, and each
 * Direction is a deque bounded by the shared capacity. Read and Write check the flags and buffer
 * under the lock, then release it and wait on a signal when they cannot proceed, and re-check from
 * the top when woken. CloseWrite, Close, Reset and the destructor only set flags or clear buffers,
 * then notify so that blocked callers wake and see the new state.
 */
#include "libp2p/core/memory_pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "libp2p/core/async_signal.h"

namespace libp2p::core {

namespace {

// One direction of the pipe.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
  std::deque<uint8_t> buf;
  bool write_closed = false;  // writer half-closed: reader gets EOF after buf
  bool read_closed = false;   // reader closed: writer fails
  bool reset = false;
  AsyncSignal readable;
  AsyncSignal writable;
};

}  // namespace

struct MemoryPipeEnd::Shared {
  // ex is declared before dir, so it is already initialised when it is passed to each Direction's
  // signals.
  Shared(asio::any_io_executor e, size_t cap) : ex(std::move(e)), capacity(cap), dir{Direction(ex), Direction(ex)} {}
  asio::any_io_executor ex;
  size_t capacity;
  std::mutex mu;
  // dir[i] carries bytes written by side i.
  Direction dir[2];
  // Indexed by writing side, like dir, so an end's Stats read stats[side_].
  MemoryPipeStats stats[2];

  // Wakes every waiter in both directions, whichever way it is blocked, so each one loops back and
  // re-checks the flags under the lock.
  void WakeAll() {
    for (auto& d : dir) {
      d.readable.Notify();
      d.writable.Notify();
    }
  }
};

asio::awaitable<base::Result<size_t>> MemoryPipeEnd::Read(std::span<uint8_t> buf) {
  // An end reads what the peer wrote: side 0 reads dir[1], and side 1 reads dir[0].
  Direction& d = s_->dir[1 - side_];
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      // Reset and close are checked before the empty-span case, so even a zero-byte Read reports a
      // dead stream.
      if (d.reset) co_return ErrStreamReset;
      if (d.read_closed) co_return ErrClosed;
      if (buf.empty()) co_return size_t{0};
      if (!d.buf.empty()) {
        size_t n = std::min(buf.size(), d.buf.size());
        std::copy_n(d.buf.begin(), n, buf.begin());
        d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<std::ptrdiff_t>(n));
        // Freeing space is what lets a writer blocked on a full buffer continue.
        d.writable.Notify();
        co_return n;
      }
      // EOF is reported only once the buffered bytes are drained.
      if (d.write_closed) co_return ErrEOF;
    }
    // The wait happens outside the lock's scope, so the writer can take the mutex; afterwards the
    // loop repeats every check.
    co_await d.readable.Wait();
  }
}

asio::awaitable<base::Error> MemoryPipeEnd::Write(std::span<const uint8_t> data) {
  Direction& d = s_->dir[side_];
  bool counted = false;
  while (!data.empty()) {
    {
      std::lock_guard lk(s_->mu);
      if (d.reset) co_return ErrStreamReset;
      if (d.write_closed) co_return ErrClosed;
      if (d.read_closed) co_return ErrStreamReset;
      // Counted once per call, however many chunks it takes: 10000 bytes through a 64-byte buffer
      // is 157 chunks but one write. An empty span never enters the loop and is not counted.
      if (!counted) {
        s_->stats[side_].writes++;
        counted = true;
      }
      // The min clamps room to zero instead of letting the unsigned subtraction wrap.
      size_t room = s_->capacity - std::min(s_->capacity, d.buf.size());
      if (room > 0) {
        size_t n = std::min(room, data.size());
        d.buf.insert(d.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        s_->stats[side_].bytes_written += n;
        data = data.subspan(n);
        d.readable.Notify();
        continue;
      }
    }
    co_await d.writable.Wait();
  }
  co_return base::Error();
}

base::Result<size_t> MemoryPipeEnd::TryWrite(std::span<const uint8_t> data) {
  Direction& d = s_->dir[side_];
  std::lock_guard lk(s_->mu);
  if (d.reset) return ErrStreamReset;
  if (d.write_closed) return ErrClosed;
  if (d.read_closed) return ErrStreamReset;
  const size_t room = s_->capacity - std::min(s_->capacity, d.buf.size());
  const size_t n = std::min(room, data.size());
  // When nothing fits, the call returns 0 and leaves the stats untouched.
  if (n == 0) return size_t{0};
  d.buf.insert(d.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  s_->stats[side_].writes++;
  s_->stats[side_].bytes_written += n;
  d.readable.Notify();
  return n;
}

asio::awaitable<base::Error> MemoryPipeEnd::CloseWrite() {
  std::lock_guard lk(s_->mu);
  Direction& d = s_->dir[side_];
  d.write_closed = true;
  d.readable.Notify();
  d.writable.Notify();
  co_return base::Error();
}

asio::awaitable<base::Error> MemoryPipeEnd::Close() {
  std::lock_guard lk(s_->mu);
  s_->dir[side_].write_closed = true;
  Direction& in = s_->dir[1 - side_];
  in.read_closed = true;
  // Unread bytes from the peer are dropped, since this end can no longer read them.
  in.buf.clear();
  s_->WakeAll();
  co_return base::Error();
}

void MemoryPipeEnd::Reset() {
  std::lock_guard lk(s_->mu);
  for (auto& d : s_->dir) {
    d.reset = true;
    d.buf.clear();
  }
  s_->WakeAll();
}

// The survivor's shared_ptr keeps Shared alive, and the reset makes its pending and later calls
// fail with ErrStreamReset.
MemoryPipeEnd::~MemoryPipeEnd() { Reset(); }

asio::any_io_executor MemoryPipeEnd::GetExecutor() { return s_->ex; }

MemoryPipeStats MemoryPipeEnd::Stats() const {
  std::lock_guard lk(s_->mu);
  return s_->stats[side_];
}

std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> MemoryPipe(
    asio::any_io_executor ex, size_t capacity) {
  // Capacity is raised to at least 1; with 0, room would always be zero and Write would wait
  // forever.
  auto s = std::make_shared<MemoryPipeEnd::Shared>(std::move(ex), std::max<size_t>(capacity, 1));
  return {std::make_unique<MemoryPipeEnd>(s, 0), std::make_unique<MemoryPipeEnd>(s, 1)};
}

}  // namespace libp2p::core
