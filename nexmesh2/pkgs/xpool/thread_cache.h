// The concurrent store behind the pools: a per-thread cache of idle elements
// in front of a shared, bounded depot.
//
// Each thread that uses a cache gets a slot holding two magazines (small
// fixed-size stacks). Get pops from the thread's loaded magazine and Put
// pushes onto it, touching nothing shared: no lock, no atomic. Only when the
// loaded magazine is empty (Get) or full (Put) and the spare cannot take over
// does the thread visit the depot, under its mutex, and trade a whole
// magazine at once: an empty one for a full one, or a full one for an empty
// one. So a producer thread that only takes and a consumer thread that only
// returns (the packet path's shape) meet once per magazine, not per element,
// and elements move freely between threads.
//
// Idle memory is bounded: the depot keeps at most `maxIdle` elements (whole
// magazines); past that a full magazine's elements are destroyed. Each thread
// holds at most two magazines more. When a thread exits, its magazines go to
// the depot (or are destroyed, past the bound) and its slot is kept for the
// next new thread. A cache may be destroyed while threads that used it still
// live: their per-thread entries are recognised as stale by a generation
// number and never touched again.
//
// The element destructor may run inside the depot's lock, and at thread exit
// inside the registry's lock: it must not create or destroy caches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace nexmesh2::pkgs::xpool::internal {

// Per-thread table: for each live cache (by index), the generation it was
// bound under and this thread's slot in it.
struct TlsEntry {
  uint64_t gen;
  void* slot;
};
struct TlsTable {
  static constexpr uint32_t kInline = 64;
  TlsEntry inlineEntries[kInline];
  TlsEntry* heap;  // entries kInline.. when more caches than that exist
  uint32_t heapSize;
  bool exiting;  // the thread's exit hook ran: cache nothing any more
};
// Zero-initialised and trivially destructible, so reaching it costs no
// initialisation guard; the exit hook lives in a separate variable.
extern thread_local constinit TlsTable tlsTable;

// This thread's slot in the cache (index, gen), or null when it has none.
inline void* LocalSlot(uint32_t index, uint64_t gen) {
  TlsTable& t = tlsTable;
  const TlsEntry* e = index < TlsTable::kInline              ? &t.inlineEntries[index]
                      : index - TlsTable::kInline < t.heapSize ? &t.heap[index - TlsTable::kInline]
                                                               : nullptr;
  return e && e->gen == gen ? e->slot : nullptr;
}

// True once this thread has begun to exit (its cached state is released).
inline bool ThreadExiting() { return tlsTable.exiting; }

// Releases every slot of the calling thread; the thread caches nothing
// afterwards. Run by the thread's exit hook.
void ReleaseThreadSlots() noexcept;

class CacheBase {
 public:
  CacheBase(const CacheBase&) = delete;
  CacheBase& operator=(const CacheBase&) = delete;

 protected:
  CacheBase() = default;
  ~CacheBase() = default;
  // Register in the constructor of the derived class once it can take
  // ReleaseSlot calls; Unregister first thing in its destructor.
  void Register();
  void Unregister();
  // Records the slot as this thread's; arms the thread's exit hook.
  void BindSlot(void* slot);
  // At the exit of the thread that owned `slot`, under the registry lock.
  virtual void ReleaseSlot(void* slot) noexcept = 0;

  uint32_t index_ = 0;
  uint64_t gen_ = 0;  // never 0 once registered: zeroed entries match nothing

 private:
  friend void ReleaseThreadSlots() noexcept;
};

template <class T>
class ThreadCache final : CacheBase {
 public:
  // Magazines of `magazineSize` elements; the depot keeps at most `maxIdle`
  // elements (at least one magazine).
  ThreadCache(size_t magazineSize, size_t maxIdle)
      : cap_(static_cast<uint32_t>(std::clamp<size_t>(magazineSize, 1, 1u << 16))),
        maxFull_(std::max<size_t>(1, maxIdle / cap_)) {
    Register();
  }

  ~ThreadCache() {
    Unregister();  // from here on no thread exit reaches us
    std::lock_guard lock(mu_);
    for (Slot* s : allSlots_) {
      FreeMagazine(s->loaded);
      FreeMagazine(s->prev);
      delete s;
    }
    for (Magazine* m : {full_, empty_}) {
      while (m) {
        Magazine* next = m->next;
        FreeMagazine(m);
        m = next;
      }
    }
  }

  // An idle element, or make() when there is none.
  template <class Make>
  T Get(Make&& make) {
    if (auto* s = static_cast<Slot*>(LocalSlot(index_, gen_)); s && s->loaded->n) return Pop(s->loaded);
    return GetSlow(make);
  }

  // Keeps v for a later Get, or destroys it when the cache is at its bound.
  void Put(T&& v) {
    if (auto* s = static_cast<Slot*>(LocalSlot(index_, gen_)); s && s->loaded->n < cap_) {
      Push(s->loaded, std::move(v));
      return;
    }
    PutSlow(std::move(v));
  }

  size_t MagazineSize() const { return cap_; }
  size_t MaxDepotElements() const { return maxFull_ * cap_; }

