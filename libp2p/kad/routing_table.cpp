/*
 * Files each peer into one of 256 buckets by the common prefix length of its key with ours. Each
 * per-peer call computes the key before taking mu_, then touches a single bucket. TryAdd fills a
 * bucket until it holds k peers and sends further peers to its replacement cache. Remove promotes
 * the newest replacement into the freed place. Size, ListPeers, NearestPeers and StaleBuckets walk
 * every bucket.
 */
#include "libp2p/kad/routing_table.h"

#include <algorithm>

namespace libp2p::kad {

RoutingTable::RoutingTable(const core::PeerId& local, size_t k, base::Clock& clock)
    : local_(local), localKey_(KeyFor(local)), k_(std::max<size_t>(k, 1)), clock_(clock) {}

int RoutingTable::BucketIndex(const Key& k) const {
  // The cap keeps the index inside the 256 buckets whatever CommonPrefixLen returns.
  return std::min(CommonPrefixLen(k, localKey_), 255);
}

RoutingTable::AddResult RoutingTable::TryAdd(const core::PeerId& p) {
  // Ourselves and empty ids are refused without taking the lock.
  if (p == local_ || p.Empty()) return AddResult::kRejected;
  Key key = KeyFor(p);
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Bucket& b = buckets_[BucketIndex(key)];
  auto same = [&](const Entry& e) { return e.id == p; };
  // A known peer only moves to the front; addedAt and lastUsefulAt stay as they were.
  if (auto it = std::find_if(b.peers.begin(), b.peers.end(), same); it != b.peers.end()) {
    Entry e = std::move(*it);
    b.peers.erase(it);
    b.peers.push_front(std::move(e));
    return AddResult::kUpdated;
  }
  if (b.peers.size() < k_) {
    b.peers.push_front(Entry{p, key, now, now});
    return AddResult::kAdded;
  }
  // A cached peer seen again moves to the back, marking it newest. A full cache drops its front,
  // the replacement seen longest ago. With k 20, a 21st new replacement pushes out the first.
  if (auto it = std::find_if(b.replacements.begin(), b.replacements.end(), same);
      it != b.replacements.end()) {
    b.replacements.erase(it);
  } else if (b.replacements.size() >= k_) {
    b.replacements.pop_front();
  }
  b.replacements.push_back(Entry{p, key, now, now});
  return AddResult::kCached;
}

bool RoutingTable::Remove(const core::PeerId& p) {
  Key key = KeyFor(p);
  std::lock_guard lk(mu_);
  Bucket& b = buckets_[BucketIndex(key)];
  auto same = [&](const Entry& e) { return e.id == p; };
  // Removing a replacement leaves the bucket's peers untouched and returns false.
  if (auto it = std::find_if(b.replacements.begin(), b.replacements.end(), same);
      it != b.replacements.end()) {
    b.replacements.erase(it);
    return false;
  }
  auto it = std::find_if(b.peers.begin(), b.peers.end(), same);
  if (it == b.peers.end()) return false;
  b.peers.erase(it);
  // back() is the most recently seen replacement.
  if (!b.replacements.empty()) {
    // Behind the peers already known to be alive: the replacement has not
    // answered anything yet.
    b.peers.push_back(std::move(b.replacements.back()));
    b.replacements.pop_back();
  }
  return true;
}

void RoutingTable::MarkUseful(const core::PeerId& p) {
  Key key = KeyFor(p);
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Bucket& b = buckets_[BucketIndex(key)];
  auto it = std::find_if(b.peers.begin(), b.peers.end(), [&](const Entry& e) { return e.id == p; });
  // Peers not in the bucket, including those only in the replacement cache, are ignored.
  if (it == b.peers.end()) return;
  Entry e = std::move(*it);
  e.lastUsefulAt = now;
  b.peers.erase(it);
  b.peers.push_front(std::move(e));
}

bool RoutingTable::Contains(const core::PeerId& p) const {
  Key key = KeyFor(p);
  std::lock_guard lk(mu_);
  const Bucket& b = buckets_[BucketIndex(key)];
  // Only bucket peers count; replacements do not.
  return std::any_of(b.peers.begin(), b.peers.end(), [&](const Entry& e) { return e.id == p; });
}

size_t RoutingTable::Size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& b : buckets_) n += b.peers.size();
  return n;
}

std::vector<core::PeerId> RoutingTable::ListPeers() const {
  std::lock_guard lk(mu_);
  std::vector<core::PeerId> out;
  for (const auto& b : buckets_)
    for (const auto& e : b.peers) out.push_back(e.id);
  return out;
}

std::vector<core::PeerId> RoutingTable::NearestPeers(const Key& target, size_t count) const {
  std::vector<std::pair<Key, core::PeerId>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& b : buckets_)
      for (const auto& e : b.peers) all.emplace_back(Xor(e.key, target), e.id);
  }
  // A count larger than the table returns every peer.
  size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + long(n), all.end(),
                    [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<core::PeerId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(all[i].second));
  return out;
}

void RoutingTable::MarkRefreshed(const Key& target) {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  // The bucket is the one target falls into relative to our own key.
  buckets_[BucketIndex(target)].refreshedAt = now;
}

std::vector<int> RoutingTable::StaleBuckets(base::Duration interval, int maxCpl) const {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  // With every bucket empty, deepest stays -1 and no bucket is reported.
  int deepest = -1;
  for (int i = 0; i < int(buckets_.size()); ++i)
    if (!buckets_[size_t(i)].peers.empty()) deepest = i;
  std::vector<int> out;
  for (int i = 0; i <= std::min(deepest, maxCpl); ++i)
    if (now - buckets_[size_t(i)].refreshedAt >= interval) out.push_back(i);
  return out;
}

}  // namespace libp2p::kad
