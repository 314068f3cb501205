/*
 * Keeps provider records in newest-first lists per key, and mirrors every record in three indexes.
 * bySeq_ holds all records oldest first, byProvider_ holds each provider's records, and holders_
 * ranks providers by how many they hold. Every insert into or erase from records_ must go through
 * IndexLocked or UnindexLocked, or the limits in Add count wrongly. Add first prunes expired
 * records, then renews, refuses or evicts to stay within the limits. All Locked helpers expect mu_
 * held.
 */
#include "libp2p/kad/providers.h"

#include <algorithm>

namespace libp2p::kad {

size_t ProviderStore::HeldLocked(const core::PeerId& p) const {
  auto it = byProvider_.find(p);
  return it == byProvider_.end() ? 0 : it->second.size();
}

void ProviderStore::IndexLocked(Records::iterator kit, const Record& r) {
  bySeq_.emplace(r.seq, kit);
  auto& mine = byProvider_[r.id];
  // holders_ is ordered by count, so a provider's entry is erased and inserted again with the new
  // count rather than edited.
  if (!mine.empty()) holders_.erase({mine.size(), r.id});
  mine.emplace(r.seq, kit);
  holders_.insert({mine.size(), r.id});
}

void ProviderStore::UnindexLocked(const Record& r) {
  bySeq_.erase(r.seq);
  auto it = byProvider_.find(r.id);
  if (it == byProvider_.end()) return;
  // Same reordering as in IndexLocked: the entry is removed under the old count and reinserted
  // under the new one unless the provider has no records left.
  holders_.erase({it->second.size(), r.id});
  it->second.erase(r.seq);
  if (it->second.empty()) {
    byProvider_.erase(it);
  } else {
    holders_.insert({it->second.size(), r.id});
  }
}

void ProviderStore::RemoveLocked(Records::iterator kit, uint64_t seq) {
  auto& list = kit->second;
  auto r = std::find_if(list.begin(), list.end(), [&](const Record& x) { return x.seq == seq; });
  if (r == list.end()) return;
  UnindexLocked(*r);
  list.erase(r);
  // Erasing the key invalidates kit, which is why callers look the key up again afterwards.
  if (list.empty()) records_.erase(kit);
}

void ProviderStore::PruneLocked(base::TimePoint now) {
  // Records are announced in seq order and live equally long: the oldest
  // expires first.
  while (!bySeq_.empty()) {
    auto [seq, kit] = *bySeq_.begin();
    auto& list = kit->second;
    auto r = std::find_if(list.begin(), list.end(), [&](const Record& x) { return x.seq == seq; });
    // A seq that is no longer in its key's list is dropped from the index, and the scan goes on.
    if (r == list.end()) {
      bySeq_.erase(bySeq_.begin());
      continue;
    }
    if (r->expiry > now) break;
    RemoveLocked(kit, seq);
  }
}

bool ProviderStore::Add(std::span<const uint8_t> key, const core::PeerId& provider) {
  if (key.empty() || key.size() > kMaxKeySize || provider.Empty()) return false;
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  // Pruning first keeps expired records from counting against any limit below.
  PruneLocked(now);
  KeyBytes k(key.begin(), key.end());
  auto kit = records_.find(k);
  if (kit != records_.end()) {
    auto& list = kit->second;
    auto mine =
        std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == provider; });
    // A renewal passes no limit check because counts do not change; the new seq makes it the
    // provider's newest in every index.
    if (mine != list.end()) {
      // A renewal: the same record, fresh and in front.
      UnindexLocked(*mine);
      list.erase(mine);
      Record r{provider, now + limits_.validity, nextSeq_++};
      list.insert(list.begin(), r);
      IndexLocked(kit, r);
      return true;
    }
  }
  const size_t held = HeldLocked(provider);
  // held counts this provider's records across all keys.
  if (held >= limits_.maxPerProvider) return false;
  if (kit != records_.end() && kit->second.size() >= limits_.maxPerKey) {
    // back() is the key's oldest announcement because lists are newest first. The lookup is
    // repeated in case removal emptied and erased the key.
    RemoveLocked(kit, kit->second.back().seq);
    kit = records_.find(k);
  }
  if (bySeq_.size() >= limits_.maxRecords) {
    // Full: the largest holder gives way to one that holds fewer.
    if (holders_.empty()) return false;
    const auto [most, who] = *holders_.rbegin();
    // Evicts only when the largest holder has at least two more records than the newcomer. For
    // example, a newcomer holding 3 is refused against a largest holder of 4, but a holder of 5
    // gives up a record, leaving 4 against the newcomer's 4.
    if (most <= held + 1) return false;
    // The smallest seq in the provider's map is its oldest record.
    auto oldest = byProvider_.at(who).begin();
    RemoveLocked(oldest->second, oldest->first);
    // The evicted record may have been the last one under this key, which erases it.
    kit = records_.find(k);
  }
  if (kit == records_.end()) kit = records_.emplace(std::move(k), std::vector<Record>{}).first;
  Record r{provider, now + limits_.validity, nextSeq_++};
  kit->second.insert(kit->second.begin(), r);
  IndexLocked(kit, r);
  return true;
}

std::vector<core::PeerId> ProviderStore::Get(std::span<const uint8_t> key) {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = records_.find(KeyBytes(key.begin(), key.end()));
  if (it == records_.end()) return {};
  std::vector<core::PeerId> out;
  // Expired records are filtered here but only removed by Add or GarbageCollect.
  for (const auto& r : it->second)
    if (r.expiry > now) out.push_back(r.id);
  return out;
}

void ProviderStore::GarbageCollect() {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  PruneLocked(now);
}

size_t ProviderStore::KeyCount() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

size_t ProviderStore::RecordCount() const {
  std::lock_guard lk(mu_);
  // Includes expired records not yet pruned.
  return bySeq_.size();
}

size_t ProviderStore::RecordsOf(const core::PeerId& provider) const {
  std::lock_guard lk(mu_);
  return HeldLocked(provider);
}

}  // namespace libp2p::kad
