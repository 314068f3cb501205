/*
 * Implements the real clock, whose timers run on the global TimerQueue, and a virtual clock whose
 * timers fire only when Set or Advance moves it. Real time reads come from the steady clock
 * shifted onto the wall-time epoch of the first use, and ToSteady maps such instants back for
 * scheduling. Each real timer shares its state with the callbacks it schedules; they reach it
 * through a weak_ptr, and a generation counter turns callbacks of an earlier arming into no-ops.
 * Channel timers deliver the firing instant with TryPut into a one-slot Chan, so a tick that comes
 * while the previous one is unread is dropped. Function timers run their function without the
 * lock, and Stop waits for a call in progress unless it is called from that call.
 */
#include "base/clock.h"

#include <cstdint>
#include <thread>

#include "base/timer_queue.h"

namespace base {

// True when the timer fired first; false when ctx ended before it, since Take then fails.
bool Clock::Sleep(const Context& ctx, Duration d) {
  auto t = NewTimer(d);
  auto r = t->Ch().Take(ctx);
  return r.ok();
}

namespace {

// The real clock's time line: the wall time of the first use, moved on by
// the monotonic clock alone.
struct Anchor {
  int64_t wallNs;
  int64_t monoNs;
};

template <class TP>
int64_t Ns(TP t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

const Anchor& TheAnchor() {
  // Both readings are taken once, on first use, as a function-local static; every later conversion
  // uses the same pair, so MonoNow and ToSteady stay exact inverses.
  static const Anchor a{Ns(std::chrono::system_clock::now()), Ns(std::chrono::steady_clock::now())};
  return a;
}

// base + (t - origin), saturated at the ends of the range.
int64_t Shift(int64_t base, int64_t t, int64_t origin) {
  // Example: base 1000, t 50, origin 20 gives 1030. Overflow in either step clamps to INT64_MIN or
  // INT64_MAX, by the sign of the step.
  int64_t d = 0, r = 0;
  if (__builtin_sub_overflow(t, origin, &d)) return t < origin ? INT64_MIN : INT64_MAX;
  if (__builtin_add_overflow(base, d, &r)) return d < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

TimePoint MonoNow() {
  const Anchor& a = TheAnchor();
  // Wall time at the anchor plus the steady time elapsed since then: monotonic, and unmoved by
  // later wall-clock steps.
  const int64_t ns = Shift(a.wallNs, Ns(std::chrono::steady_clock::now()), a.monoNs);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Exact: no reading of the wall clock takes part, so a step of it between
// computing `when` and arming changes nothing. Far instants (TimePoint::max
// as "never") saturate instead of wrapping.
std::chrono::steady_clock::time_point ToSteady(TimePoint when) {
  const Anchor& a = TheAnchor();
  // The inverse of MonoNow: the steady anchor plus the instant's distance from the wall anchor.
  const int64_t ns = Shift(a.monoNs, Ns(when), a.wallNs);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

// Shared between a real timer and its scheduled callback, so a callback that
// is already running when the timer is destroyed still finds live state.
struct RealState {
  Chan<TimePoint> ch{1};
  std::mutex mu;
  uint64_t id = 0;   // TimerQueue id while armed
  uint64_t gen = 0;  // bumped on every Reset/Stop, invalidates old callbacks
  Duration period{0};
};

void ArmReal(const std::shared_ptr<RealState>& s, std::chrono::steady_clock::time_point at) {
  std::weak_ptr<RealState> weak = s;
  uint64_t gen = s->gen;
  // The callback keeps only a weak_ptr, so the queue does not keep a destroyed timer's state
  // alive. It captures gen, so a stale arming returns at once. It also captures at, so a ticker
  // re-arms from the scheduled instant rather than from when the callback ran, and its ticks do
  // not drift with callback delay.
  s->id = detail::TimerQueue::Global().Schedule(at, [weak, gen, at] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    if (st->gen != gen) return;
    st->id = 0;
    // The channel holds one value: if the previous tick is unread, TryPut fails and this tick is
    // lost.
    st->ch.TryPut(MonoNow());
    if (st->period.count() > 0) {
      // This runs under st->mu, so a concurrent Reset or Stop waits and then cancels this new id.
      ArmReal(st, at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(st->period));
    }
  });
}

bool DisarmReal(RealState& s) {
  // Bumped even when nothing is armed, so a callback that is already waiting for mu finds a newer
  // gen and does nothing. Returns whether an arming was pending.
  s.gen++;
  if (s.id == 0) return false;
  detail::TimerQueue::Global().Cancel(s.id);
  s.id = 0;
  return true;
}

class RealInstantTimer final : public InstantTimer {
 public:
  explicit RealInstantTimer(TimePoint when) { Reset(when); }
  ~RealInstantTimer() override { Stop(); }
  Chan<TimePoint>& Ch() override { return s_->ch; }
  bool Reset(TimePoint when) override {
    std::lock_guard lk(s_->mu);
    bool was = DisarmReal(*s_);
    ArmReal(s_, ToSteady(when));
    return was;
  }
  bool Stop() override {
    std::lock_guard lk(s_->mu);
    return DisarmReal(*s_);
  }

 private:
  std::shared_ptr<RealState> s_ = std::make_shared<RealState>();
};

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration period) { Reset(period); }
  ~RealTicker() override { Stop(); }
  Chan<TimePoint>& Ch() override { return s_->ch; }
  void Reset(Duration period) override {
    std::lock_guard lk(s_->mu);
    DisarmReal(*s_);
    s_->period = period;
    // The first tick comes one period from now; after that the callback re-arms at fixed steps
    // from it.
    ArmReal(s_, std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
  }
  void Stop() override {
    std::lock_guard lk(s_->mu);
    DisarmReal(*s_);
  }

 private:
  std::shared_ptr<RealState> s_ = std::make_shared<RealState>();
};

// A real FuncTimer's state, shared with its scheduled callbacks like
// RealState. `running` is set while the function runs, by `runner`.
struct RealFuncState {
  explicit RealFuncState(TimerFunc f) : fn(std::move(f)) {}
  const TimerFunc fn;
  std::mutex mu;
  std::condition_variable idle;
  uint64_t id = 0;
  uint64_t gen = 0;
  bool running = false;
  std::thread::id runner;
};

void ArmFunc(const std::shared_ptr<RealFuncState>& s, std::chrono::steady_clock::time_point at) {
  std::weak_ptr<RealFuncState> weak = s;
  uint64_t gen = s->gen;
  s->id = detail::TimerQueue::Global().Schedule(at, [weak, gen] {
    auto st = weak.lock();
    if (!st) return;
    std::unique_lock lk(st->mu);
    if (st->gen != gen) return;
    st->id = 0;
    // running and runner are set under mu before fn runs without it, so Stop can see the call and
    // wait for it to finish.
    st->running = true;
    st->runner = std::this_thread::get_id();
    lk.unlock();
    st->fn(MonoNow());
    lk.lock();
    st->running = false;
    st->runner = {};
    st->idle.notify_all();
  });
}

bool DisarmFunc(RealFuncState& s) {
  s.gen++;
  if (s.id == 0) return false;
  detail::TimerQueue::Global().Cancel(s.id);
  s.id = 0;
  return true;
}

class RealFuncTimer final : public FuncTimer {
 public:
  RealFuncTimer(TimePoint when, TimerFunc fn) : s_(std::make_shared<RealFuncState>(std::move(fn))) {
    Reset(when);
  }
  ~RealFuncTimer() override { Stop(); }
  bool Reset(TimePoint when) override {
    std::lock_guard lk(s_->mu);
    bool was = DisarmFunc(*s_);
    ArmFunc(s_, ToSteady(when));
    return was;
  }
  bool Stop() override {
    std::unique_lock lk(s_->mu);
    bool was = DisarmFunc(*s_);
    // A running call may re-arm the timer: disarm again once it is over.
    while (s_->running && s_->runner != std::this_thread::get_id()) {
      s_->idle.wait(lk);
      was = DisarmFunc(*s_) || was;
    }
    return was;
  }

 private:
  std::shared_ptr<RealFuncState> s_;
};

class System final : public Clock {
 public:
  TimePoint Now() override { return MonoNow(); }
  TimePoint Wall() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<InstantTimer> NewInstantTimer(TimePoint when) override {
    return std::make_unique<RealInstantTimer>(when);
  }
  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<RealTicker>(period);
  }
  std::unique_ptr<FuncTimer> NewFuncTimer(TimePoint when, TimerFunc fn) override {
    return std::make_unique<RealFuncTimer>(when, std::move(fn));
  }
};

}  // namespace

Clock& RealClock() {
  // One System for the whole process, built on first use.
  static System system;
  return system;
}

// ---- virtual clock ----

struct VirtualClock::Entry {
  Chan<TimePoint> ch{1};
  uint64_t key = 0;  // 0: not armed
  Duration period{0};
  // A FuncTimer's: it fires into fn, not ch. Its timer owns the entry with
  // `self`, so a function that destroys its own timer leaves the entry to
  // the call until it returns.
  TimerFunc fn;
  std::weak_ptr<Entry> self;
  int running = 0;  // calls of fn in progress
  std::thread::id runner;
};

class VirtualTimer final : public InstantTimer {
 public:
  VirtualTimer(VirtualClock& c, TimePoint when) : c_(c) { Reset(when); }
  ~VirtualTimer() override { Stop(); }
  Chan<TimePoint>& Ch() override { return e_.ch; }
  bool Reset(TimePoint when) override {
    std::lock_guard lk(c_.mu_);
    bool was = e_.key != 0;
    c_.DisarmLocked(e_.key);
    // Keys start at 1, so 0 stays free to mean unarmed; the destructor's Stop removes the entry
    // pointer before the entry goes.
    e_.key = c_.ArmLocked(when, &e_);
    return was;
  }
  bool Stop() override {
    std::lock_guard lk(c_.mu_);
    bool was = e_.key != 0;
    c_.DisarmLocked(e_.key);
    e_.key = 0;
    return was;
  }

