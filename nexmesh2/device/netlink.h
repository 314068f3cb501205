// rtnetlink requests, made through libmnl in the calling thread's network
// namespace. Each call opens its own socket, so calls are independent and
// may run from any thread. Kernel refusals come back as Errno errors whose
// text is the kernel's ("file exists", "no such process").
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::device::rtnl {

// A link as the kernel reports it.
struct Link {
  int index = 0;
  std::string name;
  uint32_t flags = 0;  // IFF_*
  uint32_t mtu = 0;
};

// An interface address to add.
struct Address {
  protocol::Prefix ipnet;     // address and prefix length, host bits kept
  protocol::Addr broadcast;   // set for IPv4 only; invalid leaves it out
  uint8_t scope = 0;          // RT_SCOPE_UNIVERSE ("global")
  std::string label;          // empty: none
};

struct Route {
  int linkIndex = 0;          // output interface
  protocol::Prefix dst;
  uint32_t priority = 0;      // 0 leaves the attribute out
  uint8_t table = 254;        // RT_TABLE_MAIN
  uint8_t protocol = 3;       // RTPROT_BOOT
  uint8_t scope = 0;          // RT_SCOPE_UNIVERSE
  uint8_t type = 1;           // RTN_UNICAST
};

// Looks a link up by name (the kernel's "no such device" when missing).
base::Result<Link> LinkByName(const std::string& name);
// Sets the link administratively up or down.
base::Error LinkSetUp(const Link& link, bool up);
// New address on link: create, exclusive, acknowledged.
base::Error AddrAdd(const Link& link, const Address& addr);
// New route: create, exclusive, acknowledged.
base::Error RouteAdd(const Route& route);
// Deletes the first route matching table, destination and output interface
// (and priority when it is not 0).
base::Error RouteDel(const Route& route);

}  // namespace nexmesh2::device::rtnl
