// A bounded multi-producer multi-consumer FIFO queue, as a buffered Go channel.
//
// Elements are moved in and out of a ring allocated once at construction, so
// puts and takes allocate nothing. The ring is lock-free: each cell carries a
// sequence number that says whether it is ready to be written or read at a
// given position, and producers and consumers claim positions with one
// compare-and-swap each (a bounded MPMC ring in Dmitry Vyukov's design), so
// producers never queue behind each other on a lock.
//
// Blocking operations wait on a futex and give up when their Context ends
// (they register with the context only when they actually have to wait).
// Wake-ups are cheap: an operation that finds nobody waiting makes no system
// call, and a wake-up releases every waiter of that side at once and clears
// the waiter count, so a burst of puts into a queue that a consumer sleeps on
// costs one wake, not one per element. Putters blocked on a full queue are
// woken when a quarter of it is free (and look again every millisecond on
// their own), so a blocked Put may wait up to about 1 ms after the first
// cell frees up.
//
// Ordering: FIFO by claimed position. A successful put happens-before the
// take that returns its element.
//
// Close: later puts fail with ErrChanClosed (a put that claimed its position
// before Close still lands); takes drain what is queued and then fail with
// ErrChanClosed. Close is idempotent and wakes every waiter. The destructor
// destroys elements still queued; no operation may run concurrently with it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

extern const Error ErrChanClosed;  // "channel closed"

namespace detail {

// The waiters of one side of a channel (takers waiting for an element, or
// putters waiting for room). One 32-bit futex word: the low 16 bits count the
// registered waiters, the high 16 bits are an epoch that every wake-up
// advances. A waiter registers (Prepare), re-checks its condition, then
// sleeps until the epoch moves; a wake-up advances the epoch, zeroes the
// count and wakes every sleeper, so later notifications see no waiter and
// skip the system call until somebody registers again.
class ChanWaiters {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Registers the caller; the result names its epoch for Wait and Cancel.
  uint32_t Prepare() { return word_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  // Withdraws a registration whose epoch has not moved yet.
  void Cancel(uint32_t ticket);
  // Sleeps until the epoch moves past the ticket's or `until` passes.
  void Wait(uint32_t ticket, const std::optional<TimePoint>& until);
  // Wakes the registered waiters, if any. Call after the state change that
  // they wait for, which must be a seq_cst store or read-modify-write.
  void Notify() {
    if (HasWaiters()) Wake(false);
  }
  bool HasWaiters() const { return word_.load(std::memory_order_seq_cst) & kCountMask; }
  // Wakes every waiter, registered or about to sleep (Close, a context end).
  void Interrupt() { Wake(true); }

 private:
  static constexpr uint32_t kCountMask = 0xffff;
  static constexpr uint32_t kEpochOne = 0x10000;
  void Wake(bool always);
  std::atomic<uint32_t> word_{0};
};

}  // namespace detail

template <typename T>
class Chan {
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements move in and out of the ring");

 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Chan(size_t capacity)
      : cap_(capacity ? capacity : 1),
        mask_((cap_ & (cap_ - 1)) == 0 ? cap_ - 1 : 0),
        wakeRoom_(std::max<size_t>(1, cap_ / 4)),
        cells_(std::make_unique<Cell[]>(cap_)) {
    for (size_t i = 0; i < cap_; i++) cells_[i].seq.store(Free(i), std::memory_order_relaxed);
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() {
    uint64_t head = head_.load(std::memory_order_relaxed);
    uint64_t tail = tail_.load(std::memory_order_relaxed) & ~kClosedBit;
    for (; head < tail; head++) {
      Cell& c = CellAt(head);
      if (c.seq.load(std::memory_order_relaxed) == Full(head)) std::destroy_at(c.ptr());
    }
  }

  size_t Capacity() const { return cap_; }
  // The number of queued elements (a snapshot while others put or take).
  size_t Size() const {
    uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_acquire) & ~kClosedBit;
    return tail > head ? static_cast<size_t>(std::min<uint64_t>(tail - head, cap_)) : 0;
  }

  // Puts v unless the queue is full or closed; never waits.
  bool TryPut(T v) { return TryPush(v) == Outcome::kDone; }
  // The same, but a v that did not go in stays with the caller (for owning
  // elements the producer recycles when the queue is full).
  bool TryPutOrKeep(T& v) { return TryPush(v) == Outcome::kDone; }

  // Waits for room. Fails with the context's error or ErrChanClosed.
  Error Put(const Context& ctx, T v) {
    if (auto o = TryPush(v); o != Outcome::kRetry)
      return o == Outcome::kDone ? Error() : ErrChanClosed;
    bool timedOut = false;
    return WaitLoop(
        notFull_, ctx, std::nullopt, timedOut, [&] { return TryPush(v); }, kPutterNap);
  }

  std::optional<T> TryTake() {
    std::optional<T> out;
    (void)TryPop(out);
    return out;
  }

  // Waits for an element. Fails with the context's error, or ErrChanClosed
  // once the queue is closed and empty.
  Result<T> Take(const Context& ctx) {
    auto r = TakeImpl(ctx, std::nullopt);
    if (!r.ok()) return r.error();
    return std::move(**r);
  }

