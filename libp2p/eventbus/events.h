// The events the host publishes on its bus.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::eventbus {

enum class Connectedness { kNotConnected, kConnected, kLimited };

// The host's advertised addresses changed.
struct EvtLocalAddressesUpdated {
  std::vector<core::Multiaddr> current;
  std::vector<core::Multiaddr> removed;
};

// A peer's connectedness moved (first connection up, last one down).
struct EvtPeerConnectednessChanged {
  core::PeerId peer;
  Connectedness connectedness = Connectedness::kNotConnected;
};

// Identify finished on a connection to the peer.
struct EvtPeerIdentificationCompleted {
  core::PeerId peer;
  std::vector<std::string> protocols;
  std::vector<core::Multiaddr> listenAddrs;
  std::optional<core::Multiaddr> observedAddr;
  std::string agentVersion;
};

struct EvtPeerIdentificationFailed {
  core::PeerId peer;
  base::Error reason;
};

}  // namespace libp2p::eventbus
