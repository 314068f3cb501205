// Reading the two addresses of an IP packet in place, and telling whether an
// address is a broadcast address of the node's overlay prefix.
//
// This package is on the path of every packet in both directions: ParseIP
// reads only the version nibble and the 8 or 32 address bytes, takes its
// record from a process-wide pool and allocates nothing in the steady state.
// ParseIP and ReleaseIP may be called from any number of threads at once;
// a record belongs to one caller between ParseIP and ReleaseIP.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::protocol {

// The one error of this package: "invalid IP packet".
extern const base::Error ErrInvalidIPPacket;

// A parsed packet header.
class IP {
 public:
  virtual ~IP() = default;
  virtual Addr Dst() const = 0;
  virtual Addr Src() const = 0;
  virtual int Version() const = 0;
};

// The one implementation of IP; records live in packetPool.
class IPPacket final : public IP {
 public:
  Addr Dst() const override { return dst; }
  Addr Src() const override { return src; }
  int Version() const override { return version; }

  int version = 0;
  Addr src;
  Addr dst;
};

// Parses the header of packet (bytes only read, never kept). Nothing of the
// header beyond the version and the addresses is checked: an IPv4 packet of
// 20 bytes or more and an IPv6 packet of 40 bytes or more always parse.
// Fails with ErrInvalidIPPacket, taking nothing from the pool. On success the
// record belongs to the caller until it is given to ReleaseIP.
base::Result<IP*> ParseIP(std::span<const uint8_t> packet);

// Gives a record from ParseIP back to the pool; ip must not be used after.
// Anything that is not an IPPacket is left alone.
void ReleaseIP(IP* ip);

// True for 255.255.255.255 and for the broadcast address of prefix (every
// host bit set); equality is exact, address family included.
bool IsBroadcastAddress(const Prefix& prefix, const Addr& addr);

// Internal, declared here for its tests: the network address of prefix with
// every host bit set; the zero (invalid) address for an invalid prefix.
Addr calculateBroadcastAddress(const Prefix& prefix);

}  // namespace nexmesh2::protocol
