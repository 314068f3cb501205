#include "libp2p/kad/providers.h"

#include <algorithm>

namespace libp2p::kad {

void ProviderStore::PruneLocked(base::TimePoint now) {
  for (auto it = records_.begin(); it != records_.end();) {
    std::erase_if(it->second, [&](const Record& r) { return r.expiry <= now; });
    it = it->second.empty() ? records_.erase(it) : std::next(it);
  }
}

bool ProviderStore::Add(std::span<const uint8_t> key, const core::PeerId& provider) {
  if (key.empty() || key.size() > kMaxKeySize || provider.Empty()) return false;
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  KeyBytes k(key.begin(), key.end());
  auto it = records_.find(k);
  if (it == records_.end()) {
    if (records_.size() >= limits_.maxKeys) PruneLocked(now);
    if (records_.size() >= limits_.maxKeys) return false;
    it = records_.emplace(std::move(k), std::vector<Record>{}).first;
  }
  auto& list = it->second;
  std::erase_if(list, [&](const Record& r) { return r.id == provider || r.expiry <= now; });
  if (list.size() >= limits_.maxPerKey) list.pop_back();
  list.insert(list.begin(), Record{provider, now + limits_.validity});
  return true;
}

std::vector<core::PeerId> ProviderStore::Get(std::span<const uint8_t> key) {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = records_.find(KeyBytes(key.begin(), key.end()));
  if (it == records_.end()) return {};
  std::vector<core::PeerId> out;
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

}  // namespace libp2p::kad
