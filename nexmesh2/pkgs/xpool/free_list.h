// A bounded, sharded free list: the concurrent store behind the pools.
//
// Idle elements are kept in a fixed number of shards, each a mutex and a vector
// reserved to its share of the capacity up front, so putting and taking never
// allocate. A thread starts at its own shard (threads are spread round-robin)
// and moves on to the others when its shard is empty (take) or full (put).
// TryPut refuses an element once every shard is full; the caller drops it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace nexmesh2::pkgs::xpool::internal {

inline size_t ThreadShardHint() {
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

template <class T>
class FreeList {
 public:
  // Holds at most `capacity` idle elements (rounded up to whole shards).
  explicit FreeList(size_t capacity) {
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    count_ = std::clamp<size_t>(std::min(hw, capacity), 1, 16);
    size_t per = (capacity + count_ - 1) / count_;
    shards_ = std::make_unique<Shard[]>(count_);
    for (size_t i = 0; i < count_; i++) {
      shards_[i].cap = per;
      shards_[i].items.reserve(per);
    }
  }

  bool TryPut(T&& v) {
    size_t start = ThreadShardHint() % count_;
    for (size_t i = 0; i < count_; i++) {
      Shard& s = shards_[(start + i) % count_];
      std::lock_guard lock(s.mu);
      if (s.items.size() < s.cap) {
        s.items.push_back(std::move(v));
        return true;
      }
    }
    return false;
  }

  std::optional<T> TryGet() {
    size_t start = ThreadShardHint() % count_;
    for (size_t i = 0; i < count_; i++) {
      Shard& s = shards_[(start + i) % count_];
      std::lock_guard lock(s.mu);
      if (!s.items.empty()) {
        std::optional<T> v(std::move(s.items.back()));
        s.items.pop_back();
        return v;
      }
    }
    return std::nullopt;
  }

  size_t Capacity() const { return count_ * shards_[0].cap; }

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    size_t cap = 0;
    std::vector<T> items;  // guarded by mu
  };
  size_t count_ = 1;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace nexmesh2::pkgs::xpool::internal
