// Small makers for tests: a fresh peer identity and a multiaddr from text.
#pragma once

#include <string>

#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::core {

// The id of a newly generated Ed25519 key.
inline PeerId RandomPeer() {
  return PeerId::FromPublicKey(GenerateEd25519Key().value().GetPublic());
}

// The multiaddr s names; s must be well-formed.
inline Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }

}  // namespace libp2p::core
