/*
 * Decides which of the addresses that peers report seeing us at are believable enough to
 * advertise. SplitThinWaist cuts an address into its IP-and-port head and the protocols after it.
 * ObserverGroup reduces the reporting peer to its IPv4 address or IPv6 /56, so one network counts
 * once. ObservedAddrManager keeps, under mu_, a map from each observed address to the groups that
 * reported it and when each last did. Record, Addrs and AddrsFor all first drop reports older than
 * ttl, then rank the addresses reported by at least activationThreshold groups, most groups first.
 */
#include "libp2p/protocol/identify/obsaddr.h"

#include <arpa/inet.h>

#include <algorithm>

namespace libp2p::protocol::identify {

std::optional<ThinWaist> SplitThinWaist(const Multiaddr& a) {
  auto comps = a.Components();
  // Needs an IP component followed by a TCP or UDP one, so /dns4/... or a bare /ip4/... gives
  // nullopt.
  if (comps.size() < 2) return std::nullopt;
  if (comps[0].Code() != core::kIp4 && comps[0].Code() != core::kIp6) return std::nullopt;
  if (comps[1].Code() != core::kTcp && comps[1].Code() != core::kUdp) return std::nullopt;
  const auto& bytes = a.Bytes();
  // The second component's value ends where the rest starts.
  size_t cut = static_cast<size_t>(comps[1].value.data() + comps[1].value.size() - bytes.data());
  auto tw = Multiaddr::FromBytes(std::span(bytes).first(cut));
  if (!tw) return std::nullopt;
  Multiaddr rest;
  // An address that is only a thin waist leaves rest as the empty Multiaddr.
  if (cut < bytes.size()) {
    auto r = Multiaddr::FromBytes(std::span(bytes).subspan(cut));
    if (!r) return std::nullopt;
    rest = std::move(*r);
  }
  return ThinWaist{std::move(*tw), std::move(rest)};
}

std::string ObserverGroup(const Multiaddr& observer) {
  // Only the first component is used, so an observer's port never splits one host into several
  // groups.
  auto first = observer.First();
  if (!first) return "";
  if (first->Code() == core::kIp4) return first->ValueString();
  // Keeps the first 7 bytes (56 bits) and zeroes the rest, so 2001:db8:1:100::1 and
  // 2001:db8:1:1ff::7 both become 2001:db8:1:100::/56.
  if (first->Code() == core::kIp6 && first->value.size() == 16) {
    uint8_t b[16] = {};
    std::copy_n(first->value.data(), 7, b);  // a /56: what one site gets
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, b, text, sizeof text)) return "";
    return std::string(text) + "/56";
  }
  return "";
}

ObservedAddrManager::ObservedAddrManager(base::Clock& clock, ObservedAddrConfig cfg)
    : clock_(clock), cfg_(cfg) {
  // Clamped so that an address can activate at all. A threshold of 0 becomes 1, and because Record
  // keeps at most maxObserversPerAddr groups per address, that cap may not fall below the
  // threshold.
  cfg_.activationThreshold = std::max<size_t>(cfg_.activationThreshold, 1);
  cfg_.maxAddrs = std::max<size_t>(cfg_.maxAddrs, 1);
  cfg_.maxObserversPerAddr = std::max(cfg_.maxObserversPerAddr, cfg_.activationThreshold);
}

void ObservedAddrManager::ExpireLocked(base::TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A report expires once its age reaches ttl exactly. An address with no reports left is
    // forgotten, which frees a slot under maxAddrs.
    std::erase_if(it->second.observers,
                  [&](const auto& kv) { return now - kv.second >= cfg_.ttl; });
    if (it->second.observers.empty())
      it = entries_.erase(it);
    else
      ++it;
  }
}

// The pointers stay valid only until an entry is erased. stable_sort keeps ties in the map's key
// order, so equally confirmed addresses always come out in the same order.
std::vector<const ObservedAddrManager::Entry*> ObservedAddrManager::ActivatedLocked() {
  std::vector<const Entry*> out;
  for (const auto& [k, e] : entries_)
    if (e.observers.size() >= cfg_.activationThreshold) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const Entry* x, const Entry* y) {
    return x->observers.size() > y->observers.size();
  });
  return out;
}

