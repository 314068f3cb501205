/*
 * Keeps a record per peer in one map guarded by mu_: addresses with expiry, protocols, a public
 * key and metadata. An LRU list bounds the number of peers to maxPeers. Writes that create or
 * update a record go through TouchLocked, which moves the peer to the back of the list and evicts
 * from the front while the list is over the bound. Pinned records have no list node and are never
 * evicted. PinChangedLocked adds or removes the node when the pinned state flips. Addresses expire
 * lazily: reads and writes prune them, and GarbageCollect drops records left empty. Methods ending
 * in Locked expect mu_ to be held already.
 */
#include "libp2p/peerstore/peerstore.h"

#include <algorithm>

namespace libp2p::peerstore {

const base::Error ErrTooManyProtocols = base::New("too many protocols");
const base::Error ErrKeyMismatch = base::New("public key does not match peer id");

Peerstore::Peerstore(base::Clock& clock, size_t maxPeers)
    : clock_(clock), maxPeers_(std::max<size_t>(maxPeers, 1)) {}

base::TimePoint Peerstore::ExpiryLocked(base::TimePoint now, Duration ttl) const {
  // Long lifetimes would overflow the clock: treat them as "never".
  if (ttl >= std::chrono::hours(24 * 365 * 100)) return base::TimePoint::max();
  return now + std::chrono::duration_cast<base::TimePoint::duration>(ttl);
}

void Peerstore::PruneLocked(Record& r, base::TimePoint now) const {
  // An address that expires exactly now counts as expired.
  std::erase_if(r.addrs, [&](const Addr& a) { return a.expiry <= now; });
}

Peerstore::Record& Peerstore::TouchLocked(const PeerId& p) {
  auto [it, made] = peers_.try_emplace(p);
  Record& r = it->second;
  // A pinned record has no list node, so it is neither moved nor able to cause an eviction.
  if (r.Pinned()) return r;
  if (made) {
    r.lru = lru_.insert(lru_.end(), p);
  } else {
    // splice moves the existing node, so the stored r.lru iterator stays valid.
    lru_.splice(lru_.end(), lru_, r.lru);
  }
  while (lru_.size() > maxPeers_) {
    // The front is never p: p is at the back and there are two at least.
    auto victim = peers_.find(lru_.front());
    // EraseLocked also removes the victim's list node, so the list shrinks on every pass.
    EraseLocked(victim);
  }
  return r;
}

void Peerstore::EraseLocked(Map::iterator it) {
  // Only unpinned records own a list node to remove.
  if (!it->second.Pinned()) lru_.erase(it->second.lru);
  peers_.erase(it);
}

void Peerstore::EraseIfEmptyLocked(const PeerId& p) {
  auto it = peers_.find(p);
  if (it != peers_.end() && it->second.Empty()) EraseLocked(it);
}

void Peerstore::PinChangedLocked(Map::iterator it, bool wasPinned) {
  Record& r = it->second;
  if (wasPinned == r.Pinned()) return;
  if (r.Pinned()) {
    // Once pinned, a record no longer counts toward maxPeers.
    lru_.erase(r.lru);
    return;
  }
  // Unpinned: seen now, and counted against the bound again.
  r.lru = lru_.insert(lru_.end(), it->first);
  // An unpinned record with no data left is dropped instead of taking an LRU slot.
  if (r.Empty()) {
    EraseLocked(it);
    return;
  }
  const PeerId p = it->first;
  while (lru_.size() > maxPeers_ && lru_.front() != p) EraseLocked(peers_.find(lru_.front()));
}

void Peerstore::MergeAddr(Record& r, const Multiaddr& a, base::TimePoint expiry, Duration ttl,
                          bool replace) {
  // At most kMaxAddrsPerPeer entries: each find is bounded, so an update is
  // linear in what it brings.
  auto it = std::find_if(r.addrs.begin(), r.addrs.end(), [&](const Addr& x) { return x.addr == a; });
  if (it != r.addrs.end()) {
    // Add keeps the later expiry, while Set overwrites it. For example, an address held for 1 h
    // and added again with 10 min keeps 1 h under AddAddrs but gets 10 min under SetAddrs.
    if (replace || expiry > it->expiry) {
      it->expiry = expiry;
      it->ttl = ttl;
    }
    return;
  }
  if (r.addrs.size() < kMaxAddrsPerPeer) {
    r.addrs.push_back({a, expiry, ttl});
    return;
  }
  auto first = std::min_element(r.addrs.begin(), r.addrs.end(),
                                [](const Addr& x, const Addr& y) { return x.expiry < y.expiry; });
  // When the list is full, the soonest-expiring address is replaced only if the new one outlives
  // it. Otherwise the new address is dropped.
  if (first->expiry < expiry) *first = Addr{a, expiry, ttl};
}

void Peerstore::AddAddrs(const PeerId& p, std::span<const Multiaddr> addrs, Duration ttl) {
  // Such calls neither create the record nor move it in the LRU order.
  if (ttl <= Duration::zero() || addrs.empty()) return;
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Record& r = TouchLocked(p);
  // Pruning before merging frees the slots of expired addresses for new ones.
  PruneLocked(r, now);
  const auto expiry = ExpiryLocked(now, ttl);
  for (const auto& a : addrs) MergeAddr(r, a, expiry, ttl, false);
}

void Peerstore::SetAddrs(const PeerId& p, std::span<const Multiaddr> addrs, Duration ttl) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Record& r = TouchLocked(p);
  PruneLocked(r, now);
  // A ttl of zero or less removes the listed addresses instead of adding them.
  if (ttl <= Duration::zero()) {
    for (const auto& a : addrs)
      std::erase_if(r.addrs, [&](const Addr& x) { return x.addr == a; });
  } else {
    const auto expiry = ExpiryLocked(now, ttl);
    for (const auto& a : addrs) MergeAddr(r, a, expiry, ttl, true);
  }
  // TouchLocked may have just created the record, so it is removed if nothing is left in it.
  EraseIfEmptyLocked(p);
}

