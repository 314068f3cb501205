// Per-interface byte counters from the kernel (/proc/net/dev), the traffic
// speed of one interface over an interval, and the classic STUN NAT-type
// discovery (stun.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "base/error.h"

namespace pkg::network {

struct Stats {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The counters of every interface but "lo", in file order.
base::Result<std::vector<Stats>> Get();

// Parses the /proc/net/dev text format.
base::Result<std::vector<Stats>> collectNetworkStats(std::istream& in);

struct Speed {
  uint64_t recv = 0;
  uint64_t send = 0;
};

// Bytes received and sent by the interface `name` during `interval`: two
// samples that far apart. A missing interface counts as 0 in a sample, and
// the difference wraps modulo 2^64 (a counter reset shows as a huge value,
// as the kernel's own counters would after a wrap).
base::Result<Speed> GetSpeed(const std::string& name, std::chrono::nanoseconds interval);

// The difference GetSpeed reports, between two samples taken already (for
// callers that must not block while the interval passes).
Speed SpeedBetween(const std::vector<Stats>& first, const std::vector<Stats>& second,
                   const std::string& name);

// The path Get reads; tests point it at a file of their own.
void SetProcNetDevPathForTesting(std::string path);

}  // namespace pkg::network
