// Steps of the wall clock, made inside this test program only: clock_gettime
// is interposed so that CLOCK_REALTIME reads shifted by wallStepNs while the
// monotonic clock runs on, as it does when the system time is set. No other
// process sees the step.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace {
std::atomic<int64_t> wallStepNs{0};
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  const int64_t step = wallStepNs.load(std::memory_order_relaxed);
  if (step != 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + step;
    ts->tv_sec = time_t(ns / 1000000000);
    ts->tv_nsec = long(ns % 1000000000);
    if (ts->tv_nsec < 0) {
      ts->tv_nsec += 1000000000;
      ts->tv_sec -= 1;
    }
  }
  return 0;
}

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
constexpr auto kThreeYears = std::chrono::hours(24 * 365 * 3);

class WallStep : public ::testing::Test {
 protected:
  void Step(Duration d) {
    wallStepNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void TearDown() override { wallStepNs = 0; }

  void SetUp() override {
    // The step must reach the wall clock as the program reads it.
    const auto before = std::chrono::system_clock::now();
    Step(kThreeYears);
    const auto after = std::chrono::system_clock::now();
    Step(-kThreeYears);
    ASSERT_GT(after - before, kThreeYears - 1min) << "clock_gettime is not interposed";
  }
};

TEST_F(WallStep, RealClockNowFollowsTheMonotonicClockAndWallTheStep) {
  Clock& c = RealClock();
  const TimePoint now0 = c.Now(), wall0 = c.Wall();
  Step(kThreeYears);
  EXPECT_LT(c.Now() - now0, 1min);
  EXPECT_GT(c.Wall() - wall0, kThreeYears - 1min);
  Step(-2 * kThreeYears);
  EXPECT_GE(c.Now(), now0) << "never backwards";
  EXPECT_LT(c.Wall(), wall0 - kThreeYears + 1min);
}

// The ping pass's pattern: a FuncTimer re-armed at due += period. A forward
// step must not replay the periods it skipped, a backward one must not stop
// the ticks.
TEST_F(WallStep, APeriodicFuncTimerTicksOncePerPeriodAcrossSteps) {
  Clock& c = RealClock();
  constexpr auto kPeriod = 20ms;
  std::atomic<int> ticks{0};
  TimePoint due = c.Now() + kPeriod;  // the timer function's after Reset
  std::unique_ptr<FuncTimer> timer;
  timer = c.NewFuncTimer(c.Now() + 24h, [&](TimePoint) {
    due += kPeriod;
    timer->Reset(due);
    ticks++;
  });
  timer->Reset(due);
  auto waitTicks = [&](int n) {
    const auto until = Steady::now() + 10s;
    while (ticks.load() < n && Steady::now() < until) std::this_thread::sleep_for(1ms);
    return ticks.load() >= n;
  };

  ASSERT_TRUE(waitTicks(1));
  Step(kThreeYears);
  const int atStep = ticks.load();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(200ms);
  const int forward = ticks.load() - atStep;
  const auto elapsed = Steady::now() - t0;
  // Late ticks under load can only come fewer, so this bound holds on a
  // loaded machine; a replay of three years of periods is millions.
  EXPECT_LE(forward, int(elapsed / kPeriod) + 2);

  Step(-2 * kThreeYears);
  EXPECT_TRUE(waitTicks(ticks.load() + 3)) << "ticks stopped after a backward step";
  timer->Stop();
}

TEST_F(WallStep, TimersAndTickersArmedBeforeABackwardStepStillFire) {
  Clock& c = RealClock();
  auto timer = c.NewTimer(30ms);
  auto ticker = c.NewTicker(10ms);
  Step(-kThreeYears);
  auto fired = timer->Ch().TakeUntil(Context::Background(), Steady::now() + 10s);
  ASSERT_TRUE(fired.ok());
  EXPECT_TRUE(fired->has_value());
  for (int i = 0; i < 3; ++i) {
    auto t = ticker->Ch().TakeUntil(Context::Background(), Steady::now() + 10s);
    ASSERT_TRUE(t.ok() && t->has_value()) << i;
  }
  // A timer armed after the step at Now() + d fires after d, not never.
  auto late = c.NewTimer(10ms);
  auto r = late->Ch().TakeUntil(Context::Background(), Steady::now() + 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
}  // namespace base