void Peerstore::UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  for (auto& a : it->second.addrs) {
    // Only addresses whose ttl matches old_ttl exactly are changed.
    if (a.ttl != old_ttl) continue;
    a.ttl = new_ttl;
    // A new ttl of zero or less expires the address now, so the prune below removes it.
    a.expiry = new_ttl <= Duration::zero() ? now : ExpiryLocked(now, new_ttl);
  }
  PruneLocked(it->second, now);
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerId& p) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(p);
  // Lookups neither create the record nor change its LRU position.
  if (it == peers_.end()) return out;
  PruneLocked(it->second, now);
  for (const auto& a : it->second.addrs) out.push_back(a.addr);
  return out;
}

void Peerstore::ClearAddrs(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  it->second.addrs.clear();
  if (it->second.Empty()) EraseLocked(it);
}

std::vector<PeerId> Peerstore::PeersWithAddrs() const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  for (auto& [id, r] : peers_) {
    // Every record is pruned here, but records left empty stay until GarbageCollect.
    PruneLocked(r, now);
    if (!r.addrs.empty()) out.push_back(id);
  }
  return out;
}

base::Error Peerstore::AddProtocols(const PeerId& p, std::span<const std::string> protos) {
  std::lock_guard lk(mu_);
  Record& r = TouchLocked(p);
  // Merging into a copy leaves the stored list unchanged if the call is rejected.
  std::vector<std::string> merged = r.protocols;
  for (const auto& s : protos) {
    if (std::find(merged.begin(), merged.end(), s) == merged.end()) merged.push_back(s);
  }
  if (merged.size() > kMaxProtocolsPerPeer) {
    // The record is removed again if TouchLocked created it only for this rejected call.
    EraseIfEmptyLocked(p);
    return ErrTooManyProtocols;
  }
  r.protocols = std::move(merged);
  return base::Error();
}

base::Error Peerstore::SetProtocols(const PeerId& p, std::span<const std::string> protos) {
  std::vector<std::string> uniq;
  for (const auto& s : protos) {
    if (std::find(uniq.begin(), uniq.end(), s) == uniq.end()) uniq.push_back(s);
  }
  // Duplicates are removed before counting. The check runs before locking, so an oversized list
  // neither creates nor touches the record.
  if (uniq.size() > kMaxProtocolsPerPeer) return ErrTooManyProtocols;
  std::lock_guard lk(mu_);
  Record& r = TouchLocked(p);
  r.protocols = std::move(uniq);
  // An empty protocol list can leave the record empty, so it may be removed.
  EraseIfEmptyLocked(p);
  return base::Error();
}

