// Typed object pool: recycles elements (the daemon's packet records) between
// any tasks without allocating in the steady state.
//
// Get hands out an idle element as it was put back (the caller overwrites what
// it reads), or a fresh one from the new-element function when none is idle.
// Put makes an element idle; when the pool already holds its maximum of idle
// elements the element is dropped (destroyed), so idle memory stays bounded.
// Every operation is safe from any thread.
//
// T owns what it points to: a dropped element must free itself, so raw
// pointers are refused; use std::unique_ptr<X>.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "nexmesh2/pkgs/xpool/free_list.h"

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

  Pool(std::function<T()> fn, size_t maxIdle = kDefaultMaxIdle) : pool{std::move(fn), maxIdle} {}

  T Get() {
    if (auto v = pool.idle.TryGet()) return std::move(*v);
    return pool.newFn();
  }

  void Put(T v) { (void)pool.idle.TryPut(std::move(v)); }

 private:
  // The underlying concurrent pool: its new-element function and idle elements.
  struct Underlying {
    Underlying(std::function<T()> fn, size_t maxIdle) : newFn(std::move(fn)), idle(maxIdle) {}
    std::function<T()> newFn;
    internal::FreeList<T> idle;
  };
  Underlying pool;
};

}  // namespace nexmesh2::pkgs::xpool