bool ObservedAddrManager::Record(const Multiaddr& local, const Multiaddr& observer,
                                 const Multiaddr& observed) {
  // A relayed address on any of the three sides makes the report unusable, and it is dropped
  // before anything is stored.
  if (core::IsRelayAddr(local) || core::IsRelayAddr(observer) || core::IsRelayAddr(observed))
    return false;
  // Some implementations (js-libp2p) end the observed address with our own
  // /p2p id; the address is the same without it.
  Multiaddr bare = observed;
  if (auto last = observed.Last(); last && last->Code() == core::kP2p)
    bare = observed.DecapsulateCode(core::kP2p);
  // Both sides must split. They are then compared by transport code and by what follows the port,
  // not by IP or port number, which the NAT may change.
  auto l = SplitThinWaist(local), o = SplitThinWaist(bare);
  if (!l || !o) return false;
  // TCP seen as UDP, or /ws seen as plain TCP, is no address of ours.
  if (l->tw.Components()[1].Code() != o->tw.Components()[1].Code() || l->rest != o->rest)
    return false;
  const std::string group = ObserverGroup(observer);
  // An observer without a leading IP component cannot be grouped, so its report is not counted.
  if (group.empty()) return false;
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  ExpireLocked(now);
  // The activated set is copied out as addresses before the map changes, because the eviction
  // below can erase an entry these pointers refer to.
  auto before = ActivatedLocked();
  std::vector<Multiaddr> was;
  for (const auto* e : before) was.push_back(e->observedTw.Encapsulate(e->rest));
  // Keyed by the whole observed address after the /p2p suffix is stripped, so reports with and
  // without our id land in one entry.
  const Multiaddr key = o->tw.Encapsulate(o->rest);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Eviction happens only when a new address arrives while maxAddrs are held. The entry with the
    // fewest groups goes, so one-off claims cannot push out an address confirmed by more groups.
    if (entries_.size() >= cfg_.maxAddrs) {
      // Make room by dropping the least confirmed, oldest-seen address.
      auto worst =
          std::min_element(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) {
            return x.second.observers.size() < y.second.observers.size();
          });
      entries_.erase(worst);
    }
    it = entries_.emplace(key, Entry{l->tw, o->tw, o->rest, {}}).first;
  }
  auto& obs = it->second.observers;
  // A group already present only refreshes its time. A new group is added only while the entry is
  // below maxObserversPerAddr.
  if (obs.count(group) || obs.size() < cfg_.maxObserversPerAddr) obs[group] = now;
  // The local thin waist follows the latest report, and AddrsFor matches listen addresses against
  // it.
  it->second.localTw = l->tw;
  std::vector<Multiaddr> now_;
  for (const auto* e : ActivatedLocked()) now_.push_back(e->observedTw.Encapsulate(e->rest));
  // Both lists are sorted so that a change in ranking alone does not count; only a change in
  // membership makes Record return true.
  std::sort(was.begin(), was.end());
  std::sort(now_.begin(), now_.end());
  return was != now_;
}

std::vector<Multiaddr> ObservedAddrManager::Addrs() {
  std::lock_guard lk(mu_);
  ExpireLocked(clock_.Now());
  std::vector<Multiaddr> out;
  for (const auto* e : ActivatedLocked()) out.push_back(e->observedTw.Encapsulate(e->rest));
  return out;
}

std::vector<Multiaddr> ObservedAddrManager::AddrsFor(const std::vector<Multiaddr>& listenAddrs) {
  std::lock_guard lk(mu_);
  ExpireLocked(clock_.Now());
  auto active = ActivatedLocked();
  std::vector<Multiaddr> out;
  for (const auto& la : listenAddrs) {
    auto l = SplitThinWaist(la);
    if (!l) continue;
    auto lc = l->tw.Components();
    size_t n = 0;
    for (const auto* e : active) {
      if (n == cfg_.maxPerLocalAddr) break;
      auto ec = e->localTw.Components();
      // Same transport and port; an unspecified listen IP takes any.
      bool samePort =
          lc[1].Code() == ec[1].Code() && std::equal(lc[1].value.begin(), lc[1].value.end(),
                                                     ec[1].value.begin(), ec[1].value.end());
      bool sameIp = core::IsUnspecified(la) || lc[0].ValueString() == ec[0].ValueString();
      if (!samePort || !sameIp) continue;
      Multiaddr a = e->observedTw.Encapsulate(l->rest);
      // Duplicates across listen addresses are dropped but still count toward this listen
      // address's cap.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
      ++n;
    }
  }
  return out;
}

}  // namespace libp2p::protocol::identify
