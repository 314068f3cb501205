// A process-wide queue of one-shot callbacks at steady-clock instants, run on
// one background thread. It backs context deadlines and the real clock's
// timers, so neither needs a thread of its own.
//
// Callbacks run on the timer thread and must be short and must not block;
// they typically cancel a context or put into a channel without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base::detail {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static TimerQueue& Global();

  // Schedules fn at `when`; returns an id for Cancel. Never 0.
  uint64_t Schedule(TimePoint when, std::function<void()> fn);
  // True when the callback was removed before it ran. When it returns false
  // the callback has run or is running now.
  bool Cancel(uint64_t id);

  ~TimerQueue();

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;
};

}  // namespace base::detail
