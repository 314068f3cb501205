// DNS for dialing: dns/dns4/dns6 names to IP addresses and recursive
// dnsaddr TXT lookups ("dnsaddr=<multiaddr>" records under _dnsaddr.<name>).
//
// Lookups block the calling thread (c-ares with its own poll loop) and honour
// the Context; callers on the io_context run them off the I/O threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::core {

enum class IpFamily { Any, V4, V6 };

// The narrow role the multiaddr resolver needs; a test can answer it.
class DnsLookup {
 public:
  virtual ~DnsLookup() = default;
  // Addresses in text form ("1.2.3.4", "::1").
  virtual base::Result<std::vector<std::string>> LookupIP(const base::Context& ctx, const std::string& host,
                                                          IpFamily family) = 0;
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx, const std::string& name) = 0;
};

// The system resolver configuration (/etc/resolv.conf, /etc/hosts) via c-ares.
std::unique_ptr<DnsLookup> NewCaresLookup();

inline constexpr int kMaxDnsaddrDepth = 4;
inline constexpr size_t kMaxResolvedAddrs = 64;

// Turns one address into dialable ones: an address without a DNS component
// comes back as it is; /dns4, /dns6, /dns become one address per IP (the rest
// of the address kept); /dnsaddr is expanded recursively and, when the
// address names a peer (/p2p/<id>), only records for that peer are kept.
base::Result<std::vector<Multiaddr>> ResolveMultiaddr(const base::Context& ctx, DnsLookup& dns, const Multiaddr& addr);

}  // namespace libp2p::core
