// Multiaddresses: self-describing network addresses in their binary form
// (varint code + value, repeated) and their text form (/ip4/1.2.3.4/tcp/80).
// A Multiaddr always holds valid binary bytes; both factories check them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::core {

// Protocol codes (multicodec table).
enum ProtocolCode : uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kIp6zone = 42,
  kIpcidr = 43,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kDnsaddr = 56,
  kUdp = 273,
  kWebrtcDirect = 280,
  kWebrtc = 281,
  kP2pCircuit = 290,
  kP2p = 421,
  kTls = 448,
  kSni = 449,
  kNoise = 454,
  kQuic = 460,
  kQuicV1 = 461,
  kWebtransport = 465,
  kCerthash = 466,
  kHttp = 480,
  kWs = 477,
  kWss = 478,
};

struct Protocol {
  uint32_t code;
  std::string_view name;
  int size;  // value size in bits; 0 for none, -1 for length-prefixed
};

const Protocol* ProtocolByCode(uint32_t code);
const Protocol* ProtocolByName(std::string_view name);

struct Component {
  const Protocol* protocol;
  std::span<const uint8_t> value;  // binary value, into the Multiaddr's bytes
  uint32_t Code() const { return protocol->code; }
  // The value's text form ("" for protocols without a value).
  std::string ValueString() const;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty address

  static base::Result<Multiaddr> FromString(std::string_view text);
  static base::Result<Multiaddr> FromBytes(std::span<const uint8_t> bytes);

  bool Empty() const { return bytes_.empty(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::string ToString() const;
  std::vector<Component> Components() const;
  std::optional<Component> First() const;
  std::optional<Component> Last() const;

  // this followed by other.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  // Everything before the last occurrence of other; *this unchanged when
  // other does not occur (matching is on whole components).
  Multiaddr Decapsulate(const Multiaddr& other) const;
  // Everything before the last component with the given code (or *this).
  Multiaddr DecapsulateCode(uint32_t code) const;

  bool HasProtocol(uint32_t code) const;
  // The text of the first component with that code.
  std::optional<std::string> ValueForProtocol(uint32_t code) const;
  // The peer id of the last /p2p component.
  std::optional<PeerId> GetPeerId() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit Multiaddr(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  std::vector<uint8_t> bytes_;
};

extern const base::Error ErrBadMultiaddr;  // "invalid multiaddr"

// Address classes of the first (IP) component; false for non-IP addresses.
bool IsLoopback(const Multiaddr& a);
bool IsLinkLocal(const Multiaddr& a);
// RFC 1918, unique-local IPv6, CGNAT, and the other non-global ranges.
bool IsPrivate(const Multiaddr& a);
// Globally routable (neither private, loopback, link-local, unspecified,
// multicast nor documentation/reserved). DNS names count as public.
bool IsPublic(const Multiaddr& a);
// /ip4/0.0.0.0 or /ip6/::
bool IsUnspecified(const Multiaddr& a);
bool IsRelayAddr(const Multiaddr& a);  // holds /p2p-circuit
bool IsDnsAddr(const Multiaddr& a);    // first component dns, dns4, dns6 or dnsaddr

// A peer id with its addresses (the peer address record).
struct AddrInfo {
  PeerId ID;
  std::vector<Multiaddr> Addrs;

  // Each address followed by /p2p/<id> (just /p2p/<id> when there are none).
  std::vector<Multiaddr> P2pAddrs() const;
  std::string ToString() const;  // "{<id>: [<addr> ...]}"
  // Compact JSON: {"ID":"<id>","Addrs":["..."]}.
  std::string ToJson() const;
  // Reads the JSON form; a missing "Addrs" is an empty list.
  static base::Result<AddrInfo> FromJson(std::string_view json);
};

// Splits ".../p2p/<id>" into the address before it and the id; the address
// may be empty (a bare /p2p/<id>).
base::Result<AddrInfo> AddrInfoFromP2pAddr(const Multiaddr& a);
// Groups addresses by their trailing peer id, in order of first appearance.
base::Result<std::vector<AddrInfo>> AddrInfosFromP2pAddrs(std::span<const Multiaddr> addrs);

}  // namespace libp2p::core

template <>
struct std::hash<libp2p::core::Multiaddr> {
  size_t operator()(const libp2p::core::Multiaddr& a) const noexcept {
    const auto& b = a.Bytes();
    return std::hash<std::string_view>()({reinterpret_cast<const char*>(b.data()), b.size()});
  }
};
