// QUIC v1 ("/udp/N/quic-v1") as a libp2p transport: ngtcp2 for the protocol,
// GnuTLS with the libp2p certificate (libp2p/security/tls) for the
// handshake, and the streams of each connection as the host's MuxedStreams
// (no muxer above QUIC).
//
// One UDP socket per listen address serves both the connections it accepts
// and the ones we dial from it, so a dial leaves from the port peers know
// (hole punching relies on that). Dials of a family with no listener use one
// shared socket on an ephemeral port.
//
// Every peer is hostile: flow-control windows bound what a peer can make us
// buffer per stream and per connection, the number of streams it may open
// is bounded, handshakes in progress are capped per socket and each has a
// deadline, idle connections time out and live ones send keep-alives.
// Packets for no connection get a stateless reset (short header) or a
// version negotiation (long header of another version).
//
// Threading: all protocol state of one socket (its connections and their
// streams) sits under that socket's mutex, which is never held across a
// wait; stream and connection calls may come from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/muxed.h"
#include "libp2p/transport/transport.h"

namespace libp2p::transport::quic {

inline constexpr std::string_view kSecurity = "/tls/1.0.0";
inline constexpr std::string_view kMuxer = "quic-v1";

extern const base::Error ErrIdleTimeout;       // "quic: idle timeout"
extern const base::Error ErrHandshakeTimeout;  // "quic: handshake timed out"
extern const base::Error ErrConnClosed;        // "quic: connection closed"
// The peer no longer knew the connection (it restarted, or forgot it).
extern const base::Error ErrStatelessReset;  // "quic: connection reset by the peer"

struct Config {
  static constexpr std::chrono::seconds kDefaultIdleTimeout{30};
  static constexpr std::chrono::seconds kDefaultKeepAlive{15};
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
  // A connection without any packet for this long is gone.
  std::chrono::nanoseconds idleTimeout = kDefaultIdleTimeout;
  // A PING this often keeps an idle but wanted connection (and its NAT
  // mapping) alive.
  std::chrono::nanoseconds keepAlive = kDefaultKeepAlive;
  std::chrono::nanoseconds handshakeTimeout = kDefaultHandshakeTimeout;
  // Streams the peer may have open at once on one connection.
  uint64_t maxIncomingStreams = 256;
  // Receive windows: initial, and the most auto-tuning may grow them to
  // (doubling while a window's worth is read within a few round trips).
  // One stream carrying a link's traffic needs the bandwidth-delay product:
  // 16 MiB is 1.3 Gbit/s at 100 ms. The connection's bound is what one peer
  // can make us buffer at most.
  // The initial windows are small, so that a peer whose bytes are never
  // read pins little; they grow as the reader keeps up.
  uint64_t streamWindow = 64 << 10;
  uint64_t maxStreamWindow = 16 << 20;
  uint64_t connWindow = 128 << 10;
  uint64_t maxConnWindow = 24 << 20;
  // Bytes a Write may leave that QUIC has not sent yet, per stream and per
  // connection (what is sent stays until acknowledged, bounded by the
  // congestion window). A peer that never reads pins no more than this.
  size_t streamSendBuffer = 64 << 10;
  size_t connSendBuffer = 128 << 10;
  // Inbound handshakes in progress on one socket. From retryAbove on (or
  // when the source has maxInboundHandshakesPerSource already) a new
  // Initial is first answered with a Retry, so that only peers that receive
  // at their address get state; a validated Initial beyond a cap takes the
  // place of the oldest handshake in progress (the source's own, then any).
  size_t maxInboundHandshakes = 64;
  size_t maxInboundHandshakesPerSource = 8;
  size_t retryAbove = 16;
  // An inbound handshake not done by then is dropped (an honest peer needs
  // a few round trips; a stalled one only holds a slot).
  std::chrono::nanoseconds inboundHandshakeTimeout = std::chrono::seconds(4);
  // Connections with one source (an IPv4 address, an IPv6 /64) at once.
  size_t maxConnsPerSource = 32;
  // Accepted connections waiting for Accept; more are closed.
  size_t acceptBacklog = 64;
};

// /ip4|ip6/<a>/udp/<p>/quic-v1, optionally followed by /p2p/<id>.
bool IsQuicAddr(const Multiaddr& a);

class Endpoint;

class QuicTransport final : public Transport {
 public:
  QuicTransport(asio::any_io_executor ex, core::PrivateKey identity, Config cfg = {});
  ~QuicTransport() override;

  // /ip4/<a>/udp/<p>/quic-v1 or /ip6/<a>/udp/<p>/quic-v1, nothing after
  // but an optional /p2p/<id>.
  bool CanDial(const Multiaddr& a) const override;
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) override;
  base::Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) override;
  std::vector<uint32_t> Protocols() const override { return {core::kUdp, core::kQuicV1}; }

  // Closes every connection and socket. Idempotent.
  void Close();

 private:
  base::Result<std::shared_ptr<Endpoint>> EndpointFor(bool v6);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The packet entry point without a socket: feeds one datagram, as if it came
// from a peer, to a listening endpoint whose answers go nowhere. For the
// fuzz target and tests of hostile input.
class DatagramSink {
 public:
  DatagramSink(asio::any_io_executor ex, core::PrivateKey identity, Config cfg = {});
  ~DatagramSink();
  void Feed(std::span<const uint8_t> datagram);
  // Connections the fed datagrams have made (handshakes in progress).
  size_t Connections() const;

 private:
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace libp2p::transport::quic
