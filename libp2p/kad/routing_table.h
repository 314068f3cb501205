// The routing table: up to k peers per bucket, a bucket being the peers whose
// keys share a given number of leading bits (the common prefix length, cpl)
// with ours. A full bucket does not evict a live peer for a new one; the
// newcomer waits in the bucket's replacement cache (also at most k) and takes
// the place of the first peer that fails.
//
// Only peers that serve the DHT belong here; the owner decides that.
//
// Thread-safe: one mutex, a leaf, never held across a call out.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/kad/keyspace.h"

namespace libp2p::kad {

class RoutingTable {
 public:
  enum class AddResult { kAdded, kUpdated, kCached, kRejected };

  RoutingTable(const core::PeerId& local, size_t k, base::Clock& clock);
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  const Key& LocalKey() const { return localKey_; }
  size_t BucketSize() const { return k_; }

  // Adds p, or marks it seen when present. kRejected for ourselves.
  AddResult TryAdd(const core::PeerId& p);
  // Removes p from its bucket (or replacement cache); the most recently seen
  // replacement moves into the freed place. True when p was in the bucket.
  bool Remove(const core::PeerId& p);
  // Marks p as having answered us, which keeps it at the head of its bucket.
  void MarkUseful(const core::PeerId& p);

  bool Contains(const core::PeerId& p) const;
  size_t Size() const;
  std::vector<core::PeerId> ListPeers() const;
  // Up to count peers, closest to target first.
  std::vector<core::PeerId> NearestPeers(const Key& target, size_t count) const;

  // Refresh bookkeeping: a lookup for target refreshes the bucket target
  // falls into.
  void MarkRefreshed(const Key& target);
  // Buckets 0..min(deepest non-empty bucket, maxCpl) not refreshed within
  // interval, shallowest first.
  std::vector<int> StaleBuckets(base::Duration interval, int maxCpl) const;

 private:
  struct Entry {
    core::PeerId id;
    Key key;
    base::TimePoint addedAt;
    base::TimePoint lastUsefulAt;
  };
  struct Bucket {
    std::deque<Entry> peers;         // most recently seen first
    std::deque<Entry> replacements;  // most recently seen last
    base::TimePoint refreshedAt{};
  };

  int BucketIndex(const Key& k) const;

  const core::PeerId local_;
  const Key localKey_;
  const size_t k_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::array<Bucket, 256> buckets_ BASE_GUARDED_BY(mu_);
};

}  // namespace libp2p::kad
