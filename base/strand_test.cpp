#include "base/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/runtime.h"

namespace base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Races between a short timer and a context that another thread cancels at
// about the same moment, many at once on a four-thread runtime: either side
// may win, every race ends, and (under the sanitizers) nothing touches a
// branch's cancellation state after that branch has finished.
TEST(OnStrand, RacesOnAMultiThreadedRuntimeAlwaysEnd) {
  Runtime rt(4);
  std::atomic<int> ctxWon{0}, timerWon{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<void>> done;
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      cancels.push_back(cancel);
      done.push_back(asio::co_spawn(
          rt.Executor(),
          [&, ctx = ctx, i]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::microseconds(50 * (i % 7)));
            auto r = co_await OnStrand(ctx.AsyncWait() || t.async_wait(asio::use_awaitable));
            (r.index() == 0 ? ctxWon : timerWon).fetch_add(1);
          },
          asio::use_future));
    }
    std::thread canceller([&] {
      for (auto& c : cancels) c();
    });
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    canceller.join();
  }
  EXPECT_EQ(ctxWon + timerWon, 20 * 50);
}

// A context that ends on another thread just as the wait starts still wakes
// the waiter: the signal is kept until it is received.
TEST(OnStrand, AsyncWaitNeverMissesAnEndRacingItsStart) {
  Runtime rt(4);
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto f = asio::co_spawn(rt.Executor(), ctx.AsyncWait(), asio::use_future);
    cancel();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "round " << i;
  }
}

}  // namespace
}  // namespace base
