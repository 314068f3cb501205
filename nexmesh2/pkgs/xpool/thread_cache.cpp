#include "nexmesh2/pkgs/xpool/thread_cache.h"

#include <cstring>

namespace nexmesh2::pkgs::xpool::internal {

thread_local constinit TlsTable tlsTable{};

namespace {

// Live caches by index. Index reuse is safe because every registration gets
// a new generation, and per-thread entries match only their generation.
struct Registry {
  std::mutex mu;
  std::vector<CacheBase*> caches BASE_GUARDED_BY(mu);
  std::vector<uint64_t> gens BASE_GUARDED_BY(mu);
  uint64_t nextGen BASE_GUARDED_BY(mu) = 1;
};

Registry& TheRegistry() {
  // Never destroyed: threads may exit, and static pools may be destroyed, in
  // any order at process exit.
  static Registry* r = new Registry;
  return *r;
}

struct ExitHook {
  bool armed = false;
  ~ExitHook() {
    if (armed) ReleaseThreadSlots();
  }
};
thread_local ExitHook exitHook;

TlsEntry& EntryFor(uint32_t index) {
  TlsTable& t = tlsTable;
  if (index < TlsTable::kInline) return t.inlineEntries[index];
  uint32_t i = index - TlsTable::kInline;
  if (i >= t.heapSize) {
    uint32_t n = std::max(i + 1, t.heapSize * 2);
    auto* grown = new TlsEntry[n]();
    if (t.heapSize) std::memcpy(grown, t.heap, t.heapSize * sizeof(TlsEntry));
    delete[] t.heap;
    t.heap = grown;
    t.heapSize = n;
  }
  return t.heap[i];
}

}  // namespace

void ReleaseThreadSlots() noexcept {
  TlsTable& t = tlsTable;
  t.exiting = true;  // pools used by later thread-exit code stop caching
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto release = [&](uint32_t index, const TlsEntry& e) {
    if (!e.slot || index >= r.caches.size()) return;
    if (r.caches[index] && r.gens[index] == e.gen) r.caches[index]->ReleaseSlot(e.slot);
  };
  for (uint32_t i = 0; i < TlsTable::kInline; i++) release(i, t.inlineEntries[i]);
  for (uint32_t i = 0; i < t.heapSize; i++) release(TlsTable::kInline + i, t.heap[i]);
  std::memset(t.inlineEntries, 0, sizeof(t.inlineEntries));
  delete[] t.heap;
  t.heap = nullptr;
  t.heapSize = 0;
}

void CacheBase::Register() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = std::find(r.caches.begin(), r.caches.end(), nullptr);
  if (it == r.caches.end()) {
    r.caches.push_back(nullptr);
    r.gens.push_back(0);
    it = r.caches.end() - 1;
  }
  index_ = static_cast<uint32_t>(it - r.caches.begin());
  gen_ = r.nextGen++;
  *it = this;
  r.gens[index_] = gen_;
}

void CacheBase::Unregister() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.caches[index_] = nullptr;
}

void CacheBase::BindSlot(void* slot) {
  exitHook.armed = true;
  EntryFor(index_) = TlsEntry{gen_, slot};
}

}  // namespace nexmesh2::pkgs::xpool::internal
