// Typed object pool: recycles elements (the daemon's packet records) between
// any tasks without allocating in the steady state.
//
// Get hands out an idle element as it was put back (the caller overwrites what
// it reads), or a fresh one from the new-element function when none is idle.
// Put makes an element idle. Every operation is safe from any thread; an
// element put back on one thread may be handed out on another.
//
// Idle elements sit first in a small per-thread cache (no lock, no atomic on
// that path) and overflow into a shared store of at most maxIdle elements;
// past that Put drops (destroys) elements, so idle memory stays bounded: at
// most maxIdle plus two magazines per thread that used the pool, where a
// magazine holds maxIdle/16 elements, at least 1 and at most 64. A thread's
// cache goes back to the shared store when the thread exits.
//
// T owns what it points to: a dropped element must free itself, so raw
// pointers are refused; use std::unique_ptr<X>. T's destructor must not make
// or destroy pools.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "nexmesh2/pkgs/xpool/thread_cache.h"

namespace nexmesh2::pkgs::xpool {

inline constexpr size_t kDefaultMaxIdle = 4096;

template <class T>
class Pool {
  static_assert(!std::is_pointer_v<T>, "an idle element may be dropped: use std::unique_ptr");

 public:
  // fn makes a fresh element whenever no idle one is there to give.
  static Pool New(std::function<T()> fn, size_t maxIdle = kDefaultMaxIdle) {
    return Pool(std::move(fn), maxIdle);
  }

  Pool(std::function<T()> fn, size_t maxIdle = kDefaultMaxIdle)
      : pool{std::move(fn), std::make_unique<internal::ThreadCache<T>>(
                                std::clamp<size_t>(maxIdle / 16, 1, 64), maxIdle)} {}

  T Get() { return pool.idle->Get(pool.newFn); }

  void Put(T v) { pool.idle->Put(std::move(v)); }

 private:
  // The underlying concurrent pool: its new-element function and idle
  // elements (behind a pointer, so that a Pool can be moved).
  struct Underlying {
    std::function<T()> newFn;
    std::unique_ptr<internal::ThreadCache<T>> idle;
  };
  Underlying pool;
};

}  // namespace nexmesh2::pkgs::xpool
