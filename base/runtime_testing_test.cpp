/*
 * Tests RunOn from runtime_testing.h: it returns the coroutine's value, keeps the lambda's
 * captures alive across a timer suspension on a two-thread runtime, and ends the whole program
 * when a coroutine runs past the time limit given as the third argument.
 */
#include "base/runtime_testing.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace base::testing {
namespace {

namespace asio = boost::asio;

TEST(RunOn, GivesBackTheResultAndKeepsTheLambdaAlive) {
  base::Runtime rt{2};
  EXPECT_EQ(RunOn(rt, []() -> asio::awaitable<int> { co_return 7; }), 7);
  // The lambda's captures are read after a suspension, on another thread.
  std::string got;
  RunOn(rt, [&got, text = std::string("kept")]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    got = text;
  });
  EXPECT_EQ(got, "kept");
}

TEST(RunOnDeathTest, AHungCoroutineEndsTheTestProgram) {
  // The threadsafe style re-runs the test binary for the death statement rather than forking a
  // process whose runtime threads already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        base::Runtime rt{1};
        RunOn(
            rt,
            []() -> asio::awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
              co_await t.async_wait(asio::use_awaitable);
            },
            std::chrono::seconds(1));
      },
      "");
}

}  // namespace
}  // namespace base::testing
