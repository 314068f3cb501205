// SIGINT and SIGTERM taken synchronously by a program's main thread.
//
// Construct it before any thread starts: the signals stay blocked in every
// thread made afterwards, so none of them is killed by one, and Wait takes
// the next one.
#pragma once

#include <pthread.h>

#include <csignal>

namespace base {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGINT or SIGTERM arrives; returns which.
  int Wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

}  // namespace base
