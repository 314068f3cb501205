/*
 * Default behaviour for the optional Transport dial variants, plus the error for an address no
 * transport takes. DialSimultaneous refuses by default, while DialFromFreshPort and DialMayPunch
 * fall back to plain Dial. NoTransportFor picks a more specific error when the address names a
 * protocol this node does not support.
 */
#include "libp2p/transport/transport.h"

namespace libp2p::transport {

const base::Error ErrNoTransport = base::New("no transport for address");
const base::Error ErrWebTransportUnsupported =
    base::New("WebTransport is not supported by this node");
const base::Error ErrWebRTCUnsupported = base::New("WebRTC is not supported by this node");
const base::Error ErrSimultaneousUnsupported = base::New("simultaneous open not supported");

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialSimultaneous(
    base::Context, Multiaddr addr, const core::PeerId*, bool) {
  co_return base::Wrapf(ErrSimultaneousUnsupported, "dial {}", addr.ToString());
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialFromFreshPort(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  co_return co_await Dial(std::move(ctx), std::move(addr), expected);
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialMayPunch(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  co_return co_await Dial(std::move(ctx), std::move(addr), expected);
}

// WebTransport is checked before WebRTC, and either WebRTC form (direct or not) gives the WebRTC
// error. Anything else gets the generic error, and every result carries "dial <addr>".
base::Error NoTransportFor(const Multiaddr& a) {
  if (a.HasProtocol(core::kWebtransport))
    return base::Wrapf(ErrWebTransportUnsupported, "dial {}", a.ToString());
  if (a.HasProtocol(core::kWebrtcDirect) || a.HasProtocol(core::kWebrtc))
    return base::Wrapf(ErrWebRTCUnsupported, "dial {}", a.ToString());
  return base::Wrapf(ErrNoTransport, "dial {}", a.ToString());
}

}  // namespace libp2p::transport
