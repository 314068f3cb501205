// Bounds on what one client of the local API can hold or try: event streams
// open at once, and wrong passwords in a row.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace internal::controller::http::v1 {

// Event streams open per client address and in all.
class StreamSlots {
 public:
  StreamSlots(size_t perClient, size_t total) : perClient_(perClient), total_(total) {}
  // A slot for client, held while the returned handle lives; null when
  // either bound is reached.
  std::shared_ptr<void> Take(const std::string& client);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, size_t> open;
    size_t all = 0;
  };
  size_t perClient_, total_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Slows repeated wrong passwords down, per client address: the first
// kFreeFailures failures in a row cost nothing; after each further one the
// client must wait, 1 s doubling up to kMaxWait, before it may try again. A
// correct password clears the client's record; so does a quiet hour. The
// owner is never locked out for longer than kMaxWait.
class LoginBackoff {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr size_t kMaxClients = 4096;

  explicit LoginBackoff(base::Clock& clock) : clock_(clock) {}
  // How long client must still wait before its next attempt (0: it may).
  std::chrono::seconds Wait(const std::string& client);
  void Failed(const std::string& client);
  void Succeeded(const std::string& client);

 private:
  struct Record {
    int failures = 0;
    base::TimePoint last{};
    base::TimePoint until{};
  };
  void ForgetOld(base::TimePoint now);
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Record> records_;
};

}  // namespace internal::controller::http::v1
