// Typed concurrent map for tables that are read far more often than written.
//
// Reads of settled keys take no lock: they go through an atomic pointer to an
// immutable snapshot (`readOnly`). New keys go to a locked `dirty` map, which
// replaces the snapshot once lookups have missed the snapshot as many times as
// `dirty` has keys. Both maps point at shared per-key entries, so changing or
// deleting the value of a settled key is one atomic operation on its entry.
//
// Entry states:
//
//   live ──Delete──▶ deleted ──(dirty rebuilt)──▶ expunged
//    ▲                  │                             │
//    └──Store/Swap──────┘◀──Store/Swap (locked)───────┘
//
//   live:     p points to an immutable slot holding the current value
//   deleted:  p is null; the entry is still in the snapshot and/or dirty
//   expunged: p is the expunged mark; the entry is in the snapshot only
//
// Interface points that callers must know:
//   - LoadOrStore returns the actual value type-erased (std::any holding a V).
//   - CompareAndSwap and CompareAndDelete never look at the expected value:
//     they act on whatever live value the key holds, so V needs no equality.
//   - There is no clear: empty a shared table by deleting the keys Range visits.
//   - Readers receive copies of values. With a pointer V the map holds only
//     the pointer; the object belongs to the caller. V must be default- and
//     copy-constructible (absent keys give a default V; std::any copies).
//   - A default-constructed Map is empty and ready. A Map is neither copied
//     nor moved, and must outlive every call on it.
//   - Range holds no lock while its callback runs; the callback may call any
//     operation of the same map. It must not block for long: replaced values
//     are freed only after every running walk has finished.
//
// Replaced snapshots, value slots and dropped entries are freed through the
// epoch reclaimer (reclaim.h) once no lock-free reader can still hold them,
// so a value's destructor may run later on another thread.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nexmesh2/pkgs/xmap/reclaim.h"

