/*
 * Builds the address list the host advertises: its own addresses followed by circuit addresses
 * through each held relay, reused until a cache expiry. Each relay's known addresses are cleaned
 * first. Relayed addresses are dropped, and only public or DNS addresses are kept. When one IP and
 * transport shows several ports, ports the relay also uses privately, or the default ports, are
 * preferred. relayAddrs belongs to relayFinder and shares its relayMx, relays map and cache
 * fields.
 */
#include <map>

#include "libp2p/host/autorelay/autorelay.h"

namespace libp2p::host::autorelay {

namespace {

bool isPrivateAddr(const Multiaddr& a) {
  return core::IsPrivate(a) || core::IsLoopback(a) || core::IsLinkLocal(a);
}

// Ports that win a conflict between public addresses of one IP and
// transport when nothing else tells them apart.
constexpr int kDefaultPorts[] = {4001, 4002};

}  // namespace

bool isRelayAddr(const Multiaddr& a) { return core::IsRelayAddr(a); }
bool isDNSAddr(const Multiaddr& a) { return core::IsDnsAddr(a); }

std::pair<std::string, int> addrKeyAndPort(const Multiaddr& a) {
  std::string key;
  int port = 0;
  for (const auto& c : a.Components()) {
    uint32_t code = c.Code();
    if (code == core::kTcp || code == core::kUdp) {
      if (c.value.size() == 2) port = (int(c.value[0]) << 8) | int(c.value[1]);
      key += "/";
      key += c.protocol->name;
      continue;
    }
    std::string v = c.ValueString();
    key += "/";
    key += v.empty() ? std::string(c.protocol->name) : v;
  }
  return {key, port};
}

// Two addresses conflict when they share a key but differ in port; the same address repeated with
// the same port is not a conflict.
bool hasAddrsplosion(const std::vector<Multiaddr>& addrs) {
  std::map<std::string, int> seen;
  for (const auto& a : addrs) {
    auto [key, port] = addrKeyAndPort(a);
    auto [it, fresh] = seen.emplace(key, port);
    if (!fresh && it->second != port) return true;
  }
  return false;
}

std::vector<Multiaddr> sanitizeAddrsplodedSet(const std::vector<Multiaddr>& publicAddrs,
                                              const std::vector<Multiaddr>& privateAddrs) {
  std::set<int> privPorts;
  for (const auto& a : privateAddrs) privPorts.insert(addrKeyAndPort(a).second);

  std::map<std::string, std::vector<portAndAddr>> groups;
  for (const auto& a : publicAddrs) {
    auto [key, port] = addrKeyAndPort(a);
    groups[key].push_back(portAndAddr{a, port});
  }

  std::vector<Multiaddr> out;
  for (const auto& [key, group] : groups) {
    if (group.size() == 1) {
      out.push_back(group[0].addr);
      continue;
    }
    bool any = false;
    for (const auto& pa : group) {
      bool preferred = privPorts.count(pa.port) > 0;
      for (int d : kDefaultPorts) preferred = preferred || pa.port == d;
      if (preferred) {
        out.push_back(pa.addr);
        any = true;
      }
    }
    // When a conflicting group has no preferred port, the whole group is kept.
    if (!any) {
      for (const auto& pa : group) out.push_back(pa.addr);
    }
  }
  return out;
}

std::vector<Multiaddr> cleanupAddressSet(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> pub, priv;
  for (const auto& a : addrs) {
    if (isRelayAddr(a)) continue;
    // Addresses that are neither public, DNS nor private, such as documentation ranges, land in
    // neither list and are dropped.
    if (core::IsPublic(a) || isDNSAddr(a)) {
      pub.push_back(a);
    } else if (isPrivateAddr(a)) {
      priv.push_back(a);
    }
  }
  // Without a conflict the public list comes back in input order; private addresses are never
  // advertised.
  if (!hasAddrsplosion(pub)) return pub;
  return sanitizeAddrsplodedSet(pub, priv);
}

std::vector<Multiaddr> relayFinder::relayAddrs(const std::vector<Multiaddr>& addrs) {
  std::lock_guard lk(relayMx);
  TimePoint now = conf.clock->Now();
  // The cached list is returned whatever addrs holds, until the clock reaches the expiry.
  if (cachedAddrs && now < cachedAddrsExpiry) return *cachedAddrs;

  std::vector<Multiaddr> result = addrs;
  int relayAddrCnt = 0;
  for (const auto& [id, rsvp] : relays) {
    auto circuit = Multiaddr::FromString("/p2p/" + id.ToString() + "/p2p-circuit");
    if (!circuit.ok()) continue;
    // relayMx stays held while the peerstore is read, so the relay set cannot change mid-build.
    for (const auto& a : cleanupAddressSet(host.PeerAddrs(id))) {
      result.push_back(a.Encapsulate(*circuit));
      ++relayAddrCnt;
    }
  }
  cachedAddrs = result;
  cachedAddrsExpiry = now + kAddrsCacheTTL;
  if (metricsTracer) metricsTracer->RelayAddressCount(relayAddrCnt);
  return result;
}

}  // namespace libp2p::host::autorelay
