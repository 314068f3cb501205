// Small helpers of the overlay daemon that need nothing of the daemon itself.
#pragma once

#include "libp2p/core/multiaddr.h"

namespace nexmesh2::pkgs::util {

// The multicodec code of "p2p-circuit".
inline constexpr uint32_t kP2pCircuitCode = 290;

// True when the address runs through a circuit relay: one of its components
// is "p2p-circuit", wherever it stands.
bool IsRelay(const libp2p::core::Multiaddr& addr);

}  // namespace nexmesh2::pkgs::util