 private:
  // A cache line each for slots, magazine headers and magazine storage:
  // threads write their own all the time and must not share a line.
  static constexpr size_t kLine = 64;
  struct alignas(kLine) Magazine {
    Magazine* next = nullptr;  // link in the depot's lists
    uint32_t n = 0;
    T* items = nullptr;  // raw storage for cap_ elements; [0, n) are alive
  };
  struct alignas(kLine) Slot {
    Magazine* loaded = nullptr;
    Magazine* prev = nullptr;
    Slot* nextFree = nullptr;
  };

  static T Pop(Magazine* m) {
    T* p = m->items + --m->n;
    T v(std::move(*p));
    std::destroy_at(p);
    return v;
  }
  static void Push(Magazine* m, T&& v) { std::construct_at(m->items + m->n++, std::move(v)); }

  template <class Make>
  T GetSlow(Make& make) {
    Slot* s = OwnSlot();
    if (!s) return make();
    if (s->loaded->n == 0 && s->prev->n > 0) std::swap(s->loaded, s->prev);
    if (s->loaded->n > 0) return Pop(s->loaded);
    {
      std::lock_guard lock(mu_);
      if (Magazine* m = full_) {
        full_ = m->next;
        fullCount_--;
        s->loaded->next = empty_;
        empty_ = s->loaded;
        s->loaded = m;
      }
    }
    if (s->loaded->n > 0) return Pop(s->loaded);
    return make();
  }

  void PutSlow(T&& v) {
    Slot* s = OwnSlot();
    if (!s) return;  // the thread is exiting: v is destroyed
    if (s->loaded->n == cap_ && s->prev->n < cap_) std::swap(s->loaded, s->prev);
    if (s->loaded->n == cap_) {
      Magazine* fresh = nullptr;
      {
        std::lock_guard lock(mu_);
        if (fullCount_ < maxFull_) {
          s->loaded->next = full_;
          full_ = s->loaded;
          fullCount_++;
          fresh = empty_;
          if (fresh) empty_ = fresh->next;
        } else {
          fresh = s->loaded;  // depot at its bound: this magazine's elements go
        }
      }
      if (fresh == s->loaded) {
        Clear(fresh);
      } else if (!fresh) {
        fresh = NewMagazine();
      }
      fresh->next = nullptr;
      s->loaded = fresh;
    }
    Push(s->loaded, std::move(v));
  }

  // This thread's slot, taking one on first use; null while the thread exits.
  Slot* OwnSlot() {
    if (auto* s = static_cast<Slot*>(LocalSlot(index_, gen_))) return s;
    if (ThreadExiting()) return nullptr;
    Slot* s;
    {
      std::lock_guard lock(mu_);
      s = freeSlots_;
      if (s) {
        freeSlots_ = s->nextFree;
      } else {
        s = new Slot;
        allSlots_.push_back(s);
      }
      for (Magazine** m : {&s->loaded, &s->prev}) {
        if (*m) continue;
        if (empty_) {
          *m = empty_;
          empty_ = empty_->next;
          (*m)->next = nullptr;
        } else {
          *m = NewMagazine();
        }
      }
    }
    BindSlot(s);
    return s;
  }

  void ReleaseSlot(void* p) noexcept override {
    auto* s = static_cast<Slot*>(p);
    std::lock_guard lock(mu_);
    for (Magazine** m : {&s->loaded, &s->prev}) {
      if ((*m)->n == 0) continue;  // an empty one stays with the slot
      if (fullCount_ < maxFull_) {
        (*m)->next = full_;
        full_ = *m;
        fullCount_++;
        *m = nullptr;  // the next owner of the slot takes an empty one
      } else {
        Clear(*m);
      }
    }
    s->nextFree = freeSlots_;
    freeSlots_ = s;
  }

  Magazine* NewMagazine() {
    auto* m = new Magazine;
    m->items = static_cast<T*>(::operator new(StorageBytes(), std::align_val_t(kLine)));
    return m;
  }
  size_t StorageBytes() const { return (cap_ * sizeof(T) + kLine - 1) / kLine * kLine; }
  static void Clear(Magazine* m) {
    std::destroy(m->items, m->items + m->n);
    m->n = 0;
  }
  void FreeMagazine(Magazine* m) {
    if (!m) return;
    Clear(m);
    ::operator delete(m->items, StorageBytes(), std::align_val_t(kLine));
    delete m;
  }

  const uint32_t cap_;
  const size_t maxFull_;
  std::mutex mu_;
  Magazine* full_ BASE_GUARDED_BY(mu_) = nullptr;  // each holds at least one element
  size_t fullCount_ BASE_GUARDED_BY(mu_) = 0;
  Magazine* empty_ BASE_GUARDED_BY(mu_) = nullptr;
  Slot* freeSlots_ BASE_GUARDED_BY(mu_) = nullptr;  // slots of exited threads
  std::vector<Slot*> allSlots_ BASE_GUARDED_BY(mu_);
};

}  // namespace nexmesh2::pkgs::xpool::internal
