// Deferred reclamation for lock-free readers (epoch-based).
//
// A reader brackets every access to shared nodes with a ReadGuard. A writer
// that unlinks a node (so that no new reader can reach it) hands it to Retire
// instead of deleting it; the node is deleted once every thread that was inside
// a guard at the time of the Retire has left it.
//
// Contract:
//   - Guards nest; only the outermost one announces the thread.
//   - Retire may be called with or without a guard held, from any thread.
//   - A retired node's deleter runs later on some thread, never inside that
//     thread's guard, so a deleter may itself use maps and guards.
//   - A thread that stays inside a guard delays every reclamation (not only
//     its own), so a guard must not be held across a blocking wait.
//   - Memory ordering: entering a guard is a sequentially consistent store of
//     the thread's epoch; together with the sequentially consistent loads that
//     readers use to reach nodes, a reader either sees a node's unlinking or
//     holds the epoch that keeps the node alive. Leaving is a release store,
//     which the reclaimer's acquire load pairs with before it frees anything.
//
// The domain is process-wide and lives for the life of the process (it is
// never destroyed, so threads that end during static destruction are safe).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nexmesh2::pkgs::xmap::internal {

struct ThreadRecord;

// Pending nodes on a thread before it tries to reclaim at the end of a guard.
inline constexpr size_t kReclaimThreshold = 64;

class Reclaimer {
 public:
  using Deleter = void (*)(void*);

  constexpr Reclaimer() = default;
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  static Reclaimer& Global();

  // Hands a node to deferred deletion: deleter(node) runs once no reader that
  // could still hold the node remains inside its guard.
  void Retire(void* node, Deleter deleter);

  template <class T>
  void Retire(T* node) {
    Retire(static_cast<void*>(node), [](void* p) { delete static_cast<T*>(p); });
  }

  // Frees what can be freed now, including nodes left behind by threads that
  // have ended. Must be called outside any guard; returns how many nodes are
  // still waiting (on every thread). Tests use it to check that retired nodes
  // do not pile up.
  size_t Collect();

  void Enter();
  void Leave();

 private:
  friend class ThreadHolder;

  ThreadRecord* Local();
  void Release(ThreadRecord* rec);
  bool TryAdvance();
  void Reclaim(ThreadRecord* rec);

  std::atomic<uint64_t> epoch_{1};
  std::atomic<ThreadRecord*> records_{nullptr};
};

// Per-thread state. Records are never freed: a record whose thread has ended
// is reused by the next new thread, together with any nodes still waiting on it.
struct alignas(64) ThreadRecord {
  struct Retired {
    void* node;
    Reclaimer::Deleter deleter;
    uint64_t epoch;
  };
  // 0 while the thread is outside every guard, else the epoch it announced.
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> inUse{false};
  ThreadRecord* next = nullptr;
  // Owned by the thread that holds the record.
  unsigned depth = 0;
  bool reclaiming = false;
  // Pending count at which the next reclamation is tried; grows while other
  // threads hold nodes back, so a stuck reader does not make every guard scan.
  size_t reclaimAt = kReclaimThreshold;
  std::vector<Retired> retired;
};

// Constant-initialised, so reaching it needs no per-access initialisation check.
inline constinit thread_local ThreadRecord* tlsRecord = nullptr;
extern Reclaimer globalReclaimer;

inline Reclaimer& Reclaimer::Global() { return globalReclaimer; }

inline void Reclaimer::Enter() {
  ThreadRecord* rec = tlsRecord;
  if (rec == nullptr) rec = Local();
  if (rec->depth++ == 0) {
    rec->epoch.store(epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }
}

inline void Reclaimer::Leave() {
  ThreadRecord* rec = tlsRecord;
  if (--rec->depth == 0) {
    // Release is enough here: a reclaimer that reads 0 (acquire) sees every
    // access this thread made inside the guard.
    rec->epoch.store(0, std::memory_order_release);
    if (rec->retired.size() >= rec->reclaimAt && !rec->reclaiming) Reclaim(rec);
  }
}

// RAII read-side critical section.
class ReadGuard {
 public:
  ReadGuard() { Reclaimer::Global().Enter(); }
  ~ReadGuard() { Reclaimer::Global().Leave(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
};

}  // namespace nexmesh2::pkgs::xmap::internal
