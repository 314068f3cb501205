/*
 * Runs a shared io_context on a fixed set of threads; a work guard keeps run() from returning
 * while the queue is empty, and Stop drops the guard, stops the context and joins each thread.
 */
#include "base/runtime.h"

#include <algorithm>

namespace base {

Runtime::Runtime(int threads) : io_(threads), guard_(io_.get_executor()) {
  // At least one thread always runs, even for zero or negative counts.
  threads = std::max(threads, 1);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Stop(); }

bool Runtime::InRuntimeThread() const {
  auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Clearing the list makes later Stop calls no-ops and makes InRuntimeThread false afterwards.
  threads_.clear();
}

}  // namespace base
