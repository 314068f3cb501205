// Cancellation and deadlines passed down a call chain, as Go's context.Context.
//
// A Context is a cheap, copyable handle. Background() never ends. A derived
// context (WithCancel, WithTimeout, WithDeadline) ends when its cancel
// function is called, when its deadline passes, or when its parent ends,
// whichever comes first; its Err() then says why and never changes again.
//
// Waiting works from both worlds: a thread blocks in Wait/WaitFor, a
// coroutine co_awaits AsyncWait() (which also honours Asio per-operation
// cancellation, so it composes with awaitable operators). OnDone registers a
// callback that runs exactly once when the context ends, on the thread that
// ended it (or at once, on the caller's thread, when it already has).
//
// Thread safety: every operation may be called from any thread. Callbacks
// run without any context lock held.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// Err() of a context whose cancel function was called.
extern const Error ErrCanceled;  // "context canceled"
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed (unless it already ran).
// After the destructor returns, the callback is not running and never will.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();
  // The state of the context subscribed to (null when none); equal to
  // Context::Identity() of that context. The subscription keeps the state
  // alive, so the identity is not reused while it is held.
  const void* ContextIdentity() const { return s_.get(); }

 private:
  friend class Context;
  Subscription(std::shared_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The root context: never ends, has no deadline.
  static Context Background();
  // Same as Background(); Go code uses it for "not decided yet".
  static Context TODO() { return Background(); }

  bool Done() const;
  Error Err() const;
  // Names this context's state: copies of a context share it; null for the
  // background context, which never ends.
  const void* Identity() const { return s_.get(); }
  std::optional<TimePoint> Deadline() const;

  void Wait() const;
  // Waits at most d; true when the context has ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until the context ends or tp; true when the context has ended.
  bool WaitUntil(TimePoint tp) const;
  // Completes when the context ends (or the awaiting operation is cancelled).
  boost::asio::awaitable<void> AsyncWait() const;

  // fn runs once when the context ends; at once if it already has.
  // Background() never ends, so fn is dropped and the subscription is empty.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;  // null: Background
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace base
