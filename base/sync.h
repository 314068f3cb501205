// Small synchronisation helpers in the manner of Go's sync package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// Counts outstanding work; Wait blocks until the count is zero. Go() runs a
// function on a new thread that Wait (or the destructor) joins, so nothing
// started through a WaitGroup is ever detached.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  ~WaitGroup() { Wait(); }

  void Add(int n);
  void Done() { Add(-1); }
  void Go(std::function<void()> fn);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::thread> threads_;
};

// Runs a function once; concurrent callers wait until the first has finished
// (Go's sync.Once), so after Do returns the effect is visible to the caller.
class Once {
 public:
  template <typename F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Collapses concurrent calls with the same key into one execution; every
// caller receives the result of that execution (Go's singleflight.Group).
template <typename T>
class SingleFlight {
 public:
  Result<T> Do(const std::string& key, const std::function<Result<T>()>& fn, bool* shared = nullptr) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto c = it->second;
      c->dups++;
      c->cv.wait(lk, [&] { return c->done; });
      if (shared) *shared = true;
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.unlock();
    Result<T> r = fn();
    lk.lock();
    c->result.emplace(r);
    c->done = true;
    calls_.erase(key);
    if (shared) *shared = c->dups > 0;
    c->cv.notify_all();
    return r;
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    int dups = 0;
    std::optional<Result<T>> result;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

// Runs a function when the scope ends unless dismissed.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
[[nodiscard]] ScopeGuard<F> Defer(F f) {
  return ScopeGuard<F>(std::move(f));
}

}  // namespace base
