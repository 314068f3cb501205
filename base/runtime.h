// The process's shared io_context and the small pool of threads that drives
// it. Network code runs as coroutines co_spawned on Executor(); blocking
// system calls (TUN, synchronous gRPC) run on threads of their own.
//
// Stop() ends the threads after the work queued so far is abandoned and
// joins them; it is idempotent and the destructor calls it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace base {

class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  // True when the calling thread is one of this runtime's threads.
  bool InRuntimeThread() const;
  void Stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace base
