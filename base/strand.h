// OnStrand runs a coroutine on a fresh strand of the caller's executor.
//
// Asio's awaitable operators (`a || b`, `a && b`) and parallel groups start
// each branch on the executor of the coroutine that awaits them. On the
// multi-threaded runtime the branches then complete on different threads at
// once, and the group's cancellation signals (not thread-safe) are emitted
// while a finishing branch tears its own slot down. Every race between
// operations therefore goes through OnStrand:
//
//   auto r = co_await base::OnStrand(sock.async_connect(ep, kTuple) || ctx.AsyncWait());
//
// The argument is only a coroutine object until OnStrand starts it, so its
// branches see the strand as their executor and complete one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace base {

template <typename T>
boost::asio::awaitable<T> OnStrand(boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(op),
                                   boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(op),
                                             boost::asio::use_awaitable);
  }
}

}  // namespace base
