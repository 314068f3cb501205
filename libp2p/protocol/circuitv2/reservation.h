// What a circuit relay v2 relay grants a peer that reserved a slot with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::protocol::circuitv2 {

// Limits the relay puts on every relayed connection; a missing member
// means that resource is not limited.
struct Limit {
  std::optional<std::chrono::seconds> duration;
  std::optional<uint64_t> data;  // bytes in each direction
  bool Limited() const { return (duration && duration->count() > 0) || (data && *data > 0); }
};

struct Reservation {
  base::TimePoint expiration;
  // The relay's own addresses, as it told us.
  std::vector<core::Multiaddr> addrs;
  std::optional<Limit> limit;
  // The relay's signed envelope; kept as received.
  std::vector<uint8_t> voucher;
};

}  // namespace libp2p::protocol::circuitv2
