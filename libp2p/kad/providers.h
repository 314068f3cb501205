// Provider records the server keeps for others: which peers said they can
// serve the content under a key. Memory is bounded by count, not by trust:
// at most maxRecords records in all, maxPerKey per key and maxPerProvider
// per provider, keys of at most kMaxKeySize bytes. A provider that announces
// again renews its record's expiry. A full key drops its stalest provider
// for a newcomer. A full store makes room for a provider that holds fewer
// records than the largest holder: that holder's oldest record goes. One
// identity announcing thousands of keys therefore keeps at most its share,
// and never keeps out a peer that holds less; a record is refused only when
// the store is full of providers that hold about as many as the newcomer.
//
// Thread-safe: one mutex, a leaf.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::kad {

inline constexpr size_t kMaxKeySize = 256;

struct ProviderLimits {
  static constexpr size_t kDefaultMaxRecords = 8192;
  static constexpr size_t kDefaultMaxPerKey = 20;
  static constexpr size_t kDefaultMaxPerProvider = 256;
  static constexpr base::Duration kDefaultValidity = std::chrono::hours(48);

  size_t maxRecords = kDefaultMaxRecords;
  size_t maxPerKey = kDefaultMaxPerKey;
  // Records one provider may hold; its announcements beyond are refused.
  size_t maxPerProvider = kDefaultMaxPerProvider;
  base::Duration validity = kDefaultValidity;  // a record lives this long unless renewed
};

class ProviderStore {
 public:
  ProviderStore(ProviderLimits limits, base::Clock& clock) : limits_(limits), clock_(clock) {}

  // False when the record was refused (key too long, provider over its
  // share, store full).
  bool Add(std::span<const uint8_t> key, const core::PeerId& provider);
  // Live providers of key, most recently announced first.
  std::vector<core::PeerId> Get(std::span<const uint8_t> key);
  // Drops expired records.
  void GarbageCollect();
  size_t KeyCount() const;
  size_t RecordCount() const;
  size_t RecordsOf(const core::PeerId& provider) const;

 private:
  struct Record {
    core::PeerId id;
    base::TimePoint expiry;
    uint64_t seq;  // order of announcement: the oldest expires first
  };
  using KeyBytes = std::vector<uint8_t>;
  using Records = std::map<KeyBytes, std::vector<Record>>;  // each list newest first

  void PruneLocked(base::TimePoint now) BASE_REQUIRES(mu_);
  // Removes the record seq of key kit (and the key once it has none).
  void RemoveLocked(Records::iterator kit, uint64_t seq) BASE_REQUIRES(mu_);
  void IndexLocked(Records::iterator kit, const Record& r) BASE_REQUIRES(mu_);
  void UnindexLocked(const Record& r) BASE_REQUIRES(mu_);
  size_t HeldLocked(const core::PeerId& p) const BASE_REQUIRES(mu_);

  const ProviderLimits limits_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  Records records_ BASE_GUARDED_BY(mu_);
  // Every record by seq, and each provider's by seq: oldest first.
  std::map<uint64_t, Records::iterator> bySeq_ BASE_GUARDED_BY(mu_);
  std::map<core::PeerId, std::map<uint64_t, Records::iterator>> byProvider_ BASE_GUARDED_BY(mu_);
  // (records held, provider): the largest holder last.
  std::set<std::pair<size_t, core::PeerId>> holders_ BASE_GUARDED_BY(mu_);
  uint64_t nextSeq_ BASE_GUARDED_BY(mu_) = 0;
};

}  // namespace libp2p::kad
