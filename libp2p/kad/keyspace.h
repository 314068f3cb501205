// The Kademlia keyspace: every key (a peer id's bytes or a record key) is
// placed at the SHA-256 of its bytes, and closeness is the XOR of two places
// read as a 256-bit big-endian number.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "libp2p/core/peer_id.h"

namespace libp2p::kad {

using Key = std::array<uint8_t, 32>;

Key KeyFor(std::span<const uint8_t> bytes);
inline Key KeyFor(const core::PeerId& p) { return KeyFor(p.Bytes()); }

Key Xor(const Key& a, const Key& b);
// Leading bits a and b share (256 when equal).
int CommonPrefixLen(const Key& a, const Key& b);
// True when a is strictly closer to target than b.
bool Closer(const Key& a, const Key& b, const Key& target);

// A random peer id (SHA-256 multihash form) whose key shares exactly cpl
// leading bits with local; cpl must be below 24 (the search is brute force).
core::PeerId RandomPeerWithCpl(const Key& local, int cpl);

}  // namespace libp2p::kad