 private:
  VirtualClock& c_;
  VirtualClock::Entry e_;
};

class VirtualTicker final : public Ticker {
 public:
  VirtualTicker(VirtualClock& c, Duration period) : c_(c) { Reset(period); }
  ~VirtualTicker() override { Stop(); }
  Chan<TimePoint>& Ch() override { return e_.ch; }
  void Reset(Duration period) override {
    std::lock_guard lk(c_.mu_);
    c_.DisarmLocked(e_.key);
    e_.period = period;
    // The first tick comes one period after the virtual now; Set re-arms the ticker from each
    // firing time.
    e_.key = c_.ArmLocked(c_.now_ + period, &e_);
  }
  void Stop() override {
    std::lock_guard lk(c_.mu_);
    c_.DisarmLocked(e_.key);
    e_.key = 0;
  }

 private:
  VirtualClock& c_;
  VirtualClock::Entry e_;
};

class VirtualFuncTimer final : public FuncTimer {
 public:
  VirtualFuncTimer(VirtualClock& c, TimePoint when, TimerFunc fn)
      : c_(c), e_(std::make_shared<VirtualClock::Entry>()) {
    e_->fn = std::move(fn);
    // self lets Set hold a shared_ptr to the entry for the length of a call, so the function may
    // destroy this timer.
    e_->self = e_;
    Reset(when);
  }
  ~VirtualFuncTimer() override { Stop(); }
  bool Reset(TimePoint when) override {
    std::lock_guard lk(c_.mu_);
    bool was = e_->key != 0;
    c_.DisarmLocked(e_->key);
    e_->key = c_.ArmLocked(when, e_.get());
    return was;
  }
  bool Stop() override {
    std::unique_lock lk(c_.mu_);
    bool was = disarmLocked();
    // Set notifies armedChanged_ after each call. The wait is skipped when Stop runs inside the
    // function's own call.
    while (e_->running > 0 && e_->runner != std::this_thread::get_id()) {
      c_.armedChanged_.wait(lk);
      was = disarmLocked() || was;
    }
    return was;
  }

