// The transport interface the host dials and listens through. A transport
// turns a multiaddress into upgraded connections: TCP and WebSocket run the
// security and muxer negotiation of libp2p/upgrader over their byte streams;
// QUIC brings both itself. The host holds a list of them and, for each
// address, uses the first that can handle it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/muxed.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::transport {

namespace asio = boost::asio;
using core::Multiaddr;

// Returned by the host for an address no transport of its own can dial.
extern const base::Error ErrNoTransport;  // "no transport for address"
// Transports this node does not use; dialing such an address fails with these.
extern const base::Error
    ErrWebTransportUnsupported;                 // "WebTransport is not supported by this node"
extern const base::Error ErrWebRTCUnsupported;  // "WebRTC is not supported by this node"
extern const base::Error ErrSimultaneousUnsupported;  // "simultaneous open not supported"
// ErrNoTransport, or one of the two above for their addresses, wrapped
// with the address.
base::Error NoTransportFor(const Multiaddr& a);

class Listener {
 public:
  // Destroying a listener without Close ends a pending Accept as well.
  virtual ~Listener() = default;
  // The next upgraded inbound connection; ErrClosed once Close was called.
  // The operation may outlive the listener: once made, it no longer needs
  // the listener object.
  virtual asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() = 0;
  // The bound address (with the real port).
  virtual const Multiaddr& Addr() const = 0;
  // Stops accepting, ends a pending Accept and waits for the handshakes in
  // progress to end (they are cut short). Idempotent.
  virtual asio::awaitable<void> Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether Dial/Listen understand the address (its form, not reachability).
  virtual bool CanDial(const Multiaddr& a) const = 0;
  virtual bool CanListen(const Multiaddr& a) const { return CanDial(a); }
  // Connects and upgrades; expected, when given, is the only peer accepted.
  // Ends at the first of: upgraded, failed, ctx done.
  virtual asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) = 0;
  virtual base::Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) = 0;
  // A dial for a coordinated simultaneous open (hole punching): both ends
  // dial each other at once, so the handshake roles come from the
  // coordination, not from who connected; the end that is not the client
  // takes the responder's role. Fails with ErrSimultaneousUnsupported unless
  // the transport overrides it.
  virtual asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialSimultaneous(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected, bool client);
  // Dial, but never from a listening port: a probe before a hole punch
  // must leave no NAT state on the address pair the punch will use (a NAT
  // that saw our SYN lets the peer's punch in before our punch socket
  // exists, onto our listener). Plain Dial unless the transport overrides it.
  virtual asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialFromFreshPort(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected);
  // Dial, to a peer we may hole punch with next (reachable through a
  // relay): a transport whose failed dial leaves state on the address pair
  // the punch will use (TCP from a listening port) may keep what the punch
  // needs for a while. Plain Dial unless the transport overrides it.
  virtual asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialMayPunch(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected);
  // Multiaddress protocol codes this transport handles, outermost last
  // (e.g. {kTcp}, {kTcp, kWs}).
  virtual std::vector<uint32_t> Protocols() const = 0;
};

}  // namespace libp2p::transport
