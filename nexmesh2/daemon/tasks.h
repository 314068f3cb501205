// The daemon's threads: every task it starts that may block in a system
// call or on a queue is one of these, and Wait joins them all. Threads that
// have finished are joined by the next Go, so a long-lived daemon does not
// pile up ended threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nexmesh2::daemon {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Wait(); }

  void Go(std::function<void()> fn) {
    std::vector<std::thread> ended;
    std::unique_lock lk(mu_);
    ended.swap(finished_);
    uint64_t id = next_++;
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard l(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.notify_all();
                     }));
    lk.unlock();
    for (auto& t : ended) t.join();  // each has returned from fn already
  }

  // Joins every thread, including those started while waiting.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_.empty(); });
    std::vector<std::thread> ended;
    ended.swap(finished_);
    lk.unlock();
    for (auto& t : ended) t.join();
  }

  size_t Running() {
    std::lock_guard lk(mu_);
    return running_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
  uint64_t next_ = 1;
};

}  // namespace nexmesh2::daemon
