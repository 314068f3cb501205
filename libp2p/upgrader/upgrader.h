// Turns a raw byte stream (a TCP or WebSocket connection) into a
// core::MuxedConn: multistream-select of a security protocol from an ordered
// list, its handshake, multistream-select of the muxer, then yamux.
//
//   auto up = std::make_shared<Upgrader>(identity, cfg);
//   auto conn = co_await up->UpgradeOutbound(ctx, std::move(raw), local, remote, &peer);
//   auto listener = up->WrapListener(ex, std::move(rawListener));  // a transport::Listener
//
// Inbound handshakes are bounded in all and per source (an IPv4 address, an
// IPv6 /64) across every listener of one Upgrader, and each step of one (the
// transport's own handshake, the security negotiation, the security
// handshake, the muxer negotiation) has a short deadline of its own. Over the
// per-source cap a connection is reset at once. When the total is reached, a
// newcomer takes the slot of the oldest unfinished handshake of the source
// holding the most slots, so stalled handshakes never lock honest peers out.
// A finished handshake keeps its slot (and cannot be displaced) until the
// host takes the connection; only when every slot holds one does a listener
// stop accepting (further connections wait in the kernel's queue), so a host
// that is slow to accept bounds memory as well.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/muxed.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/muxer/yamux/session.h"
#include "libp2p/transport/transport.h"

namespace libp2p::upgrader {

namespace asio = boost::asio;
using core::Multiaddr;
using core::PeerId;

inline constexpr std::string_view kYamuxId = "/yamux/1.0.0";

// A secured byte stream and who is on the other end.
struct SecureConn {
  std::unique_ptr<core::ByteStream> conn;
  PeerId remotePeer;
  core::PublicKey remoteKey;
};

// One security protocol ("/noise", "/tls/1.0.0") as the upgrader runs it.
class SecurityProtocol {
 public:
  virtual ~SecurityProtocol() = default;
  virtual std::string_view Id() const = 0;
  // expected: the only peer accepted, when the dial names one.
  virtual asio::awaitable<base::Result<SecureConn>> SecureOutbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& identity,
      std::optional<PeerId> expected) = 0;
  virtual asio::awaitable<base::Result<SecureConn>> SecureInbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& identity) = 0;
};

std::shared_ptr<SecurityProtocol> NoiseSecurity();
// "/tls/1.0.0": TLS 1.3 with the libp2p certificate made for identity.
base::Result<std::shared_ptr<SecurityProtocol>> TlsSecurity(const core::PrivateKey& identity);

// A raw connection from a transport's own listener, before the upgrade.
struct RawConn {
  std::unique_ptr<core::ByteStream> stream;
  Multiaddr local, remote;
};

class RawListener {
 public:
  virtual ~RawListener() = default;
  // ErrClosed once Close was called.
  virtual asio::awaitable<base::Result<RawConn>> Accept() = 0;
  virtual const Multiaddr& Addr() const = 0;
  // Ends a pending Accept.
  virtual void Close() = 0;
  // The transport's own handshake on an accepted connection (WebSocket's
  // HTTP upgrade), run within the inbound caps and time-out before the
  // security negotiation; the stream is reset when ctx ends.
  virtual asio::awaitable<base::Error> Prepare(RawConn&) { co_return base::Error(); }
};

struct Config {
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
  static constexpr std::chrono::seconds kDefaultHandshakeStepTimeout{4};
  static constexpr int kDefaultMaxInboundUpgrades = 64;
  static constexpr int kDefaultMaxInboundUpgradesPerIP = 16;

  // In order of preference; Noise alone when empty.
  std::vector<std::shared_ptr<SecurityProtocol>> security;
  muxer::yamux::Config yamux;
  // An inbound upgrade (security and muxer negotiation) must end within this.
  std::chrono::nanoseconds inboundHandshakeTimeout = kDefaultHandshakeTimeout;
  int maxInboundUpgrades = kDefaultMaxInboundUpgrades;
  // Per source: an IPv4 address, an IPv6 /64.
  int maxInboundUpgradesPerIP = kDefaultMaxInboundUpgradesPerIP;
  // Each step of an inbound upgrade must end within this.
  std::chrono::nanoseconds inboundStepTimeout = kDefaultHandshakeStepTimeout;
};

class Upgrader : public std::enable_shared_from_this<Upgrader> {
 public:
  Upgrader(core::PrivateKey identity, Config cfg);

  const core::PrivateKey& Identity() const { return identity_; }
  std::vector<std::string> SecurityIds() const;

  // Ends at the first of: upgraded, failed, ctx done (the raw stream is then
  // reset). Errors say which step failed.
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> UpgradeOutbound(
      base::Context ctx, std::unique_ptr<core::ByteStream> raw, Multiaddr local, Multiaddr remote,
      const PeerId* expected);
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> UpgradeInbound(
      base::Context ctx, std::unique_ptr<core::ByteStream> raw, Multiaddr local, Multiaddr remote);

  // A transport::Listener that accepts from raw and upgrades in parallel,
  // within the inbound caps.
  std::unique_ptr<transport::Listener> WrapListener(asio::any_io_executor ex,
                                                    std::unique_ptr<RawListener> raw);

 private:
  friend class UpgradedListener;
  // Inbound handshake slots. Admit gives a slot id (0: refused); displace
  // ends a handshake that gives way to a newcomer.
  bool AtCap() const;
  uint64_t Admit(const std::string& source, std::function<void()> displace);
  // The handshake is done: its slot is kept but can no longer be taken.
  void Finished(uint64_t slot);
  void Release(uint64_t slot);

  struct Slot {
    std::string source;
    std::function<void()> displace;
    bool finished = false;
  };

  core::PrivateKey identity_;
  Config cfg_;
  mutable std::mutex mu_;
  uint64_t nextSlot_ = 1;
  std::map<uint64_t, Slot> slots_;  // by id: oldest first
  std::map<std::string, int> slotsFrom_;
  int finished_ = 0;
};

// The remote IP of an /ip4/... or /ip6/... address; "" otherwise.
std::string IpOf(const Multiaddr& a);
// Whom an inbound connection's handshake slots are counted against: the
// IPv4 address, the /64 of an IPv6 address, "" for anything else.
std::string SourceOf(const Multiaddr& a);

}  // namespace libp2p::upgrader
