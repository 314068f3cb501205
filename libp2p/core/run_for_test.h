// Drives an io_context on the calling thread until one coroutine finishes.
// For tests: background tasks on the same io_context (a session's read loop,
// the other end of a pipe) keep running while the coroutine waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

namespace libp2p::core {

template <typename T>
T RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // co_spawn needs a default-constructible result; base::Result is not.
  auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto fut = boost::asio::co_spawn(io, wrap(std::move(task)), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  return std::move(*fut.get());
}

inline void RunUntilDone(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  auto wrap = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)RunUntilDone<bool>(io, wrap(std::move(task)));
}

}  // namespace libp2p::core
