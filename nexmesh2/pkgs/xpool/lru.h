// Fixed-size least-recently-used cache (the daemon's broadcast-destination
// cache). Add and Get make a key the most recent; Contains does not. When
// full, Add forgets the least recent key. No eviction callback.
//
// All storage (entries and the open-addressing index) is allocated by New, so
// Add, Get and Contains never allocate (as long as K and V copy without
// allocating). K and V must be default-constructible. Every operation takes
// one internal mutex: safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nexmesh2::pkgs::xpool {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Lru {
 public:
  // Fails when size <= 0.
  static base::Result<std::unique_ptr<Lru>> New(int size) {
    if (size <= 0) return base::New("must provide a positive size");
    return std::unique_ptr<Lru>(new Lru(size));
  }

  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // The key's value, and the key becomes the most recent.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    int32_t n = findLocked(key);
    if (n < 0) return std::nullopt;
    moveToFrontLocked(n);
    return nodes_[n].value;
  }

  // Sets the key's value and makes it the most recent; true when another key
  // was evicted to make room.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    int32_t n = findLocked(key);
    if (n >= 0) {
      nodes_[n].value = std::move(value);
      moveToFrontLocked(n);
      return false;
    }
    bool evicted = false;
    if (len_ == static_cast<int32_t>(nodes_.size())) {
      n = tail_;
      unlinkLocked(n);
      eraseIndexLocked(nodes_[n].key);
      len_--;
      evicted = true;
    } else {
      n = len_;  // nodes are taken in order until the cache is full
    }
    nodes_[n].key = key;
    nodes_[n].value = std::move(value);
    pushFrontLocked(n);
    insertIndexLocked(n);
    len_++;
    return evicted;
  }

  // Whether the key is cached, without changing its recency.
  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return findLocked(key) >= 0;
  }

  int Len() const {
    std::lock_guard lock(mu_);
    return len_;
  }

 private:
  struct Node {
    K key{};
    V value{};
    int32_t prev = -1;
    int32_t next = -1;
  };
  static constexpr int32_t kEmpty = -1;

  explicit Lru(int size)
      : nodes_(static_cast<size_t>(size)),
        index_(std::bit_ceil(static_cast<size_t>(size) * 2), kEmpty),
        mask_(index_.size() - 1) {}

  size_t home(const K& key) const { return Hash{}(key)&mask_; }

  int32_t findLocked(const K& key) const {
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      int32_t n = index_[i];
      if (n == kEmpty) return -1;
      if (KeyEqual{}(nodes_[n].key, key)) return n;
    }
  }

  void insertIndexLocked(int32_t n) {
    size_t i = home(nodes_[n].key);
    while (index_[i] != kEmpty) i = (i + 1) & mask_;
    index_[i] = n;
  }

  // Linear probing with backward-shift deletion: no tombstones, so lookups
  // stay short however many keys come and go.
  void eraseIndexLocked(const K& key) {
    size_t i = home(key);
    while (!KeyEqual{}(nodes_[index_[i]].key, key)) i = (i + 1) & mask_;
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; index_[j] != kEmpty; j = (j + 1) & mask_) {
      size_t h = home(nodes_[index_[j]].key);
      // Move j into the hole when its home is not within (hole, j].
      bool between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!between) {
        index_[hole] = index_[j];
        hole = j;
      }
    }
    index_[hole] = kEmpty;
  }

  void unlinkLocked(int32_t n) {
    Node& x = nodes_[n];
    if (x.prev >= 0)
      nodes_[x.prev].next = x.next;
    else
      head_ = x.next;
    if (x.next >= 0)
      nodes_[x.next].prev = x.prev;
    else
      tail_ = x.prev;
    x.prev = x.next = -1;
  }

  void pushFrontLocked(int32_t n) {
    nodes_[n].prev = -1;
    nodes_[n].next = head_;
    if (head_ >= 0) nodes_[head_].prev = n;
    head_ = n;
    if (tail_ < 0) tail_ = n;
  }

  void moveToFrontLocked(int32_t n) {
    if (head_ == n) return;
    unlinkLocked(n);
    pushFrontLocked(n);
  }

  mutable std::mutex mu_;
  std::vector<Node> nodes_;     // guarded by mu_
  std::vector<int32_t> index_;  // guarded by mu_; node numbers or kEmpty
  size_t mask_;
  int32_t head_ = -1;  // most recent
  int32_t tail_ = -1;  // least recent
  int32_t len_ = 0;
};

}  // namespace nexmesh2::pkgs::xpool