 private:
  bool disarmLocked() {
    bool was = e_->key != 0;
    c_.DisarmLocked(e_->key);
    e_->key = 0;
    return was;
  }
  VirtualClock& c_;
  std::shared_ptr<VirtualClock::Entry> e_;
};

VirtualClock::VirtualClock() : VirtualClock(TimePoint(std::chrono::seconds(946684800))) {}
VirtualClock::VirtualClock(TimePoint start) : now_(start) {}
VirtualClock::~VirtualClock() = default;

TimePoint VirtualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

TimePoint VirtualClock::Wall() {
  std::lock_guard lk(mu_);
  return now_ + wallOffset_;
}

void VirtualClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  wallOffset_ += d;
}

std::unique_ptr<InstantTimer> VirtualClock::NewInstantTimer(TimePoint when) {
  return std::make_unique<VirtualTimer>(*this, when);
}

std::unique_ptr<Ticker> VirtualClock::NewTicker(Duration period) {
  return std::make_unique<VirtualTicker>(*this, period);
}

std::unique_ptr<FuncTimer> VirtualClock::NewFuncTimer(TimePoint when, TimerFunc fn) {
  return std::make_unique<VirtualFuncTimer>(*this, when, std::move(fn));
}

uint64_t VirtualClock::ArmLocked(TimePoint when, Entry* e) {
  uint64_t key = ++seq_;
  // armed_ is ordered by (when, key), so timers due at the same instant fire in the order they
  // were armed.
  armed_.emplace(std::make_pair(when, key), e);
  armedChanged_.notify_all();
  return key;
}

void VirtualClock::DisarmLocked(uint64_t key) {
  if (key == 0) return;
  // A linear scan by key, because the map is ordered by time first.
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (it->first.second == key) {
      armed_.erase(it);
      break;
    }
  }
  armedChanged_.notify_all();
}

void VirtualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  Set(target);
}

void VirtualClock::Set(TimePoint target) {
  std::unique_lock lk(mu_);
  // Fires every entry due by target, in time order, re-reading the front each time. A ticker
  // re-armed inside the loop therefore fires again in the same call when its next time is due too.
  // Example: advancing a 1 s ticker by 3 s fires it at 1, 2 and 3 s, but its channel keeps only
  // the first unread value.
  while (!armed_.empty() && armed_.begin()->first.first <= target) {
    auto it = armed_.begin();
    TimePoint when = it->first.first;
    Entry* e = it->second;
    armed_.erase(it);
    // now_ moves to each timer's time as it fires; an entry armed for the past leaves it
    // unchanged.
    if (when > now_) now_ = when;
    // Cleared before firing: a FuncTimer stays unarmed after its call unless it is Reset.
    e->key = 0;
    if (e->fn) {
      // Stop waits while running is set; `hold` keeps the entry for a
      // function that destroys its own timer.
      const TimePoint at = now_;
      std::shared_ptr<Entry> hold = e->self.lock();
      e->running++;
      e->runner = std::this_thread::get_id();
      lk.unlock();
      e->fn(at);
      lk.lock();
      e->running--;
      if (e->running == 0) e->runner = {};
      armedChanged_.notify_all();
      // use_count 1 means the timer was destroyed during the call, so this hold is the entry's
      // last owner.
      if (hold.use_count() == 1) {
        // The last owner: the function and what it holds go without our lock.
        lk.unlock();
        hold.reset();
        lk.lock();
      }
      continue;
    }
    e->ch.TryPut(now_);
    if (e->period.count() > 0) e->key = ArmLocked(when + e->period, e);
  }
  // With nothing left due, the clock lands on target; a target earlier than now_ leaves the clock
  // where it is.
  if (target > now_) now_ = target;
  armedChanged_.notify_all();
}

bool VirtualClock::WaitForTimers(size_t n, const Context& ctx) {
  // The callback takes mu_ before it notifies, so a context end cannot fall between the predicate
  // check and the wait and be missed.
  Subscription sub = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    armedChanged_.notify_all();
  });
  std::unique_lock lk(mu_);
  armedChanged_.wait(lk, [&] { return armed_.size() >= n || ctx.Done(); });
  // True when n timers are armed; false when ctx ended first.
  return armed_.size() >= n;
}

size_t VirtualClock::ArmedTimers() {
  std::lock_guard lk(mu_);
  return armed_.size();
}

}  // namespace base
