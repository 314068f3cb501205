// Running a coroutine to its end from a test's thread, for tests only.
//   RunOn(rt, [&]() -> asio::awaitable<void> { ... });   // blocks until it ends
//   auto r = RunOn(rt, host->Ping(ctx, peer));            // a result comes back
//
// The coroutine runs on the runtime's executor while the test thread waits.
// Past the limit (a guard against a hang, not a timing check) the failure is
// recorded and the test program ends: the coroutine still refers to the
// test's state, so the test cannot go on.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <concepts>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime.h"

namespace base::testing {

inline constexpr std::chrono::seconds kRunOnLimit{60};

template <typename Future>
void WaitOrAbort(Future& fut, std::chrono::seconds limit) {
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out after " << limit.count() << " s";
    std::abort();  // the coroutine still references the test's state
  }
}

template <typename T>
T RunOn(base::Runtime& rt, boost::asio::awaitable<T> task,
        std::chrono::seconds limit = kRunOnLimit) {
  if constexpr (std::is_void_v<T>) {
    auto fut = boost::asio::co_spawn(rt.Executor(), std::move(task), boost::asio::use_future);
    WaitOrAbort(fut, limit);
    fut.get();
  } else {
    // co_spawn needs a default-constructible result; base::Result is not.
    auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto fut =
        boost::asio::co_spawn(rt.Executor(), wrap(std::move(task)), boost::asio::use_future);
    WaitOrAbort(fut, limit);
    return std::move(*fut.get());
  }
}

// A callable that makes the coroutine (a coroutine lambda), moved into the
// task that runs it.
template <typename F>
  requires std::invocable<std::decay_t<F>&>
auto RunOn(base::Runtime& rt, F&& f, std::chrono::seconds limit = kRunOnLimit) {
  using T = typename std::invoke_result_t<std::decay_t<F>&>::value_type;
  auto keep = [](std::decay_t<F> fn) -> boost::asio::awaitable<T> {
    if constexpr (std::is_void_v<T>) {
      co_await fn();
    } else {
      co_return co_await fn();
    }
  };
  return RunOn<T>(rt, keep(std::forward<F>(f)), limit);
}

}  // namespace base::testing
