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
// then yields false. One waiter at a time (the one outstanding Read or Write
// of a stream).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace libp2p::core {

// The waiter is always resumed through a post to its executor, never inline
// inside Notify(): callers may therefore notify while holding their own lock.
class AsyncSignal {
 public:
  explicit AsyncSignal(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  void Notify() { Fire(false); }

  // True after a Notify(), false once closed.
  boost::asio::awaitable<bool> Wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (pending_ || closed_) {
            bool ok = !closed_;
            pending_ = false;
            lk.unlock();
            Post(MakeWaiter(std::move(handler)), ok);
            return;
          }
          waiter_ = MakeWaiter(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  void Close() { Fire(true); }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Complete(bool ok) = 0;
  };
  template <typename H>
  struct WaiterOf : Waiter {
    explicit WaiterOf(H&& h) : handler(std::move(h)) {}
    void Complete(bool ok) override { std::move(handler)(ok); }
    H handler;
  };
  using Handler = std::unique_ptr<Waiter>;
  template <typename H>
  static Handler MakeWaiter(H&& h) {
    return std::make_unique<WaiterOf<std::decay_t<H>>>(std::move(h));
  }

  void Fire(bool close) {
    Handler h;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (close) closed_ = true;
      if (!waiter_) {
        pending_ = true;
        return;
      }
      h = std::move(waiter_);
      pending_ = false;
    }
    Post(std::move(h), !close);
  }

  void Post(Handler h, bool ok) {
    // ex_ is the io_context of the stack, the one the waiting coroutine runs on.
    boost::asio::post(ex_, [h = std::move(h), ok]() mutable { h->Complete(ok); });
  }

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
  Handler waiter_;
};

}  // namespace libp2p::core
