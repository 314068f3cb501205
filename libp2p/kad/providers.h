// Provider records the server keeps for others: which peers said they can
// serve the content under a key. Memory is bounded by count, not by trust:
// at most maxKeys keys of at most kMaxKeySize bytes, at most maxPerKey
// providers each; a provider that announces again refreshes its record's
// expiry. A full key drops its stalest provider for a newcomer; when every
// key slot is taken new keys are refused until records expire.
//
// Thread-safe: one mutex, a leaf.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::kad {

inline constexpr size_t kMaxKeySize = 256;

struct ProviderLimits {
  static constexpr size_t kDefaultMaxKeys = 4096;
  static constexpr size_t kDefaultMaxPerKey = 20;
  static constexpr base::Duration kDefaultValidity = std::chrono::hours(48);

  size_t maxKeys = kDefaultMaxKeys;
  size_t maxPerKey = kDefaultMaxPerKey;
  base::Duration validity = kDefaultValidity;  // a record lives this long unless renewed
};

class ProviderStore {
 public:
  ProviderStore(ProviderLimits limits, base::Clock& clock) : limits_(limits), clock_(clock) {}

  // False when the record was refused (key too long, store full).
  bool Add(std::span<const uint8_t> key, const core::PeerId& provider);
  // Live providers of key, most recently announced first.
  std::vector<core::PeerId> Get(std::span<const uint8_t> key);
  // Drops expired records.
  void GarbageCollect();
  size_t KeyCount() const;

 private:
  struct Record {
    core::PeerId id;
    base::TimePoint expiry;
  };
  using KeyBytes = std::vector<uint8_t>;
  void PruneLocked(base::TimePoint now) BASE_REQUIRES(mu_);

  const ProviderLimits limits_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<KeyBytes, std::vector<Record>> records_ BASE_GUARDED_BY(mu_);
};

}  // namespace libp2p::kad
