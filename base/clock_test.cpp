/*
 * Tests VirtualClock and RealClock: due-time order, what Reset and Stop report, dropped ticks,
 * wall steps, waking sleepers, and FuncTimer behaviour around Stop, destruction and self
 * re-arming. Virtual tests move time only through Advance and read channels with TryTake, so
 * nothing depends on real scheduling. Real-clock tests bound each wait at 5 s, so a timer that
 * never fires fails the test instead of hanging it.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Timers are created out of due order. Advance(1min) fires only the 30 s one, and its value is
// start+30s, not the end of the advance.
TEST(VirtualClock, AdvanceFiresDueTimersInOrder) {
  VirtualClock clk;
  TimePoint start = clk.Now();
  auto late = clk.NewTimer(2min);
  auto early = clk.NewInstantTimer(start + 30s);
  auto never = clk.NewTimer(1h);
  clk.Advance(1min);
  auto e = early->Ch().TryTake();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, start + 30s) << "fires with its own instant as now";
  EXPECT_FALSE(late->Ch().TryTake());
  EXPECT_EQ(clk.Now(), start + 1min);
  clk.Advance(1min);
  EXPECT_TRUE(late->Ch().TryTake());
  EXPECT_FALSE(never->Ch().TryTake());
  // Stop on an armed timer returns true once; the second call finds it disarmed.
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Stop());
  clk.Advance(2h);
  EXPECT_FALSE(never->Ch().TryTake());
  // 2h + 2min is the sum of the three advances: 1min, 1min and 2h.
  EXPECT_EQ(clk.Since(start), 2h + 2min);
}

TEST(VirtualClock, ResetReportsArmedStateAndTickerRepeats) {
  VirtualClock clk;
  auto t = clk.NewTimer(10s);
  // The 10 s timer is still armed, so Reset returns true and moves it to 20 s. A 15 s advance
  // therefore delivers nothing.
  EXPECT_TRUE(t->Reset(clk.Now() + 20s));
  clk.Advance(15s);
  EXPECT_FALSE(t->Ch().TryTake());
  clk.Advance(5s);
  EXPECT_TRUE(t->Ch().TryTake());
  EXPECT_FALSE(t->Reset(clk.Now() + 1s)) << "had fired, so it was not armed";

  auto tick = clk.NewTicker(5s);
  int ticks = 0;
  // Each 5 s advance fires the ticker once, and the channel is drained each time, so all six ticks
  // arrive.
  for (int i = 0; i < 6; ++i) {
    clk.Advance(5s);
    if (tick->Ch().TryTake()) ticks++;
  }
  EXPECT_EQ(ticks, 6);
  // Unread ticks are dropped, not queued.
  clk.Advance(50s);
  // 50 s spans ten periods, but the channel holds one value, so the second TryTake is empty.
  EXPECT_TRUE(tick->Ch().TryTake());
  EXPECT_FALSE(tick->Ch().TryTake());
}

// A step of the wall clock moves Wall() only; timers keep their time line.
TEST(VirtualClock, StepWallMovesOnlyTheWallClock) {
  VirtualClock clk;
  const TimePoint start = clk.Now();
  auto timer = clk.NewTimer(30s);
  auto tick = clk.NewTicker(10s);
  // Steps of both signs: three years ahead, then two hours back.
  for (Duration step : {Duration(std::chrono::hours(24 * 365 * 3)), Duration(-2 * 3600s)}) {
    clk.StepWall(step);
    EXPECT_EQ(clk.ArmedTimers(), 2u) << "nothing fired or was dropped";
    EXPECT_FALSE(tick->Ch().TryTake());
  }
  EXPECT_EQ(clk.Now(), start);
  // Wall() keeps the sum of all steps as its offset from Now().
  EXPECT_EQ(clk.Wall() - clk.Now(), std::chrono::hours(24 * 365 * 3) - 2h);
  clk.Advance(30s);
  EXPECT_TRUE(timer->Ch().TryTake());
  EXPECT_TRUE(tick->Ch().TryTake());
  // Advance moves Now and Wall together, so the offset is unchanged.
  EXPECT_EQ(clk.Wall() - clk.Now(), std::chrono::hours(24 * 365 * 3) - 2h) << "moves with Advance";
}

TEST(VirtualClock, SleepingThreadWakesOnAdvance) {
  VirtualClock clk;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clk.Sleep(Context::Background(), 30min));
    woke = true;
  });
  // Waits until the sleeping thread has armed its timer. An Advance before that could pass without
  // waking it.
  ASSERT_TRUE(clk.WaitForTimers(1, Context::Background()));
  EXPECT_FALSE(woke);
  clk.Advance(30min);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(RealClock, TimerAndTickerFire) {
  Clock& c = RealClock();
  auto t = c.NewTimer(5ms);
  // The 5 s steady-clock deadline bounds the wait for a 5 ms timer.
  auto r = t->Ch().TakeUntil(Context::Background(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
  auto tick = c.NewTicker(2ms);
  for (int i = 0; i < 3; ++i) {
    auto x = tick->Ch().TakeUntil(Context::Background(), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(x.ok() && x->has_value());
  }
  tick->Stop();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is already cancelled, so Sleep returns false without waiting the hour.
  EXPECT_FALSE(c.Sleep(ctx, 1h));
}

TEST(VirtualClock, FuncTimerFiresOnceAtItsInstantAndFollowsResetAndStop) {
  VirtualClock clk;
  const TimePoint start = clk.Now();
  std::vector<TimePoint> calls;
  std::vector<TimePoint> nowInCall;
  auto t = clk.NewFuncTimer(start + 30s, [&](TimePoint at) {
    calls.push_back(at);
    nowInCall.push_back(clk.Now());  // the clock's lock is not held
  });
  EXPECT_EQ(clk.ArmedTimers(), 1u) << "an armed FuncTimer is waited for like any timer";
  // One nanosecond short of due: nothing runs.
  clk.Advance(30s - 1ns);
  EXPECT_TRUE(calls.empty());
  // The function gets its due instant, and Now() inside the call equals that instant, not the end
  // of the 1 min advance.
  clk.Advance(1min);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], start + 30s);
  EXPECT_EQ(nowInCall[0], start + 30s);
  EXPECT_EQ(clk.ArmedTimers(), 0u);
  clk.Advance(1h);
  EXPECT_EQ(calls.size(), 1u) << "one-shot";

  // Reset before due moves the call; Stop before due cancels it.
  EXPECT_FALSE(t->Reset(clk.Now() + 10s)) << "had fired, so it was not armed";
  // The previous Reset armed the timer, so this one returns true.
  EXPECT_TRUE(t->Reset(clk.Now() + 20s));
  clk.Advance(15s);
  EXPECT_EQ(calls.size(), 1u);
  clk.Advance(5s);
  ASSERT_EQ(calls.size(), 2u);
  // When this 20 s Reset was made, Now was start + 30s - 1ns + 1min + 1h.
  EXPECT_EQ(calls[1], start + 1h + 1min + 30s - 1ns + 20s);
  t->Reset(clk.Now() + 5s);
  // Stop after the moved Reset reports armed, and the moved call never runs.
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clk.Advance(1h);
  EXPECT_EQ(calls.size(), 2u);

  // Due times in between channel timers keep the order of due times.
  std::vector<std::string> order;
  // Due at 1 s, 2 s and 3 s. The 3 s function checks whether the 2 s channel timer has already
  // delivered.
  auto chanTimer = clk.NewTimer(2s);
  auto a = clk.AfterFunc(1s, [&](TimePoint) { order.push_back("1s"); });
  auto b = clk.AfterFunc(3s, [&](TimePoint) {
    order.push_back(chanTimer->Ch().TryTake() ? "3s after 2s" : "3s before 2s");
  });
  clk.Advance(5s);
  EXPECT_EQ(order, (std::vector<std::string>{"1s", "3s after 2s"}));
}

TEST(RealClock, FuncTimerFiresOnceNoEarlierThanDueAndNotAfterStop) {
  Clock& c = RealClock();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> calls{0};
  std::promise<std::chrono::steady_clock::time_point> fired;
  auto t = c.AfterFunc(20ms, [&](TimePoint) {
    // A promise may be set only once, so fetch_add lets just the first call set it; later calls
    // only count.
    if (calls.fetch_add(1) == 0) fired.set_value(std::chrono::steady_clock::now());
  });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // 19 ms leaves 1 ms of slack on the lower bound between the two clocks' readings.
  EXPECT_GE(f.get() - start, 19ms);

  // Stopped and re-armed ones: the queue runs in order of due time, so once
  // the last fires the others have had their chance.
  std::atomic<int> stopped{0};
  auto s = c.AfterFunc(10ms, [&](TimePoint) { stopped++; });
  EXPECT_TRUE(s->Stop());
  auto moved = c.AfterFunc(1h, [&](TimePoint) { calls++; });
  // Armed for 1 h, so Reset returns true; once it fires it adds one to calls.
  EXPECT_TRUE(moved->Reset(c.Now() + 15ms));
  std::promise<void> last;
  // Due at 40 ms, after the 10 ms and 15 ms timers; since the queue runs in order, its firing
  // means those were handled first.
  auto sentinel = c.AfterFunc(40ms, [&](TimePoint) { last.set_value(); });
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(calls.load(), 2) << "the first once, the re-armed one once";
  // The first timer fired, so it is no longer armed.
  EXPECT_FALSE(t->Stop());
}

// Stop may race the timer thread taking the call: once Stop has returned
// the function never starts.
TEST(RealClock, FuncTimerNeverRunsAfterStopReturns) {
  Clock& c = RealClock();
  std::atomic<int> late{0};
  // 20000 rounds with due times cycling from 0 to 49 µs.
  for (int i = 0; i < 20000; ++i) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared and captured by value, so a late call still reads valid memory after the
    // round's locals are gone.
    auto t = c.AfterFunc(std::chrono::microseconds(i % 50), [&, stopped](TimePoint) {
      if (stopped->load()) late++;
    });
    // A varying gap, so Stop meets the call at every stage.
    for (int spin = 0; spin < (i % 7) * 200; ++spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    t->Stop();
    // Set only after Stop returns, so any call that reads true started after Stop.
    stopped->store(true);
  }
  EXPECT_EQ(late.load(), 0);
}

// Stop and the destructor, called on another thread while the function
// runs, return only after it has finished; so its captures may go then.
TEST(FuncTimer, StopAndDestructionWaitForARunningCall) {
  // All four combinations of clock kind and stop-versus-destroy.
  for (bool virt : {false, true}) {
    for (bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(virt ? "virtual" : "real") + (destroy ? ", destroyed" : ", stopped"));
      VirtualClock vclk;
      // vclk is built in every round but is used only when virt is true.
      Clock& clk = virt ? static_cast<Clock&>(vclk) : RealClock();
      std::promise<void> entered;
      std::promise<void> release;
      auto released = release.get_future().share();
      std::atomic<bool> finished{false};
      auto t = clk.AfterFunc(1ms, [&, released](TimePoint) {
        entered.set_value();
        released.wait();
        finished = true;
      });
      std::thread advancer;
      // A virtual timer fires only inside Advance, and the function blocks there until release, so
      // Advance runs on its own thread.
      if (virt) advancer = std::thread([&] { vclk.Advance(1ms); });
      auto e = entered.get_future();
      ASSERT_EQ(e.wait_for(5s), std::future_status::ready);
      std::atomic<bool> returned{false};
      bool finishedBefore = false;
      bool armed = true;
      std::thread stopper([&] {
        if (destroy) {
          // Destroying the timer must wait for the running call just as Stop does.
          t.reset();
        } else {
          armed = t->Stop();
        }
        finishedBefore = finished.load();
        returned = true;
      });
      // For 50 ms the stopper must stay blocked while the function waits on release.
      EXPECT_FALSE(testing::Eventually([&] { return returned.load(); }, 50ms))
          << "returned while the function still ran";
      release.set_value();
      stopper.join();
      if (advancer.joinable()) advancer.join();
      // The stopper read finished after its call returned, so true shows that call waited for the
      // function.
      EXPECT_TRUE(finishedBefore);
      if (!destroy) {
        EXPECT_FALSE(armed) << "it had fired";
      }
    }
  }
}

// From inside its function a timer may be re-armed, stopped or destroyed
// without waiting for itself.
TEST(FuncTimer, TheFunctionMayReArmAndDestroyItsOwnTimer) {
  for (bool virt : {false, true}) {
    SCOPED_TRACE(virt ? "virtual" : "real");
    VirtualClock vclk;
    Clock& clk = virt ? static_cast<Clock&>(vclk) : RealClock();
    // Declared before the lambda, which captures it by reference and reads it when called.
    std::unique_ptr<FuncTimer> t;
    int calls = 0;
    std::promise<void> gone;
    // Armed far out first: on the real clock a 1 ms timer could fire before
    // the assignment to t that its function reads.
    t = clk.AfterFunc(1h, [&](TimePoint at) {
      if (++calls < 3) {
        // The timer is not armed while its own call runs, so Reset returns false; it re-arms 1 ms
        // after the firing instant.
        EXPECT_FALSE(t->Reset(at + 1ms));
        return;
      }
      EXPECT_FALSE(t->Stop());
      // Destroying the timer from inside its own function must not wait for that same call.
      t.reset();
      gone.set_value();
    });
    // The 1 h arming is still pending, so this returns true and brings the due time to 1 ms from
    // now.
    EXPECT_TRUE(t->Reset(clk.Now() + 1ms));
    // One minute covers all three 1 ms firings, each re-armed inside this Advance.
    if (virt) vclk.Advance(1min);
    ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(calls, 3);
    // The function's t.reset() left the pointer empty.
    EXPECT_EQ(t, nullptr);
    if (virt) {
      // Nothing is left armed once the timer has destroyed itself.
      EXPECT_EQ(vclk.ArmedTimers(), 0u);
    }
  }
}

}  // namespace
}  // namespace base