  // Like Take, but also returns nullopt when `until` comes first.
  Result<std::optional<T>> TakeUntil(const Context& ctx, TimePoint until) {
    return TakeImpl(ctx, until);
  }

  // Moves up to out.size() queued elements into out, oldest first, with one
  // claim for all of them; never waits. Returns how many.
  size_t TryTakeBatch(std::span<T> out) {
    if (out.empty()) return 0;
    size_t n = 0;
    (void)PopBatch(out, n);
    return n;
  }

  // Waits for at least one element as Take does, then moves as many as are
  // queued, up to out.size(), into out. Returns how many (at least one).
  Result<size_t> TakeBatch(const Context& ctx, std::span<T> out) {
    return TakeBatchImpl(ctx, out, std::nullopt);
  }

  // Like TakeBatch, but returns 0 when `until` comes first.
  Result<size_t> TakeBatchUntil(const Context& ctx, std::span<T> out, TimePoint until) {
    return TakeBatchImpl(ctx, out, until);
  }

  void Close() {
    tail_.fetch_or(kClosedBit, std::memory_order_seq_cst);
    notEmpty_.Interrupt();
    notFull_.Interrupt();
  }

  bool Closed() const { return tail_.load(std::memory_order_acquire) & kClosedBit; }

 private:
  enum class Outcome { kDone, kRetry, kClosed };

  // Positions count up from 0 and never wrap in practice (2^62). A cell's
  // seq is Free(pos) when the put at pos may fill it and Full(pos) when it
  // holds the element put at pos; the take at pos sets it to Free(pos + cap),
  // the next lap's put. (Two values per position, so that a ring of one
  // cell tells "holds the element of pos" from "free for pos + 1".)
  struct Cell {
    std::atomic<uint64_t> seq{0};
    alignas(T) unsigned char storage[sizeof(T)];
    T* ptr() { return std::launder(reinterpret_cast<T*>(storage)); }
  };
  static constexpr uint64_t kClosedBit = uint64_t{1} << 63;  // in tail_

  static uint64_t Free(uint64_t pos) { return pos * 2; }
  static uint64_t Full(uint64_t pos) { return pos * 2 + 1; }
  Cell& CellAt(uint64_t pos) const { return cells_[mask_ ? pos & mask_ : pos % cap_]; }

  // Moves v into the ring when there is room (v untouched otherwise).
  Outcome TryPush(T& v) {
    uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      if (pos & kClosedBit) return Outcome::kClosed;
      Cell& c = CellAt(pos);
      uint64_t seq = c.seq.load(std::memory_order_acquire);
      auto diff = static_cast<int64_t>(seq - Free(pos));
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::construct_at(c.ptr(), std::move(v));
          c.seq.store(Full(pos),
                      std::memory_order_seq_cst);  // publish; ordered before Notify's load
          notEmpty_.Notify();
          return Outcome::kDone;
        }
      } else if (diff < 0) {
        // The cell still holds the element of the previous lap: full, unless
        // the tail moved meanwhile.
        uint64_t now = tail_.load(std::memory_order_seq_cst);
        if (now == pos) return Outcome::kRetry;
        pos = now;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Moves the oldest element into out when there is one.
  Outcome TryPop(std::optional<T>& out) {
    uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = CellAt(pos);
      uint64_t seq = c.seq.load(std::memory_order_seq_cst);
      auto diff = static_cast<int64_t>(seq - Full(pos));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* p = c.ptr();
          out.emplace(std::move(*p));
          std::destroy_at(p);
          c.seq.store(Free(pos + cap_), std::memory_order_seq_cst);
          NotifyPutters(pos + 1);
          return Outcome::kDone;
        }
      } else if (diff < 0) {
        uint64_t now = head_.load(std::memory_order_seq_cst);
        if (now == pos) return EmptyOutcome(pos);
        pos = now;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Claims every ready element from the head, up to out.size(), at once.
  Outcome PopBatch(std::span<T> out, size_t& n) {
    uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      size_t ready = 0;
      while (ready < out.size() && ready < cap_ &&
             CellAt(pos + ready).seq.load(std::memory_order_seq_cst) == Full(pos + ready)) {
        ready++;
      }
      if (ready == 0) {
        uint64_t seq = CellAt(pos).seq.load(std::memory_order_seq_cst);
        uint64_t now = head_.load(std::memory_order_seq_cst);
        if (now == pos && static_cast<int64_t>(seq - Full(pos)) < 0) return EmptyOutcome(pos);
        pos = now;
        continue;
      }
      if (!head_.compare_exchange_weak(pos, pos + ready, std::memory_order_relaxed)) continue;
      for (size_t i = 0; i < ready; i++) {
        Cell& c = CellAt(pos + i);
        T* p = c.ptr();
        out[i] = std::move(*p);
        std::destroy_at(p);
        c.seq.store(Free(pos + i + cap_), std::memory_order_seq_cst);
      }
      n = ready;
      NotifyPutters(pos + ready);
      return Outcome::kDone;
    }
  }