void Peerstore::RemoveProtocols(const PeerId& p, std::span<const std::string> protos) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  std::erase_if(it->second.protocols,
                [&](const std::string& s) { return std::find(protos.begin(), protos.end(), s) != protos.end(); });
  if (it->second.Empty()) EraseLocked(it);
}

std::vector<std::string> Peerstore::GetProtocols(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

std::vector<std::string> Peerstore::SupportsProtocols(const PeerId& p, std::span<const std::string> protos) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  const auto& have = it->second.protocols;
  for (const auto& s : protos) {
    if (std::find(have.begin(), have.end(), s) != have.end()) out.push_back(s);
  }
  return out;
}

std::optional<std::string> Peerstore::FirstSupportedProtocol(const PeerId& p,
                                                              std::span<const std::string> protos) const {
  // Results follow the order of protos. For example, asking {b, a} of a peer with both gives b.
  auto s = SupportsProtocols(p, protos);
  if (s.empty()) return std::nullopt;
  return s.front();
}

base::Error Peerstore::AddPubKey(const PeerId& p, const core::PublicKey& key) {
  // A key that does not match is rejected before locking and is never stored.
  if (!p.MatchesPublicKey(key)) return ErrKeyMismatch;
  std::lock_guard lk(mu_);
  TouchLocked(p).key = key;
  return base::Error();
}

std::optional<core::PublicKey> Peerstore::PubKey(const PeerId& p) const {
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(p);
    if (it != peers_.end() && it->second.key) return it->second.key;
  }
  // With no stored key, the key is taken from the id itself, after the lock is released.
  return p.ExtractPublicKey();
}

void Peerstore::Put(const PeerId& p, const std::string& key, std::string value) {
  std::lock_guard lk(mu_);
  TouchLocked(p).meta[key] = std::move(value);
}

std::optional<std::string> Peerstore::Get(const PeerId& p, const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  auto m = it->second.meta.find(key);
  if (m == it->second.meta.end()) return std::nullopt;
  return m->second;
}

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, r] : peers_) out.push_back(id);
  return out;
}

void Peerstore::Pin(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto [it, made] = peers_.try_emplace(p);
  const bool was = made || it->second.Pinned();  // a new record is in no list yet
  // Pins are counted, and each Unpin lowers the count by one.
  ++it->second.pins;
  PinChangedLocked(it, was);
}

void Peerstore::Unpin(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  // An Unpin with no pins held is ignored, so the count never goes below zero.
  if (it == peers_.end() || it->second.pins == 0) return;
  const bool was = it->second.Pinned();
  --it->second.pins;
  PinChangedLocked(it, was);
}

void Peerstore::SetProtected(const PeerId& p, bool on) {
  std::lock_guard lk(mu_);
  Map::iterator it;
  bool made = false;
  if (on) {
    std::tie(it, made) = peers_.try_emplace(p);
  } else {
    it = peers_.find(p);
    // Unprotecting an unknown peer creates nothing.
    if (it == peers_.end()) return;
  }
  const bool was = made || it->second.Pinned();  // a new record is in no list yet
  it->second.protect = on;
  PinChangedLocked(it, was);
}

void Peerstore::RemovePeer(const PeerId& p) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  if (!it->second.Pinned()) {
    EraseLocked(it);
    return;
  }
  // What pins it stays; the rest goes.
  Record& r = it->second;
  // The record and its pin state stay, while every piece of peer data is cleared.
  r.addrs.clear();
  r.protocols.clear();
  r.key.reset();
  r.meta.clear();
}

void Peerstore::GarbageCollect() {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    PruneLocked(it->second, now);
    if (it->second.Empty()) {
      // The iterator is advanced first, because erasing invalidates the current one.
      auto dead = it++;
      EraseLocked(dead);
    } else {
      ++it;
    }
  }
}

}  // namespace libp2p::peerstore
