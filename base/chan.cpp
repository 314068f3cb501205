#include "base/chan.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace base {

const Error ErrChanClosed = New("channel closed");

namespace detail {

namespace {

// The futex word is the atomic's own storage (lock-free, same size).
uint32_t* FutexAddr(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }

}  // namespace

void ChanWaiters::Cancel(uint32_t ticket) {
  uint32_t cur = word_.load(std::memory_order_seq_cst);
  // Still counted only while our epoch is current; a wake-up already
  // cleared the count otherwise.
  while ((cur & ~kCountMask) == (ticket & ~kCountMask)) {
    if (word_.compare_exchange_weak(cur, cur - 1, std::memory_order_seq_cst)) return;
  }
}

void ChanWaiters::Wait(uint32_t ticket, const std::optional<TimePoint>& until) {
  timespec ts{};
  if (until) {
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures
    // absolute time-outs on.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  for (;;) {
    uint32_t cur = word_.load(std::memory_order_acquire);
    if ((cur & ~kCountMask) != (ticket & ~kCountMask)) return;  // woken
    long r = syscall(SYS_futex, FutexAddr(word_), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, cur,
                     until ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) {
      Cancel(ticket);
      return;
    }
    // Woken, interrupted, or the word changed (another waiter registered):
    // look at the epoch again.
  }
}

void ChanWaiters::Wake(bool always) {
  uint32_t cur = word_.load(std::memory_order_seq_cst);
  for (;;) {
    if (!always && (cur & kCountMask) == 0) return;
    const uint32_t next = (cur & ~kCountMask) + kEpochOne;  // next epoch, nobody counted
    if (word_.compare_exchange_weak(cur, next, std::memory_order_seq_cst)) break;
  }
  syscall(SYS_futex, FutexAddr(word_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace detail
}  // namespace base
