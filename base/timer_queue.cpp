/*
 * Implements TimerQueue behind a pimpl whose single thread runs Run. Callbacks sit in a map keyed
 * by (due time, id), so the earliest one comes first, and byId maps each id back to its time so
 * that Cancel can rebuild the key. Schedule wakes the thread only when the new entry becomes the
 * earliest, and the destructor sets stop and joins the thread.
 */
#include "base/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base::detail {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // (when, id) -> callback; ordered by due time, ties by creation order.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> due;
  std::unordered_map<uint64_t, TimePoint> byId;
  uint64_t nextId = 1;
  bool stop = false;
  std::thread thread;

  void Run() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (due.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = due.begin();
      const TimePoint when = it->first.first;  // copy: the node may go while we wait
      if (when > std::chrono::steady_clock::now()) {
        cv.wait_until(lk, when);
        continue;
      }
      auto fn = std::move(it->second);
      byId.erase(it->first.second);
      due.erase(it);
      // The lock is dropped while fn runs, so a callback may call Schedule or Cancel without
      // deadlock; its entry is already gone, so Cancel of its id returns false.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
};

TimerQueue& TimerQueue::Global() {
  static TimerQueue q;
  return q;
}

TimerQueue::TimerQueue() : impl_(new Impl) {
  impl_->thread = std::thread([this] { impl_->Run(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

uint64_t TimerQueue::Schedule(TimePoint when, std::function<void()> fn) {
  uint64_t id;
  bool first;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->nextId++;
    impl_->due.emplace(std::make_pair(when, id), std::move(fn));
    impl_->byId.emplace(id, when);
    first = impl_->due.begin()->first.second == id;
  }
  if (first) impl_->cv.notify_all();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->byId.find(id);
  if (it == impl_->byId.end()) return false;
  impl_->due.erase({it->second, id});
  impl_->byId.erase(it);
  return true;
}

}  // namespace base::detail
