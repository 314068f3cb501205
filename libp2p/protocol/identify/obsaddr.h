// What other peers tell us our address is (identify's observed address),
// kept until enough of them agree. Behind a NAT the listen addresses are
// private; the NAT's mapping of a listen port shows up here once it has been
// reported by activationThreshold distinct observers (distinct IPv4
// addresses, or IPv6 /56 networks), so one peer cannot make us advertise an
// address of its choosing. An observation lasts ttl after it was last made.
//
// Observations are matched by "thin waist" (the IP and TCP/UDP port part):
// one made on a connection from our /ip4/10.0.0.2/tcp/4001 listener is an
// address for every listen address on TCP port 4001 with the same protocols
// after the port (/ws, /quic-v1, ...).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::protocol::identify {

using core::Multiaddr;

struct ObservedAddrConfig {
  static constexpr size_t kDefaultActivationThreshold = 4;
  static constexpr std::chrono::minutes kDefaultTTL{30};
  static constexpr size_t kDefaultMaxAddrs = 64;
  static constexpr size_t kDefaultMaxObserversPerAddr = 32;
  static constexpr size_t kDefaultMaxPerLocalAddr = 3;

  size_t activationThreshold = kDefaultActivationThreshold;
  std::chrono::nanoseconds ttl = kDefaultTTL;
  // Observed addresses tracked at once; the least confirmed goes first.
  size_t maxAddrs = kDefaultMaxAddrs;
  // Observer groups remembered per address (more cannot add confidence).
  size_t maxObserversPerAddr = kDefaultMaxObserversPerAddr;
  // Activated addresses offered for one local thin waist, best first.
  size_t maxPerLocalAddr = kDefaultMaxPerLocalAddr;
};

// The IP plus TCP/UDP port of an address, and what follows; nullopt for
// anything else (relayed, DNS, ...).
struct ThinWaist {
  Multiaddr tw, rest;
};
std::optional<ThinWaist> SplitThinWaist(const Multiaddr& a);

// Who is one observer: the IPv4 address, or the IPv6 /56; "" when the
// address has no IP.
std::string ObserverGroup(const Multiaddr& observer);

class ObservedAddrManager {
 public:
  explicit ObservedAddrManager(base::Clock& clock, ObservedAddrConfig cfg = {});

  // observer (the remote address of a connection whose local address is
  // local) says it sees us at observed. Ignored for relayed connections,
  // addresses without a thin waist, and observations whose transport does
  // not match the local address's. True when the set of activated
  // addresses changed.
  bool Record(const Multiaddr& local, const Multiaddr& observer, const Multiaddr& observed);

  // Activated observed addresses for our listen addresses (thin-waist
  // matched), without duplicates.
  std::vector<Multiaddr> AddrsFor(const std::vector<Multiaddr>& listenAddrs);
  // Every activated observed address as it was reported.
  std::vector<Multiaddr> Addrs();

 private:
  struct Entry {
    Multiaddr localTw;  // the local thin waist it was seen on
    Multiaddr observedTw, rest;
    std::map<std::string, base::TimePoint> observers;  // group -> last seen
  };
  void ExpireLocked(base::TimePoint now);
  std::vector<const Entry*> ActivatedLocked();

  base::Clock& clock_;
  ObservedAddrConfig cfg_;
  std::mutex mu_;
  std::map<Multiaddr, Entry> entries_;  // by the observed address
};

}  // namespace libp2p::protocol::identify
