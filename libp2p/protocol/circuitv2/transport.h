// The relay transport: libp2p connections through a circuit relay v2 relay.
//
// Dialing "<relay addr>/p2p/R/p2p-circuit" (or "/p2p/R/p2p-circuit", with
// the relay's known addresses) to peer X connects to R, asks it with a hop
// CONNECT for a circuit to X, and upgrades the hop stream with the host's
// upgrader (security, then yamux) as TCP is. A listener on "/p2p-circuit"
// takes the circuits relays announce on the stop protocol, upgraded the
// same way. A circuit whose relay set a data or time limit is a limited
// connection: the host opens no stream on it unless the caller allows it.
//
//   host::Options o;
//   o.transports = host::DefaultTransports();
//   o.transports.push_back(circuitv2::RelayTransport());
//   o.listenAddrs.push_back(circuitv2::CircuitAddr());
//
// Relayed connections are never made over relayed connections: the relay
// must be reached directly, and stop requests that arrive over a circuit
// are refused.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/host/host.h"

namespace libp2p::protocol::circuitv2 {

struct TransportConfig {
  static constexpr std::chrono::seconds kDefaultStopTimeout{10};
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{5};
  static constexpr std::chrono::seconds kDefaultConnectTimeout{30};
  static constexpr int kDefaultMaxInbound = 16;
  static constexpr int kDefaultMaxInboundPerRelay = 4;

  // A relay's stop CONNECT must arrive this soon after it opened the stream.
  std::chrono::nanoseconds stopTimeout = kDefaultStopTimeout;
  // An inbound circuit's security and muxer negotiation must end within this.
  std::chrono::nanoseconds handshakeTimeout = kDefaultHandshakeTimeout;
  // The relay's answer to a hop CONNECT, whatever the dial's context allows.
  std::chrono::nanoseconds connectTimeout = kDefaultConnectTimeout;
  // Inbound circuits in their handshake or waiting for the host to take
  // them, at once. When all are taken, a new one takes the place of the
  // oldest unfinished handshake of the relay holding the most; a relay
  // announcing more than its share is told RESOURCE_LIMIT_EXCEEDED.
  int maxInbound = kDefaultMaxInbound;
  int maxInboundPerRelay = kDefaultMaxInboundPerRelay;
};

// For host::Options::transports. Registers the stop protocol handler.
host::TransportConstructor RelayTransport(TransportConfig cfg = {});

// "/p2p-circuit": the listen address for inbound circuits.
core::Multiaddr CircuitAddr();

// A circuit address taken apart: the relay with the addresses given before
// its /p2p (none: use the ones the host knows), and the destination peer
// when the address names one after "/p2p-circuit".
struct CircuitTarget {
  core::AddrInfo relay;
  std::optional<core::PeerId> dest;
};
// Refuses anything but <relay addr>/p2p/R/p2p-circuit[/p2p/X] with one
// circuit component and a relay address that is not itself relayed.
base::Result<CircuitTarget> ParseCircuitAddr(const core::Multiaddr& a);

}  // namespace libp2p::protocol::circuitv2