  // Sleeping putters are woken once a quarter of the ring is free, not for
  // every freed cell: they then refill it in one burst instead of all
  // waking, and all but one going back to sleep, per element. A putter
  // also looks again on its own every kPutterNap, so room that a consumer
  // which stopped taking left behind is found all the same.
  void NotifyPutters(uint64_t head) {
    if (!notFull_.HasWaiters()) return;
    uint64_t tail = tail_.load(std::memory_order_seq_cst) & ~kClosedBit;
    if (tail <= head || cap_ - (tail - head) >= wakeRoom_) notFull_.Notify();
  }
  static constexpr std::chrono::milliseconds kPutterNap{1};

  // Makes sure that ctx's end interrupts the waiters. Subscribing allocates,
  // so the subscriptions of earlier waits are kept for later ones: a routine
  // that waits on this queue under the same context again and again
  // subscribes once. A kept subscription holds its context's state, so a
  // context that is gone is never taken for a new one at the same address.
  // When every slot is taken the subscription lasts for this wait (local).
  void Subscribe(const Context& ctx, Subscription& local) {
    const void* id = ctx.Identity();
    if (!id) return;  // the background context never ends
    std::lock_guard lk(subsMu_);
    for (auto& s : subs_)
      if (s.ContextIdentity() == id) return;
    Subscription sub = ctx.OnDone([this] {
      notEmpty_.Interrupt();
      notFull_.Interrupt();
    });
    for (auto& s : subs_) {
      if (!s.ContextIdentity()) {
        s = std::move(sub);
        return;
      }
    }
    local = std::move(sub);
  }

  // Empty at head position pos: closed and drained, or wait and retry. A put
  // that claimed its position before Close has not published yet when the
  // tail is past pos; its publication notifies us.
  Outcome EmptyOutcome(uint64_t pos) const {
    uint64_t tail = tail_.load(std::memory_order_seq_cst);
    return (tail & kClosedBit) && (tail & ~kClosedBit) == pos ? Outcome::kClosed : Outcome::kRetry;
  }

  Result<std::optional<T>> TakeImpl(const Context& ctx, std::optional<TimePoint> until) {
    std::optional<T> out;
    if (auto o = TryPop(out); o != Outcome::kRetry) {
      if (o == Outcome::kClosed) return ErrChanClosed;
      return out;
    }
    bool timedOut = false;
    if (Error e = WaitLoop(notEmpty_, ctx, until, timedOut, [&] { return TryPop(out); })) return e;
    return out;  // empty when timed out
  }

  Result<size_t> TakeBatchImpl(const Context& ctx, std::span<T> out,
                               std::optional<TimePoint> until) {
    if (out.empty()) return size_t{0};
    size_t n = 0;
    bool timedOut = false;
    if (Error e = WaitLoop(notEmpty_, ctx, until, timedOut, [&] { return PopBatch(out, n); }))
      return e;
    return n;
  }

  // Retries `attempt` until it is done or the queue is closed, sleeping on
  // `side` between tries; gives up when ctx ends or `until` passes (then
  // sets timedOut and returns no error).
  template <class Attempt>
  Error WaitLoop(detail::ChanWaiters& side, const Context& ctx,
                 const std::optional<TimePoint>& until, bool& timedOut, Attempt attempt,
                 std::optional<std::chrono::nanoseconds> nap = std::nullopt) {
    Subscription sub;
    bool subscribed = false;
    for (;;) {
      Outcome o = attempt();
      if (o == Outcome::kDone) return Error();
      if (o == Outcome::kClosed) return ErrChanClosed;
      if (!subscribed) {
        Subscribe(ctx, sub);
        subscribed = true;
      }
      if (ctx.Done()) return ctx.Err();
      if (until && std::chrono::steady_clock::now() >= *until) {
        timedOut = true;
        return Error();
      }
      // Register, then look again: a put or take that ran before we
      // registered is seen now, one that runs after sees us and wakes us.
      uint32_t ticket = side.Prepare();
      o = attempt();
      if (o != Outcome::kRetry) {
        side.Cancel(ticket);
        return o == Outcome::kDone ? Error() : ErrChanClosed;
      }
      if (ctx.Done()) {
        side.Cancel(ticket);
        return ctx.Err();
      }
      if (nap) {
        auto napUntil = std::chrono::steady_clock::now() + *nap;
        side.Wait(ticket, until && *until < napUntil ? *until : napUntil);
      } else {
        side.Wait(ticket, until);
      }
    }
  }

  const size_t cap_;
  const size_t mask_;      // cap_ - 1 when cap_ is a power of two, else 0
  const size_t wakeRoom_;  // free cells that wake sleeping putters
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<uint64_t> tail_{0};  // next put position | kClosedBit
  alignas(64) std::atomic<uint64_t> head_{0};  // next take position
  alignas(64) detail::ChanWaiters notEmpty_;
  alignas(64) detail::ChanWaiters notFull_;
  // Declared after the waiters, so that they are destroyed first: a
  // callback still running is waited for before the waiters go.
  std::mutex subsMu_;
  std::array<Subscription, 4> subs_;
};

}  // namespace base
