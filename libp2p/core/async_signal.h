// A coroutine-side wake-up flag: capacity one, coalescing, thread-safe.
//
// Notify() never waits and may be called from any thread, with or without a
// lock held; a Notify() made while nobody waits is kept (once) and ends the
// next Wait() at once. This is the "check state under the lock, then wait"
// building block: a waiter re-checks its condition after every wake-up, so a
// spurious wake-up is harmless and a Notify() between the check and the Wait()
// is never lost.
//
// Close() wakes the waiter and every later Wait() returns at once; Wait()
// then yields false. Meant for one waiter at a time (the one outstanding Read
// or Write of a stream); several waiters are safe but only one is woken per
// Notify().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace libp2p::core {

class AsyncSignal {
 public:
  explicit AsyncSignal(boost::asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  void Notify() { ch_.try_send(boost::system::error_code{}); }

  // True after a Notify(), false once closed.
  boost::asio::awaitable<bool> Wait() {
    auto [ec] = co_await ch_.async_receive(
        boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  void Close() { ch_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace libp2p::core
