// A capacity-1 signal channel: Notify never waits and a burst of notifies
// before the next take coalesces into one.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Notify();
  // Takes a pending signal without waiting.
  bool TryTake();
  // Waits for a signal; false when ctx ended first.
  bool Wait(const Context& ctx);
  // Waits for a signal until tp; false on time-out or when ctx ended first.
  bool WaitUntil(const Context& ctx, std::chrono::steady_clock::time_point tp);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace base
