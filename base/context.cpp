#include "base/context.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/timer_queue.h"

namespace base {

const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Context::TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // Id of the callback being run now and the thread running it, so that
  // Subscription::Reset can wait for it (unless called from inside it).
  uint64_t running = 0;
  std::thread::id runningThread;
  std::condition_variable runningDone;

  Subscription parentSub;  // link to the parent, dropped when this ends
  uint64_t timerId = 0;

  void End(const Error& why) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      runningThread = std::this_thread::get_id();
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      runningDone.notify_all();
    }
    uint64_t tid = timerId;
    timerId = 0;
    Subscription ps = std::move(parentSub);
    lk.unlock();
    if (tid) TimerQueue::Global().Cancel(tid);
    // ps unregisters from the parent here, outside our lock.
  }

  ~ContextState() {
    if (timerId) TimerQueue::Global().Cancel(timerId);
  }
};

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (!s_) return;
  auto s = std::move(s_);
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id_) == 0) {
    // Already ran, or running now: wait so the caller may free what the
    // callback uses, unless we are inside that very callback.
    s->runningDone.wait(
        lk, [&] { return s->running != id_ || s->runningThread == std::this_thread::get_id(); });
  }
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;  // immutable after creation
}

void Context::Wait() const {
  if (!s_) {
    // Background never ends; waiting on it is a programming error that
    // would hang forever, as in Go.
    std::mutex m;
    std::unique_lock lk(m);
    std::condition_variable cv;
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(TimePoint tp) const {
  if (!s_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, tp, [&] { return s_->done; });
}

Subscription Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Subscription();
  std::unique_lock lk(s_->mu);
  if (s_->done) {
    lk.unlock();
    fn();
    return Subscription();
  }
  uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return Subscription(s_, id);
}

boost::asio::awaitable<void> Context::AsyncWait() const {
  if (Done()) co_return;
  // A channel, not a timer: the context may end on any thread, before or
  // after the wait below is started, and the channel keeps the signal until
  // it is received. Per-operation cancellation ends the receive.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto sig = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, 1);
  Subscription sub = OnDone([sig] { sig->try_send(boost::system::error_code{}); });
  boost::system::error_code ec;
  co_await sig->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

namespace {

std::shared_ptr<detail::ContextState> Derive(const std::shared_ptr<detail::ContextState>& parent,
                                             std::optional<Context::TimePoint> deadline,
                                             const Context& parentCtx) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = deadline;
  if (parent && parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    s->deadline = parent->deadline;  // a child never outlives its parent's deadline
  }
  if (parent) {
    std::weak_ptr<detail::ContextState> weak = s;
    std::weak_ptr<detail::ContextState> weakParent = parent;
    Subscription sub = parentCtx.OnDone([weak, weakParent] {
      auto c = weak.lock();
      auto p = weakParent.lock();
      if (!c || !p) return;
      Error why;
      {
        std::lock_guard lk(p->mu);
        why = p->err;
      }
      c->End(why);
    });
    std::lock_guard lk(s->mu);
    if (!s->done) s->parentSub = std::move(sub);
  }
  return s;
}

CancelFunc MakeCancel(const std::shared_ptr<detail::ContextState>& s) {
  std::weak_ptr<detail::ContextState> weak = s;
  return [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Derive(parent.s_, std::nullopt, parent);
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto s = Derive(parent.s_, deadline, parent);
  if (s->deadline == deadline) {
    if (deadline <= std::chrono::steady_clock::now()) {
      s->End(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<detail::ContextState> weak = s;
      uint64_t id = detail::TimerQueue::Global().Schedule(deadline, [weak] {
        if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
      });
      std::lock_guard lk(s->mu);
      if (s->done) {
        detail::TimerQueue::Global().Cancel(id);
      } else {
        s->timerId = id;
      }
    }
  }
  return {Context(s), MakeCancel(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace base
