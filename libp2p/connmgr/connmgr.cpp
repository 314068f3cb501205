/*
 * Implements the trimming choice and the ConnManager's per-peer state. SelectConnsToTrim groups
 * connections by peer and skips protected peers and peers whose newest connection is still in
 * grace. It orders the rest by value, then newest open time, then peer id, and takes whole peers
 * until it reaches the count to close. ConnManager keeps protection tags and tag values under one
 * mutex; TrimCandidates copies them into each ConnInfo and calls the pure function.
 */
#include "libp2p/connmgr/connmgr.h"

#include <algorithm>

namespace libp2p::connmgr {

std::vector<uint64_t> SelectConnsToTrim(std::span<const ConnInfo> conns, const Config& cfg, TimePoint now) {
  std::vector<uint64_t> out;
  // At or below high water nothing is trimmed; with the default 192, a list of 192 connections
  // returns empty.
  if (conns.size() <= cfg.high_water) return out;
  struct Candidate {
    const PeerId* peer;
    int value;
    TimePoint newest;
    std::vector<uint64_t> ids;
    bool keep;
  };
  std::unordered_map<PeerId, Candidate> by_peer;
  for (const auto& c : conns) {
    // A peer's first connection seeds its candidate, value included; the peer pointer refers into
    // conns and is valid only during this call.
    auto [it, fresh] = by_peer.try_emplace(c.peer, Candidate{&c.peer, c.value, c.opened, {}, false});
    Candidate& cand = it->second;
    cand.newest = std::max(cand.newest, c.opened);
    cand.keep = cand.keep || c.is_protected;
    cand.ids.push_back(c.id);
  }
  std::vector<Candidate*> order;
  for (auto& [p, cand] : by_peer) {
    // Grace runs from the peer's newest connection, so one fresh connection shields all of that
    // peer's older ones.
    if (cand.keep || now - cand.newest < cfg.grace_period) continue;
    order.push_back(&cand);
  }
  std::sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
    if (a->value != b->value) return a->value < b->value;
    if (a->newest != b->newest) return a->newest < b->newest;
    return *a->peer < *b->peer;  // a stable answer for equal peers
  });
  // The count to close is conns minus low water, floored at zero: 200 conns with low 160 gives 40.
  // Whole peers are taken, so 38 chosen plus a peer with 5 gives 43; too few candidates give
  // fewer.
  const size_t target = conns.size() - std::min(cfg.low_water, conns.size());
  for (Candidate* c : order) {
    if (out.size() >= target) break;
    out.insert(out.end(), c->ids.begin(), c->ids.end());
  }
  return out;
}

void ConnManager::Protect(const PeerId& p, const std::string& tag) {
  std::lock_guard lk(mu_);
  protected_[p].insert(tag);
}

// False both when the peer held no tags and when this was its last tag; an emptied set is erased
// from the map.
bool ConnManager::Unprotect(const PeerId& p, const std::string& tag) {
  std::lock_guard lk(mu_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::IsProtected(const PeerId& p, const std::string& tag) const {
  std::lock_guard lk(mu_);
  auto it = protected_.find(p);
  if (it == protected_.end()) return false;
  return tag.empty() ? !it->second.empty() : it->second.count(tag) > 0;
}

// Tagging again with the same tag replaces its value.
void ConnManager::TagPeer(const PeerId& p, const std::string& tag, int value) {
  std::lock_guard lk(mu_);
  tags_[p][tag] = value;
}

void ConnManager::UntagPeer(const PeerId& p, const std::string& tag) {
  std::lock_guard lk(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return;
  it->second.erase(tag);
  if (it->second.empty()) tags_.erase(it);
}

// The value is the sum of the peer's tag values, 0 for an untagged peer.
int ConnManager::PeerValue(const PeerId& p) const {
  std::lock_guard lk(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return 0;
  int sum = 0;
  for (const auto& [t, v] : it->second) sum += v;
  return sum;
}

std::vector<uint64_t> ConnManager::TrimCandidates(std::vector<ConnInfo> conns, TimePoint now) const {
  for (auto& c : conns) {
    // A caller's own protection flag is kept, while value is always replaced from the tags.
    c.is_protected = c.is_protected || IsProtected(c.peer);
    c.value = PeerValue(c.peer);
  }
  return SelectConnsToTrim(conns, cfg_, now);
}

}  // namespace libp2p::connmgr
