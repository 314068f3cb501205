/*
 * Implements Signal as one pending flag under mu_: Notify sets it and wakes one waiter, while
 * TryTake and the waits clear it, and a waiter also wakes when its Context ends.
 */
#include "base/signal.h"

namespace base {

void Signal::Notify() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::TryTake() {
  std::lock_guard lk(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

bool Signal::Wait(const Context& ctx) {
  return WaitUntil(ctx, std::chrono::steady_clock::time_point::max());
}

bool Signal::WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point tp) {
  // The callback takes mu_ before notifying, so its wake cannot fall between the waiter's Done
  // check and its cv_ wait, which both happen under mu_.
  Subscription sub = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (ctx.Done()) return false;
    if (tp == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, tp) == std::cv_status::timeout) {
      if (pending_) {
        pending_ = false;
        return true;
      }
      return false;
    }
  }
}

}  // namespace base
