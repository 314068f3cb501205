// Bounds on what one client of the local API can hold or try: event streams
// open at once, and wrong passwords in a row.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Slows password guessing down, per host and across all hosts.
//
// A host is an IPv4 address, or the /64 of an IPv6 address: one machine
// holds a whole /64 (privacy addresses), so its addresses count as one.
//
// Per host: the first kFreeFailures attempts in a row cost no wait; after
// each further one the host must wait, 1 s doubling up to kMaxWait, before
// it may try again. A correct password clears the host's record; so does a
// quiet hour. The owner is never locked out for longer than kMaxWait.
//
// Across hosts: every check by a host that has a failure on record draws
// on one bucket of kGlobalBurst checks, refilled one per kGlobalInterval;
// while it is empty such hosts are told to wait for the next (at most 1 s),
// so many hosts cannot multiply the rate of guesses. A host without a
// failure on record is always checked at once, so someone guessing never
// keeps the owner out from another host; each host gets that once, until a
// success or a quiet hour, and records are only forgotten after that hour.
// When the table of records is full, a host without one is counted as
// having failed (and shares the bucket). So wrong passwords stay below one
// per kGlobalInterval plus kMaxClients an hour, whatever the number of
// addresses. Every wait is on the clock's monotonic line.
//
// An attempt counts as failed from the moment it is admitted until
// Succeeded, so concurrent requests of one host cannot pass one by one
// before the first answer.
class LoginBackoff {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr size_t kMaxClients = 4096;
  static constexpr int kGlobalBurst = 10;
  static constexpr std::chrono::seconds kGlobalInterval{1};

  explicit LoginBackoff(base::Clock& clock) : clock_(clock), refilled_(clock.Now()) {}

  // The host a client address belongs to (the address itself when it does
  // not parse).
  static std::string HostOf(const std::string& address);

  // Asks to check a password from address: 0 when the check may go ahead
  // (it counts as a failure until Succeeded), else how long to wait first.
  std::chrono::seconds Admit(const std::string& address);
  void Succeeded(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    base::TimePoint last{};
    base::TimePoint until{};
  };
  // Takes one check from the bucket when it holds one; else the time until
  // it will.
  std::optional<base::Duration> TakeLocked(base::TimePoint now);
  void CountLocked(Record& r, base::TimePoint now);
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Record> records_;
  // The bucket as time: kGlobalInterval of credit per check it holds.
  base::Duration credit_ = kGlobalBurst * kGlobalInterval;
  base::TimePoint refilled_;
};

}  // namespace internal::controller::http::v1
