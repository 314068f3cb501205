#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Stop());
  clk.Advance(2h);
  EXPECT_FALSE(never->Ch().TryTake());
  EXPECT_EQ(clk.Since(start), 2h + 2min);
}

TEST(VirtualClock, ResetReportsArmedStateAndTickerRepeats) {
  VirtualClock clk;
  auto t = clk.NewTimer(10s);
  EXPECT_TRUE(t->Reset(clk.Now() + 20s));
  clk.Advance(15s);
  EXPECT_FALSE(t->Ch().TryTake());
  clk.Advance(5s);
  EXPECT_TRUE(t->Ch().TryTake());
  EXPECT_FALSE(t->Reset(clk.Now() + 1s)) << "had fired, so it was not armed";

  auto tick = clk.NewTicker(5s);
  int ticks = 0;
  for (int i = 0; i < 6; ++i) {
    clk.Advance(5s);
    if (tick->Ch().TryTake()) ticks++;
  }
  EXPECT_EQ(ticks, 6);
  // Unread ticks are dropped, not queued.
  clk.Advance(50s);
  EXPECT_TRUE(tick->Ch().TryTake());
  EXPECT_FALSE(tick->Ch().TryTake());
}

TEST(VirtualClock, SleepingThreadWakesOnAdvance) {
  VirtualClock clk;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clk.Sleep(Context::Background(), 30min));
    woke = true;
  });
  ASSERT_TRUE(clk.WaitForTimers(1, Context::Background()));
  EXPECT_FALSE(woke);
  clk.Advance(30min);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(RealClock, TimerAndTickerFire) {
  Clock& c = RealClock();
  auto t = c.NewTimer(5ms);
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
  EXPECT_FALSE(c.Sleep(ctx, 1h));
}

}  // namespace
}  // namespace base
