/*
 * Tests the sync.h helpers with real threads and sleeps: WaitGroup joins Go threads and then
 * counts a plain thread, Once makes late callers wait for the first run, SingleFlight shares one
 * run among overlapping callers of a key, and ScopeGuard runs unless dismissed.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitJoinsEveryGoThread) {
  std::atomic<int> n{0};
  {
    WaitGroup wg;
    for (int i = 0; i < 8; ++i) {
      wg.Go([&] {
        std::this_thread::sleep_for(2ms);
        n++;
      });
    }
    wg.Wait();
    EXPECT_EQ(n, 8);
    // The group is reused after a Wait: Add(1) makes the second Wait block until the plain thread
    // calls Done.
    wg.Add(1);
    std::thread t([&] {
      n++;
      wg.Done();
    });
    wg.Wait();
    t.join();
  }
  EXPECT_EQ(n, 9);
}

TEST(Once, ConcurrentCallersWaitForTheFirst) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::vector<std::thread> ts;
  std::atomic<int> sawUnfinished{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      once.Do([&] {
        // The sleep keeps the first call running while the other seven arrive, so they have to
        // block inside Do.
        std::this_thread::sleep_for(20ms);
        runs++;
        finished = true;
      });
      if (!finished) sawUnfinished++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawUnfinished, 0) << "Do returned before the first call finished";
  EXPECT_TRUE(once.Done());
}

TEST(SingleFlight, CollapsesConcurrentCallsPerKey) {
  SingleFlight<int> g;
  std::atomic<int> calls{0};
  std::vector<std::thread> ts;
  std::atomic<int> sharedCount{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      bool shared = false;
      auto r = g.Do(
          "peer",
          [&]() -> Result<int> {
            calls++;
            std::this_thread::sleep_for(30ms);
            return 42;
          },
          &shared);
      EXPECT_EQ(*r, 42);
      if (shared) sharedCount++;
    });
  }
  for (auto& t : ts) t.join();
  // Overlap depends on the 30 ms sleep, so only bounds are checked: fewer than six runs and at
  // least one shared result.
  EXPECT_LT(calls, 6);
  EXPECT_GT(sharedCount, 0);
  // A later call runs again, and errors are shared as they are.
  auto r = g.Do("peer", [] { return Result<int>(New("dial failed")); });
  EXPECT_EQ(r.error().Message(), "dial failed");
}

TEST(ScopeGuard, RunsUnlessDismissed) {
  int n = 0;
  {
    auto g = Defer([&] { n++; });
  }
  {
    auto g = Defer([&] { n += 10; });
    g.Dismiss();
  }
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace base
