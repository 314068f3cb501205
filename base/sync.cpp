/*
 * Implements WaitGroup as a counter under mu_ whose waiters wake at zero, plus the threads Go
 * starts, which Wait moves out and joins.
 */
#include "base/sync.h"

#include <cassert>

namespace base {

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  assert(count_ >= 0 && "negative WaitGroup counter");
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Go(std::function<void()> fn) {
  // The count is raised before the thread exists, so a Wait started right after Go cannot see zero
  // before fn has run.
  Add(1);
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    Done();
  });
}

void WaitGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // Wait from inside a Go function: the thread is ending anyway
    } else {
      t.join();
    }
  }
}

}  // namespace base
