// The hole punch coordination message (one per length-prefixed frame):
// CONNECT carries the sender's addresses, SYNC starts the simultaneous open.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::protocol::holepunch::pb {

enum class Type : uint32_t { kConnect = 100, kSync = 300 };

// Addresses read from one message; more is a hostile peer.
inline constexpr size_t kMaxAddrs = 32;

struct HolePunch {
  Type type = Type::kConnect;
  std::vector<core::Multiaddr> obsAddrs;
};

std::vector<uint8_t> Encode(const HolePunch& m);
// A missing or unknown type, a field of the wrong wire type or too many
// addresses fail; addresses that do not parse are dropped.
base::Result<HolePunch> Decode(std::span<const uint8_t> in);

}  // namespace libp2p::protocol::holepunch::pb
