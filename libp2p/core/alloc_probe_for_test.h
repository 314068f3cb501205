// Replaces the program's operator new to record what a test allocates: the
// largest single request and the number of requests of at least a threshold.
// Include in exactly one source file of a test program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace libp2p::core::alloc_probe {

inline std::atomic<size_t> largest{0};
inline std::atomic<size_t> large_count{0};
inline std::atomic<size_t> large_threshold{SIZE_MAX};

// Starts a measurement: requests of at least threshold bytes are counted.
inline void Reset(size_t threshold = SIZE_MAX) {
  largest = 0;
  large_count = 0;
  large_threshold = threshold;
}

inline void* Allocate(size_t n) {
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (n >= large_threshold.load(std::memory_order_relaxed))
    large_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace libp2p::core::alloc_probe

void* operator new(size_t n) { return libp2p::core::alloc_probe::Allocate(n); }
void* operator new[](size_t n) { return libp2p::core::alloc_probe::Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return libp2p::core::alloc_probe::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
