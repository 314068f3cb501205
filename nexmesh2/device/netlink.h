// rtnetlink requests, made through libmnl. A Conn holds one socket for all
// its requests (opened in the network namespace of the thread that makes
// the Conn) and takes them one at a time from any thread; the free
// functions open a socket of their own per call, in the calling thread's
// namespace. Kernel refusals come back as Errno errors whose text is the
// kernel's ("file exists", "no such process").
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "nexmesh2/protocol/netip.h"

struct mnl_socket;
struct nlmsghdr;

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

// One rtnetlink socket and the requests made through it.
class Conn {
 public:
  // Opens the socket here, in this thread's namespace; a failed open is
  // tried again by the next request.
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<Link> LinkByName(const std::string& name);
  base::Error LinkSetUp(const Link& link, bool up);
  base::Error AddrAdd(const Link& link, const Address& addr);
  // Adds a route; one already there on the same link with the same
  // destination and priority counts as added. One that another link holds
  // is left alone and the kernel's "file exists" comes back.
  base::Error RouteAdd(const Route& route);
  base::Error RouteDel(const Route& route);
  // Whether the table holds exactly this route (destination, priority, link).
  base::Result<bool> RouteExists(const Route& route);

  // Sends the netlink message nh and reads the replies up to the kernel's
  // acknowledgment, cb (libmnl's callback type) seeing each data message.
  base::Error Transact(nlmsghdr* nh, int (*cb)(const nlmsghdr*, void*), void* data);

 private:
  base::Error open();   // under mu_
  void reset();         // under mu_: the next request opens a new socket
  std::mutex mu_;
  mnl_socket* s_ = nullptr;  // guarded by mu_
  unsigned seq_ = 0;         // guarded by mu_
  std::vector<char> buf_;    // guarded by mu_
};

// Looks a link up by name (the kernel's "no such device" when missing).
base::Result<Link> LinkByName(const std::string& name);
// Sets the link administratively up or down.
base::Error LinkSetUp(const Link& link, bool up);
// New address on link: create, exclusive, acknowledged.
base::Error AddrAdd(const Link& link, const Address& addr);
// New route, or the one in place with the same destination and priority
// replaced: adding a route again is not an error.
base::Error RouteAdd(const Route& route);
// Deletes the first route matching table, destination and output interface
// (and priority when it is not 0).
base::Error RouteDel(const Route& route);

}  // namespace nexmesh2::device::rtnl