namespace nexmesh2::pkgs::xmap {

namespace internal {
// Its address marks an expunged entry; it is compared, never read.
inline unsigned char expungedObject = 0;
// Tests look at the private state through it; defined only by tests.
struct MapInspector;
}  // namespace internal

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Map {
 public:
  Map() = default;
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  Map(Map&&) = delete;
  Map& operator=(Map&&) = delete;

  // The key's value and true; a default V and false when absent.
  std::pair<V, bool> Load(const K& key) const;
  // Sets the key's value.
  void Store(const K& key, V value) { (void)Swap(key, std::move(value)); }
  // The existing value (loaded = true) or the given one after storing it
  // (loaded = false), type-erased: std::any_cast<V>(result.first).
  std::pair<std::any, bool> LoadOrStore(const K& key, V value);
  // The removed value and true; a default V and false when absent.
  std::pair<V, bool> LoadAndDelete(const K& key) { return loadAndDelete<true>(key); }
  void Delete(const K& key) { (void)loadAndDelete<false>(key); }
  // The previous value and true; a default V and false when there was none.
  std::pair<V, bool> Swap(const K& key, V value);
  // Replaces any live value of the key (old is not compared); true when it did.
  // Never revives a deleted key.
  bool CompareAndSwap(const K& key, const V& old, V value);
  // Deletes any live value of the key (old is not compared); true when it did.
  bool CompareAndDelete(const K& key, const V& old);
  // Calls f(key, value) for each live key of one snapshot until f returns false.
  template <class F>
  void Range(F&& f) const;

 private:
  friend struct internal::MapInspector;

  struct Slot {
    V value;
  };

  static Slot* expungedMark() { return reinterpret_cast<Slot*>(&internal::expungedObject); }
  static bool isLive(const Slot* s) { return s != nullptr && s != expungedMark(); }
  static void retireSlot(Slot* s) { internal::Reclaimer::Global().Retire(s); }

  struct Entry {
    std::atomic<Slot*> p;
    explicit Entry(Slot* s) : p(s) {}

    std::pair<V, bool> load() const {
      Slot* s = p.load();
      if (!isLive(s)) return {V{}, false};
      return {s->value, true};
    }

    // Old pointer (null when the entry was deleted) and success; fails when
    // the entry is expunged.
    std::pair<Slot*, bool> trySwap(Slot* s) {
      Slot* cur = p.load();
      while (true) {
        if (cur == expungedMark()) return {nullptr, false};
        if (p.compare_exchange_weak(cur, s)) return {cur, true};
      }
    }

    Slot* swapLocked(Slot* s) { return p.exchange(s); }

    struct LoadOrStoreResult {
      V actual;
      bool loaded;
      bool ok;
    };
    LoadOrStoreResult tryLoadOrStore(const V& value) {
      Slot* cur = p.load();
      if (cur == expungedMark()) return {V{}, false, false};
      if (cur != nullptr) return {cur->value, true, true};
      Slot* s = new Slot{value};
      while (true) {
        Slot* expected = nullptr;
        if (p.compare_exchange_strong(expected, s)) return {value, false, true};
        cur = expected;
        if (cur == expungedMark()) {
          delete s;  // never published
          return {V{}, false, false};
        }
        if (cur != nullptr) {
          delete s;
          return {cur->value, true, true};
        }
      }
    }

    bool tryCompareAndSwap(V value) {
      Slot* cur = p.load();
      if (!isLive(cur)) return false;
      Slot* s = new Slot{std::move(value)};
      while (true) {
        if (p.compare_exchange_weak(cur, s)) {
          retireSlot(cur);
          return true;
        }
        if (!isLive(cur)) {
          delete s;
          return false;
        }
      }
    }

    // Sets p to null. The removed value is copied out only when asked for.
    template <bool WantValue>
    std::pair<V, bool> remove() {
      Slot* cur = p.load();
      while (true) {
        if (!isLive(cur)) return {V{}, false};
        if (p.compare_exchange_weak(cur, nullptr)) {
          std::pair<V, bool> r{V{}, true};
          if constexpr (WantValue) r.first = cur->value;
          retireSlot(cur);
          return r;
        }
      }
    }

    // True when the entry is (now) expunged.
    bool tryExpungeLocked() {
      Slot* cur = p.load();
      while (cur == nullptr) {
        if (p.compare_exchange_strong(cur, expungedMark())) return true;
      }
      return cur == expungedMark();
    }

    bool unexpungeLocked() {
      Slot* expected = expungedMark();
      return p.compare_exchange_strong(expected, nullptr);
    }
  };

  using Table = std::unordered_map<K, Entry*, Hash, KeyEqual>;

  struct readOnly {
    Table* m;  // null: no keys
    bool amended;
  };

  static void freeEntry(Entry* e) {
    Slot* s = e->p.load();
    if (isLive(s)) delete s;
    delete e;
  }
  static void freeEntryNode(void* p) { freeEntry(static_cast<Entry*>(p)); }

  static Entry* find(const readOnly* ro, const K& key) {
    if (ro == nullptr || ro->m == nullptr) return nullptr;
    auto it = ro->m->find(key);
    return it == ro->m->end() ? nullptr : it->second;
  }
  static bool amended(const readOnly* ro) { return ro != nullptr && ro->amended; }

  Entry* findDirtyLocked(const K& key) const {
    if (dirty == nullptr) return nullptr;
    auto it = dirty->find(key);
    return it == dirty->end() ? nullptr : it->second;
  }

  // The result's old value when the old pointer was a live slot (retired here).
  static std::pair<V, bool> swapResult(Slot* old) {
    if (old == nullptr) return {V{}, false};
    std::pair<V, bool> r{old->value, true};
    retireSlot(old);
    return r;
  }

  void missLocked() const;
  void promoteLocked() const;
  void dirtyLocked() const;
  // Makes sure dirty exists and the snapshot says so, before a new key goes in.
  void amendLocked(const readOnly* ro) const;

  template <bool WantValue>
  std::pair<V, bool> loadAndDelete(const K& key);

  // Lookups that only read still count misses and promote, hence mutable.
  mutable std::mutex mu;  // guards dirty, misses, expunged and every publication of read
  mutable std::atomic<const readOnly*> read{nullptr};
  mutable Table* dirty = nullptr;
  mutable std::ptrdiff_t misses = 0;
  // Entries expunged by the last dirty rebuild; those still expunged at the
  // next promotion leave the map with the old snapshot.
  mutable std::vector<Entry*> expunged;
};

template <class K, class V, class H, class E>
Map<K, V, H, E>::~Map() {
  const readOnly* ro = read.load();
  Table* t = ro != nullptr ? ro->m : nullptr;
  if (dirty != nullptr) {
    // dirty holds every entry of the snapshot that is not expunged; the
    // expunged ones are in the snapshot only.
    if (t != nullptr) {
      for (auto& kv : *t) {
        if (kv.second->p.load() == expungedMark()) freeEntry(kv.second);
      }
    }
    for (auto& kv : *dirty) freeEntry(kv.second);
    delete dirty;
  } else if (t != nullptr) {
    for (auto& kv : *t) freeEntry(kv.second);
  }
  delete t;
  delete ro;
}

template <class K, class V, class H, class E>
void Map<K, V, H, E>::promoteLocked() const {
  const readOnly* old = read.load();
  read.store(new readOnly{dirty, false});
  auto& rec = internal::Reclaimer::Global();
  for (Entry* e : expunged) {
    if (e->p.load() == expungedMark()) rec.Retire(e, &freeEntryNode);
  }
  expunged.clear();
  if (old != nullptr) {
    if (old->m != nullptr) rec.Retire(old->m);
    rec.Retire(const_cast<readOnly*>(old));
  }
  dirty = nullptr;
  misses = 0;
}

template <class K, class V, class H, class E>
void Map<K, V, H, E>::missLocked() const {
  misses++;
  if (misses < static_cast<std::ptrdiff_t>(dirty != nullptr ? dirty->size() : 0)) return;
  promoteLocked();
}

template <class K, class V, class H, class E>
void Map<K, V, H, E>::dirtyLocked() const {
  if (dirty != nullptr) return;
  const readOnly* ro = read.load();
  dirty = new Table;
  if (ro == nullptr || ro->m == nullptr) return;
  dirty->reserve(ro->m->size());
  for (auto& kv : *ro->m) {
    if (kv.second->tryExpungeLocked()) {
      expunged.push_back(kv.second);
    } else {
      dirty->emplace(kv.first, kv.second);
    }
  }
}

template <class K, class V, class H, class E>
void Map<K, V, H, E>::amendLocked(const readOnly* ro) const {
  if (amended(ro)) return;
  dirtyLocked();
  read.store(new readOnly{ro != nullptr ? ro->m : nullptr, true});
  if (ro != nullptr) internal::Reclaimer::Global().Retire(const_cast<readOnly*>(ro));
}

template <class K, class V, class H, class E>
std::pair<V, bool> Map<K, V, H, E>::Load(const K& key) const {
  internal::ReadGuard guard;
  const readOnly* ro = read.load();
  Entry* e = find(ro, key);
  if (e == nullptr && amended(ro)) {
    std::lock_guard lock(mu);
    ro = read.load();
    e = find(ro, key);
    if (e == nullptr && amended(ro)) {
      e = findDirtyLocked(key);
      missLocked();
    }
  }
  if (e == nullptr) return {V{}, false};
  return e->load();
}

template <class K, class V, class H, class E>
std::pair<V, bool> Map<K, V, H, E>::Swap(const K& key, V value) {
  internal::ReadGuard guard;
  Slot* s = new Slot{std::move(value)};
  const readOnly* ro = read.load();
  if (Entry* e = find(ro, key)) {
    auto [old, ok] = e->trySwap(s);
    if (ok) return swapResult(old);
  }
  Slot* old = nullptr;
  {
    std::lock_guard lock(mu);
    ro = read.load();
    if (Entry* e = find(ro, key)) {
      if (e->unexpungeLocked()) (*dirty)[key] = e;
      old = e->swapLocked(s);
    } else if (Entry* d = findDirtyLocked(key)) {
      old = d->swapLocked(s);
    } else {
      amendLocked(ro);
      dirty->emplace(key, new Entry(s));
    }
  }
  return swapResult(old);
}

template <class K, class V, class H, class E>
std::pair<std::any, bool> Map<K, V, H, E>::LoadOrStore(const K& key, V value) {
  internal::ReadGuard guard;
  const readOnly* ro = read.load();
  if (Entry* e = find(ro, key)) {
    auto r = e->tryLoadOrStore(value);
    if (r.ok) return {std::any(std::move(r.actual)), r.loaded};
  }
  std::lock_guard lock(mu);
  ro = read.load();
  if (Entry* e = find(ro, key)) {
    if (e->unexpungeLocked()) (*dirty)[key] = e;
    // Cannot fail: only a dirty rebuild expunges, and it needs the lock.
    auto r = e->tryLoadOrStore(value);
    return {std::any(std::move(r.actual)), r.loaded};
  }
  if (Entry* d = findDirtyLocked(key)) {
    auto r = d->tryLoadOrStore(value);
    missLocked();
    return {std::any(std::move(r.actual)), r.loaded};
  }
  amendLocked(ro);
  dirty->emplace(key, new Entry(new Slot{value}));
  return {std::any(std::move(value)), false};
}

template <class K, class V, class H, class E>
template <bool WantValue>
std::pair<V, bool> Map<K, V, H, E>::loadAndDelete(const K& key) {
  internal::ReadGuard guard;
  const readOnly* ro = read.load();
  Entry* e = find(ro, key);
  Entry* dropped = nullptr;
  if (e == nullptr && amended(ro)) {
    std::lock_guard lock(mu);
    ro = read.load();
    e = find(ro, key);
    if (e == nullptr && amended(ro)) {
      if (dirty != nullptr) {
        auto it = dirty->find(key);
        if (it != dirty->end()) {
          e = dropped = it->second;
          dirty->erase(it);
        }
      }
      missLocked();
    }
  }
  if (e == nullptr) return {V{}, false};
  auto r = e->template remove<WantValue>();
  // The entry was never in a snapshot; a caller that found it under the lock
  // may still be using it, so it is freed after the grace period.
  if (dropped != nullptr) internal::Reclaimer::Global().Retire(dropped, &freeEntryNode);
  return r;
}

template <class K, class V, class H, class E>
bool Map<K, V, H, E>::CompareAndSwap(const K& key, [[maybe_unused]] const V& old, V value) {
  internal::ReadGuard guard;
  const readOnly* ro = read.load();
  if (Entry* e = find(ro, key)) return e->tryCompareAndSwap(std::move(value));
  if (!amended(ro)) return false;
  std::lock_guard lock(mu);
  ro = read.load();
  if (Entry* e = find(ro, key)) return e->tryCompareAndSwap(std::move(value));
  if (Entry* d = findDirtyLocked(key)) {
    bool swapped = d->tryCompareAndSwap(std::move(value));
    missLocked();
    return swapped;
  }
  return false;
}

template <class K, class V, class H, class E>
bool Map<K, V, H, E>::CompareAndDelete(const K& key, [[maybe_unused]] const V& old) {
  internal::ReadGuard guard;
  const readOnly* ro = read.load();
  Entry* e = find(ro, key);
  if (e == nullptr && amended(ro)) {
    std::lock_guard lock(mu);
    ro = read.load();
    e = find(ro, key);
    if (e == nullptr && amended(ro)) {
      e = findDirtyLocked(key);
      missLocked();
    }
  }
  if (e == nullptr) return false;
  return e->template remove<false>().second;
}

template <class K, class V, class H, class E>
template <class F>
void Map<K, V, H, E>::Range(F&& f) const {
  internal::ReadGuard guard;
  const readOnly* ro = read.load();
  if (amended(ro)) {
    std::lock_guard lock(mu);
    ro = read.load();
    if (amended(ro)) {
      promoteLocked();
      ro = read.load();
    }
  }
  if (ro == nullptr || ro->m == nullptr) return;
  for (auto& kv : *ro->m) {
    Slot* s = kv.second->p.load();
    if (!isLive(s)) continue;
    if (!f(kv.first, static_cast<const V&>(s->value))) break;
  }
}

}  // namespace nexmesh2::pkgs::xmap
