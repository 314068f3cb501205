// A bounded multi-producer multi-consumer FIFO queue, as a buffered Go channel.
//
// Elements are moved in and out; the ring buffer is allocated once at
// construction, so steady-state puts and takes allocate nothing. Blocking
// operations wait on a thread (mutex + condition variables) and give up when
// their Context ends; they register with the context only when they actually
// have to wait, so the fast paths take one lock and nothing else.
//
// Close: later puts fail with ErrChanClosed; takes drain what is queued and
// then fail with ErrChanClosed. Close is idempotent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

extern const Error ErrChanClosed;  // "channel closed"

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : ring_(capacity ? capacity : 1), cap_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return count_;
  }

  // Puts v unless the queue is full or closed; never waits.
  bool TryPut(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || count_ == cap_) return false;
    PushLocked(std::move(v));
    WakeTakerLocked(lk);
    return true;
  }

  // Waits for room. Fails with the context's error or ErrChanClosed.
  Error Put(const Context& ctx, T v) {
    Subscription sub;  // declared before the lock: released after it
    std::unique_lock lk(mu_);
    if (!closed_ && count_ < cap_) {
      PushLocked(std::move(v));
      WakeTakerLocked(lk);
      return Error();
    }
    bool subscribed = false;
    for (;;) {
      if (closed_) return ErrChanClosed;
      if (count_ < cap_) break;
      if (!subscribed) {
        lk.unlock();
        sub = ctx.OnDone([this] { WakeAll(); });
        subscribed = true;
        lk.lock();
        continue;
      }
      // Checked under the lock right before sleeping: a context that ends
      // after this check wakes us through WakeAll, which needs the lock.
      if (ctx.Done()) return ctx.Err();
      ++waitingPutters_;
      notFull_.wait(lk);
      --waitingPutters_;
    }
    PushLocked(std::move(v));
    WakeTakerLocked(lk);
    return Error();
  }

  std::optional<T> TryTake() {
    std::unique_lock lk(mu_);
    if (count_ == 0) return std::nullopt;
    T v = PopLocked();
    WakePutterLocked(lk);
    return v;
  }

  // Waits for an element. Fails with the context's error, or ErrChanClosed
  // once the queue is closed and empty.
  Result<T> Take(const Context& ctx) {
    auto r = TakeImpl(ctx, std::nullopt);
    if (!r.ok()) return r.error();
    return std::move(**r);
  }

  // Like Take, but also returns nullopt when `until` comes first.
  Result<std::optional<T>> TakeUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
    return TakeImpl(ctx, until);
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  Result<std::optional<T>> TakeImpl(const Context& ctx,
                                    std::optional<std::chrono::steady_clock::time_point> until) {
    Subscription sub;  // declared before the lock: released after it
    std::unique_lock lk(mu_);
    bool subscribed = false;
    for (;;) {
      if (count_ > 0) break;
      if (closed_) return ErrChanClosed;
      if (!subscribed) {
        lk.unlock();
        sub = ctx.OnDone([this] { WakeAll(); });
        subscribed = true;
        lk.lock();
        continue;
      }
      if (ctx.Done()) return ctx.Err();
      ++waitingTakers_;
      if (until) {
        if (notEmpty_.wait_until(lk, *until) == std::cv_status::timeout && count_ == 0 && !closed_) {
          --waitingTakers_;
          if (ctx.Done()) return ctx.Err();
          return std::optional<T>();
        }
      } else {
        notEmpty_.wait(lk);
      }
      --waitingTakers_;
    }
    T v = PopLocked();
    WakePutterLocked(lk);
    return std::optional<T>(std::move(v));
  }

  void PushLocked(T v) {
    ring_[(head_ + count_) % cap_] = std::move(v);
    ++count_;
  }
  T PopLocked() {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % cap_;
    --count_;
    return v;
  }
  void WakeTakerLocked(std::unique_lock<std::mutex>&) {
    if (waitingTakers_ > 0) notEmpty_.notify_one();
  }
  void WakePutterLocked(std::unique_lock<std::mutex>&) {
    if (waitingPutters_ > 0) notFull_.notify_one();
  }
  void WakeAll() {
    std::lock_guard lk(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<std::optional<T>> ring_;
  const size_t cap_;
  size_t head_ = 0;
  size_t count_ = 0;
  int waitingTakers_ = 0;
  int waitingPutters_ = 0;
  bool closed_ = false;
};

}  // namespace base
