/*
 * Implements the process-wide epoch reclaimer. Each thread claims a ThreadRecord from a lock-free
 * list, announces the global epoch while inside guards, and queues retired nodes tagged with the
 * epoch at which they were retired. Reclaim tries to advance the epoch twice and runs deleters for
 * nodes at least two epochs old. A thread_local holder releases the record when its thread ends,
 * and Collect adopts the nodes left on released records so they are not stranded.
 */
#include "nexmesh2/pkgs/xmap/reclaim.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace nexmesh2::pkgs::xmap::internal {

// Constant-initialised and trivially destructible, so it is usable from any
// static constructor or destructor.
constinit Reclaimer globalReclaimer;

// Gives the thread's record back when the thread ends.
class ThreadHolder {
 public:
  ThreadRecord* rec = nullptr;
  ~ThreadHolder() {
    if (rec != nullptr) Reclaimer::Global().Release(rec);
  }
};

namespace {
thread_local ThreadHolder holder;
}  // namespace

ThreadRecord* Reclaimer::Local() {
  ThreadRecord* rec = nullptr;
  // The relaxed load skips busy records without a compare-exchange; records are never unlinked, so
  // walking the list needs no lock.
  for (ThreadRecord* r = records_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      rec = r;
      break;
    }
  }
  if (rec == nullptr) {
    rec = new ThreadRecord;
    rec->inUse.store(true, std::memory_order_relaxed);
    ThreadRecord* head = records_.load(std::memory_order_relaxed);
    // A new record is pushed at the head with a compare-exchange loop, retried whenever another
    // thread pushed first.
    do {
      rec->next = head;
    } while (!records_.compare_exchange_weak(head, rec, std::memory_order_release,
                                             std::memory_order_relaxed));
  }
  tlsRecord = rec;
  // Registering with the holder makes thread exit release this record.
  holder.rec = rec;
  return rec;
}

void Reclaimer::Release(ThreadRecord* rec) {
  rec->depth = 0;
  // Clearing epoch keeps an ended thread from blocking epoch advancement; inUse is cleared last,
  // with release, so the next owner sees the retired list.
  rec->epoch.store(0, std::memory_order_seq_cst);
  if (!rec->retired.empty()) Reclaim(rec);
  tlsRecord = nullptr;
  rec->inUse.store(false, std::memory_order_release);
}

void Reclaimer::Retire(void* node, Deleter deleter) {
  ThreadRecord* rec = tlsRecord;
  if (rec == nullptr) rec = Local();
  rec->retired.push_back({node, deleter, epoch_.load(std::memory_order_seq_cst)});
  // Reclaims only outside guards and never from inside a deleter that is itself retiring nodes.
  if (rec->depth == 0 && rec->retired.size() >= rec->reclaimAt && !rec->reclaiming) {
    Reclaim(rec);
  }
}

bool Reclaimer::TryAdvance() {
  uint64_t e = epoch_.load(std::memory_order_seq_cst);
  for (ThreadRecord* r = records_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    uint64_t re = r->epoch.load(std::memory_order_seq_cst);
    // Any announced epoch other than the current one blocks the advance; with epoch 5, a record at
    // 4 fails it, while 0 means outside every guard.
    if (re != 0 && re != e) return false;
  }
  // A failed compare-exchange means another thread advanced the epoch, which still counts as
  // progress.
  epoch_.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
  return true;
}

void Reclaimer::Reclaim(ThreadRecord* rec) {
  rec->reclaiming = true;
  // Two steps past a node's retirement epoch mean every reader that could have
  // seen it has left its guard.
  TryAdvance();
  TryAdvance();
  uint64_t now = epoch_.load(std::memory_order_seq_cst);
  std::vector<ThreadRecord::Retired> batch;
  // The list is swapped out because deleters may retire new nodes into rec->retired during this
  // loop.
  batch.swap(rec->retired);
  size_t kept = 0;
  for (auto& r : batch) {
    if (r.epoch + 2 <= now) {
      // A deleter may retire further nodes; they land in rec->retired.
      r.deleter(r.node);
    } else {
      batch[kept++] = r;
    }
  }
  batch.resize(kept);
  if (rec->retired.empty()) {
    rec->retired.swap(batch);
  } else {
    rec->retired.insert(rec->retired.end(), batch.begin(), batch.end());
  }
  // The next attempt waits until the pending list doubles: 100 nodes kept means no retry before
  // 200.
  rec->reclaimAt = std::max(kReclaimThreshold, rec->retired.size() * 2);
  rec->reclaiming = false;
}

size_t Reclaimer::Collect() {
  ThreadRecord* self = tlsRecord;
  if (self == nullptr) self = Local();
  assert(self->depth == 0);
  // Adopt what ended threads left behind.
  for (ThreadRecord* r = records_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    // Only idle records of other threads are claimed, briefly, so their nodes can be moved onto
    // this thread's list.
    if (r == self || r->inUse.load(std::memory_order_relaxed) ||
        !r->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      continue;
    }
    self->retired.insert(self->retired.end(), r->retired.begin(), r->retired.end());
    r->retired.clear();
    r->inUse.store(false, std::memory_order_release);
  }
  Reclaim(self);
  // The count covers this thread's list after adopting, including nodes still too recent to free.
  return self->retired.size();
}

}  // namespace nexmesh2::pkgs::xmap::internal
