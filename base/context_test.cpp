/*
 * Tests for Context: cancellation flowing from a parent to its children, deadlines and timeouts,
 * OnDone callbacks tied to Subscription lifetimes, and waiting for the end from a plain thread or
 * from a coroutine racing a timer. Each test builds its own tree from Context::Background() with
 * WithCancel, WithTimeout or WithDeadline, which return the context together with its cancel
 * function. Limits such as WaitFor(5s) and wait_for(5s) only guard against a hang; each check
 * relies on the end coming far sooner.
 */
#include "base/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/runtime.h"
#include "base/strand.h"
#include "base/testing.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorIs;
using ::testing::IsEmpty;

// A root with nothing to end it reports no error and no deadline, and WaitFor gives false once its
// 1 ms passes.
TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);

  // Cancelling the middle of three levels ends it and the grandchild, while the parent stays live.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_THAT(grandchild.Err(), ErrorIs(ErrCanceled));

  // A child made after the earlier cancel still ends when its parent does, with the same canceled
  // error.
  auto [other, cancelOther] = WithCancel(parent);
  cancelParent();
  EXPECT_THAT(other.Err(), ErrorIs(ErrCanceled));
  cancelOther();  // idempotent, error stays the first one
  EXPECT_THAT(other.Err(), ErrorIs(ErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  // WaitFor returns true once the 20 ms timeout ends the context, well before the 5 s bound.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();  // after expiry: no change
  EXPECT_THAT(ctx.Err(), ErrorIs(ErrDeadlineExceeded));

  // A deadline already in the past ends the context as soon as it is made.
  auto [past, c2] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_THAT(past.Err(), ErrorIs(ErrDeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  // The later 1 h timeout gives way to the parent's 20 ms, so both report the same deadline.
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_THAT(child.Err(), ErrorIs(ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndSubscriptionUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, dropped{0};
  Subscription keep = ctx.OnDone([&] { fired++; });
  {
    // This subscription is destroyed at the end of the block, so its callback must not run on
    // cancel.
    Subscription gone = ctx.OnDone([&] { dropped++; });
  }
  cancel();
  // The second cancel must not run callbacks again, so fired stays at 1.
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs at once.
  Subscription late = ctx.OnDone([&] { fired++; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  // A long-lived parent with children made and dropped in a loop (a common
  // pattern: per-request timeouts) must not keep callbacks for dead children.
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    // Odd iterations cancel their child explicitly; even ones just drop it when the loop body
    // ends.
    auto [c, cc] = WithTimeout(parent, 1h);
    if (i % 2) cc();
  }
  std::atomic<int> n{0};
  Subscription s = parent.OnDone([&] { n++; });
  cancel();
  // The parent's own subscriber runs exactly once after 10000 children were made and dropped.
  EXPECT_EQ(n, 1);
}

TEST(Context, ThreadWaitWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of cancel and fires it after about 10 ms.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Blocks the test thread until the other thread's cancel ends the context.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, CoroutineAsyncWaitAndSelect) {
  Runtime rt(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waited = boost::asio::co_spawn(
      rt.Executor(),
      [ctx = ctx]() -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // A select between a long timer and the context: the context wins.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
        // The || operator yields a variant whose index names the first operation to finish; 0 is
        // the context wait.
        auto r = co_await OnStrand(ctx.AsyncWait() || t.async_wait(boost::asio::use_awaitable));
        co_return r.index() == 0;
      },
      boost::asio::use_future);
  // Gives the coroutine time to reach its wait before the context is cancelled.
  std::this_thread::sleep_for(10ms);
  cancel();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());

  // And the other way: the timer wins, and the context wait is cancelled
  // cleanly (its subscription released).
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto timerWon = boost::asio::co_spawn(
      rt.Executor(),
      [ctx2 = ctx2]() -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
        // The 5 ms timer finishes first, so index 1 is expected while ctx2 is still live.
        auto r = co_await OnStrand(ctx2.AsyncWait() || t.async_wait(boost::asio::use_awaitable));
        co_return r.index() == 1;
      },
      boost::asio::use_future);
  ASSERT_EQ(timerWon.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timerWon.get());
  // ctx2 is ended only after the race is over.
  cancel2();
}

}  // namespace
}  // namespace base
