// Time behind an interface, with a virtual twin for tests.
//
// Now() is the clock's own time line: it follows the monotonic clock and
// never steps when the system's wall clock is set (an NTP sync, a board
// without a battery-backed clock that boots in 1970, an administrator). Every
// timer instant, deadline and period is on that line, so a step of the wall
// clock neither replays due times back to back nor stops them. For the real
// clock it reads as calendar time (it starts at the wall time of the first
// use) but drifts from the wall clock by every step since. Wall() is the wall
// clock itself: for times that leave the process or come from outside it
// (Unix time stamps of peers, expiry claims, log stamps).
//
// Code with timers takes a Clock& so tests run 30 s or 30 min periods in
// microseconds: VirtualClock::Advance moves time forward and fires every
// timer that comes due, in order of due time, with Now() equal to each
// timer's instant while it fires; VirtualClock::StepWall models a step of
// the wall clock.
//
// Timers deliver their firing time on a channel of capacity 1 (Go's
// time.Timer.C): a firing that finds the channel full is dropped, so a
// stale value can be pending after Reset; Reset and Stop report whether the
// timer was still armed, as in Go.
//
// A FuncTimer calls a function when due instead (Go's time.AfterFunc): on the
// process-wide timer thread for the real clock, inside Advance or Set for the
// virtual one. It suits a loop that already waits on a queue of its own: the
// function puts the wake-up there, and no thread is spent forwarding a
// channel. The function must be short and must not block (it shares the
// timer thread with every other timer of the process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A one-shot timer that fires at an instant.
class InstantTimer {
 public:
  virtual ~InstantTimer() = default;
  virtual Chan<TimePoint>& Ch() = 0;
  // Re-arms for `when`; true when the timer had been armed.
  virtual bool Reset(TimePoint when) = 0;
  // Disarms; true when the timer had been armed.
  virtual bool Stop() = 0;
};

// Fires every period until stopped; a tick that finds the channel full is
// dropped (slow receivers see fewer ticks, never a backlog).
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Chan<TimePoint>& Ch() = 0;
  virtual void Reset(Duration period) = 0;
  virtual void Stop() = 0;
};

// A one-shot timer that calls its function with the firing time when due.
// Stop (and the destructor) wait for a call that is running on another
// thread, so once they return the function is not running and will not run
// until Reset; the caller must not hold a lock the function takes. Called
// from inside the function they do not wait.
class FuncTimer {
 public:
  virtual ~FuncTimer() = default;
  // Re-arms for `when`; true when the timer had been armed.
  virtual bool Reset(TimePoint when) = 0;
  // Disarms; true when the timer had been armed.
  virtual bool Stop() = 0;
};

using TimerFunc = std::function<void(TimePoint)>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The time line of timers and deadlines (monotonic; see above).
  virtual TimePoint Now() = 0;
  // The wall clock, which may step either way at any moment. A clock that
  // models no steps reads the same as Now().
  virtual TimePoint Wall() { return Now(); }
  Duration Since(TimePoint t) { return Now() - t; }
  virtual std::unique_ptr<InstantTimer> NewInstantTimer(TimePoint when) = 0;
  std::unique_ptr<InstantTimer> NewTimer(Duration d) { return NewInstantTimer(Now() + d); }
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  virtual std::unique_ptr<FuncTimer> NewFuncTimer(TimePoint when, TimerFunc fn) = 0;
  std::unique_ptr<FuncTimer> AfterFunc(Duration d, TimerFunc fn) {
    return NewFuncTimer(Now() + d, std::move(fn));
  }
  // Waits d; false when ctx ended first.
  bool Sleep(const Context& ctx, Duration d);
};

// The system's clocks: Now() on the monotonic clock, Wall() the wall clock;
// timers run on the process-wide timer thread.
Clock& RealClock();

class VirtualClock final : public Clock {
 public:
  // Starts at 2000-01-01T00:00:00Z unless told otherwise.
  VirtualClock();
  explicit VirtualClock(TimePoint start);
  ~VirtualClock() override;

  TimePoint Now() override;
  // Now() plus every StepWall so far.
  TimePoint Wall() override;
  std::unique_ptr<InstantTimer> NewInstantTimer(TimePoint when) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  std::unique_ptr<FuncTimer> NewFuncTimer(TimePoint when, TimerFunc fn) override;

  // Moves time forward by d, firing due timers in order (a FuncTimer's
  // function runs on the calling thread, with the clock's lock released).
  // The wall clock moves with it.
  void Advance(Duration d);
  // Moves time to t (never backwards), firing due timers in order.
  void Set(TimePoint t);
  // Steps the wall clock by d, forward or back, as setting the system time
  // does: Now() and every timer stay where they are.
  void StepWall(Duration d);
  // Waits until at least n timers or tickers are armed (the code under test
  // has reached its wait); false when ctx ended first.
  bool WaitForTimers(size_t n, const Context& ctx);
  size_t ArmedTimers();

  struct Entry;  // implementation detail

 private:
  friend class VirtualTimer;
  friend class VirtualTicker;
  friend class VirtualFuncTimer;
  uint64_t ArmLocked(TimePoint when, Entry* e);
  void DisarmLocked(uint64_t key);

  std::mutex mu_;
  std::condition_variable armedChanged_;
  TimePoint now_;
  Duration wallOffset_{0};
  uint64_t seq_ = 0;
  std::multimap<std::pair<TimePoint, uint64_t>, Entry*> armed_;
};

}  // namespace base
