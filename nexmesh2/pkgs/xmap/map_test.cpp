/*
 * Unit tests for Map that check both what each operation returns and, through MapInspector, where
 * the map keeps a key. A key can sit in the lock-free read snapshot or in the mutex-guarded dirty
 * map, and misses move the dirty map into the snapshot. Deleted entries become expunged when dirty
 * is rebuilt and are revived under the lock. Settle forces that promotion, so each test can run
 * its checks on a settled map. Other tests hold the map's mutex, or count Tracked instances with
 * Reclaimer::Collect, to check lock-freedom and that values are freed.
 */
#include "nexmesh2/pkgs/xmap/map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace nexmesh2::pkgs::xmap::internal {

// Read access to a map's private state, so the tests can check which of the
// two maps holds a key and what its entry looks like.
struct MapInspector {
  enum class State { kMissing, kLive, kDeleted, kExpunged };

  template <class M>
  static bool Settled(const M& m) {
    // The lock keeps dirty from being replaced while the check reads it; a map counts as settled
    // only with no dirty map and a snapshot that is absent or not amended.
    std::lock_guard lock(m.mu);
    auto* ro = m.read.load();
    return m.dirty == nullptr && (ro == nullptr || !ro->amended);
  }
  template <class M>
  static bool Amended(const M& m) {
    auto* ro = m.read.load();
    return ro != nullptr && ro->amended;
  }
  template <class M, class K>
  static const void* SnapshotEntry(const M& m, const K& key) {
    // Looks only in the snapshot and returns an opaque pointer, so tests can compare entry
    // identity across deletes, expunges and revivals.
    return M::find(m.read.load(), key);
  }
  template <class M, class K>
  static const void* DirtyEntry(const M& m, const K& key) {
    std::lock_guard lock(m.mu);
    return m.findDirtyLocked(key);
  }
  template <class M>
  static std::ptrdiff_t Misses(const M& m) {
    std::lock_guard lock(m.mu);
    return m.misses;
  }
  template <class M, class K>
  static State EntryState(const M& m, const K& key) {
    // Searches the snapshot first, then dirty, and classifies the entry by its value pointer: null
    // is deleted, the map's expunged mark is expunged, anything else is live.
    auto* e = M::find(m.read.load(), key);
    if (e == nullptr) e = m.findDirtyLocked(key);
    if (e == nullptr) return State::kMissing;
    auto* s = e->p.load();
    if (s == nullptr) return State::kDeleted;
    if (s == M::expungedMark()) return State::kExpunged;
    return State::kLive;
  }
  template <class M>
  static std::mutex& Mutex(M& m) {
    return m.mu;
  }
};

}  // namespace nexmesh2::pkgs::xmap::internal

namespace nexmesh2::pkgs::xmap {
namespace {

using internal::MapInspector;
using State = MapInspector::State;
using IntMap = Map<int, std::string>;

// Counts live instances, so the tests see values freed exactly once.
struct Tracked {
  // The copy constructor also counts, so copies made into or out of the map are tracked;
  // assignment leaves the count unchanged.
  static inline std::atomic<int> live{0};
  int v = 0;
  Tracked() { live++; }
  explicit Tracked(int x) : v(x) { live++; }
  Tracked(const Tracked& o) : v(o.v) { live++; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { live--; }
};

void Settle(IntMap& m) {
  // Enough misses on an absent key promote the dirty map.
  while (!MapInspector::Settled(m)) (void)m.Load(-1);
}

TEST(Map, ZeroMapIsEmptyAndFirstLoadPromotes) {
  IntMap m;
  // An empty map answers with a default string and false.
  EXPECT_EQ(m.Load(1), std::make_pair(std::string(), false));
  int calls = 0;
  m.Range([&](int, const std::string&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(MapInspector::Settled(m));

  m.Store(1, "a");
  // The first Store lands only in dirty and marks the snapshot amended, so the snapshot has no
  // entry for key 1 yet.
  EXPECT_TRUE(MapInspector::Amended(m));
  EXPECT_EQ(MapInspector::SnapshotEntry(m, 1), nullptr);
  EXPECT_NE(MapInspector::DirtyEntry(m, 1), nullptr);

  // One miss against one dirty key promotes at once.
  EXPECT_EQ(m.Load(1), std::make_pair(std::string("a"), true));
  EXPECT_TRUE(MapInspector::Settled(m));
  EXPECT_NE(MapInspector::SnapshotEntry(m, 1), nullptr);
}

TEST(Map, MissesOnAbsentKeysCountTowardPromotion) {
  IntMap m;
  m.Store(1, "a");
  Settle(m);
  m.Store(2, "b");
  m.Store(3, "c");  // dirty now holds 1, 2, 3
  EXPECT_EQ(m.Load(9).second, false);
  EXPECT_EQ(m.Load(8).second, false);
  EXPECT_EQ(MapInspector::Misses(m), 2);
  EXPECT_FALSE(MapInspector::Settled(m));
  // Misses on keys absent from both maps still count: with three dirty keys, two misses leave the
  // map unsettled and the third promotes it.
  EXPECT_EQ(m.Load(7).second, false);
  EXPECT_TRUE(MapInspector::Settled(m));
  EXPECT_NE(MapInspector::SnapshotEntry(m, 3), nullptr);
  // Keys in the snapshot never count misses.
  EXPECT_EQ(m.Load(2).first, "b");
  EXPECT_EQ(MapInspector::Misses(m), 0);
}

TEST(Map, ResultsOfEachOperation) {
  IntMap m;
  // Swap and LoadAndDelete report the previous value and whether there was one; a second Delete on
  // a deleted key changes nothing.
  EXPECT_EQ(m.Swap(1, "a"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.Swap(1, "b"), std::make_pair(std::string("a"), true));
  EXPECT_EQ(m.LoadAndDelete(1), std::make_pair(std::string("b"), true));
  EXPECT_EQ(m.LoadAndDelete(1), std::make_pair(std::string(), false));
  EXPECT_EQ(m.Load(1).second, false);
  m.Store(2, "x");
  m.Delete(2);
  m.Delete(2);
  EXPECT_EQ(m.Load(2).second, false);
  // The same sequence on keys the snapshot holds.
  m.Store(3, "c");
  Settle(m);
  // After Settle key 3 is in the snapshot, so these operations act on its entry; Swap on the
  // deleted entry reports false yet still stores "e".
  EXPECT_EQ(m.Swap(3, "d"), std::make_pair(std::string("c"), true));
  EXPECT_EQ(m.LoadAndDelete(3), std::make_pair(std::string("d"), true));
  EXPECT_EQ(m.Swap(3, "e"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.Load(3).first, "e");
}

TEST(Map, LoadOrStoreReturnsTypeErasedActualValue) {
  IntMap m;
  // The std::any holds the value actually in the map: the new one when stored, otherwise the
  // existing one.
  auto [a1, loaded1] = m.LoadOrStore(1, "first");
  EXPECT_FALSE(loaded1);
  EXPECT_EQ(std::any_cast<std::string>(a1), "first");
  auto [a2, loaded2] = m.LoadOrStore(1, "second");
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(std::any_cast<std::string>(a2), "first");
  EXPECT_EQ(m.Load(1).first, "first");
  // Through the snapshot, and on a deleted (still reachable) key.
  Settle(m);
  auto [a3, loaded3] = m.LoadOrStore(1, "third");
  EXPECT_TRUE(loaded3);
  EXPECT_EQ(std::any_cast<std::string>(a3), "first");
  m.Delete(1);
  // After Delete the entry stays reachable but empty, so LoadOrStore stores into it and reports
  // loaded as false.
  auto [a4, loaded4] = m.LoadOrStore(1, "fourth");
  EXPECT_FALSE(loaded4);
  EXPECT_EQ(std::any_cast<std::string>(a4), "fourth");
  EXPECT_EQ(m.Load(1).first, "fourth");
}

// The expected value takes no part: any live value is replaced or deleted,
// and absent or deleted keys are never revived.
TEST(Map, CompareOperationsIgnoreTheExpectedValue) {
  // Each check runs twice, once with the keys only in dirty and once after they are promoted into
  // the snapshot.
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "snapshot" : "dirty");
    IntMap m;
    m.Store(1, "z");
    m.Store(2, "z");
    m.Store(3, "gone");
    if (settled) Settle(m);
    m.Delete(3);
    EXPECT_TRUE(m.CompareAndSwap(1, "x", "y"));
    EXPECT_EQ(m.Load(1).first, "y");
    // Key 3 was deleted, so CompareAndSwap fails even though the expected value matches, and the
    // key stays absent.
    EXPECT_FALSE(m.CompareAndSwap(3, "gone", "back"));
    EXPECT_FALSE(m.CompareAndSwap(4, "", "new"));
    EXPECT_EQ(m.Load(3).second, false);
    EXPECT_EQ(m.Load(4).second, false);
    EXPECT_TRUE(m.CompareAndDelete(2, "x"));
    EXPECT_EQ(m.Load(2).second, false);
    EXPECT_FALSE(m.CompareAndDelete(2, "z"));
    EXPECT_FALSE(m.CompareAndDelete(5, "z"));
  }
}

TEST(Map, SettledKeysNeverTakeTheLock) {
  IntMap m;
  m.Store(1, "a");
  m.Store(2, "b");
  Settle(m);
  // The test thread holds the mutex; any operation below that locks it would keep the future from
  // becoming ready within ten seconds.
  std::unique_lock held(MapInspector::Mutex(m));
  auto done = std::async(std::launch::async, [&] {
    m.Store(1, "a2");
    m.Delete(1);
    m.Store(1, "a3");  // revives the deleted entry in place
    (void)m.LoadOrStore(2, "ignored");
    (void)m.CompareAndSwap(2, "", "b2");
    (void)m.Swap(2, "b3");
    (void)m.LoadAndDelete(2);
    (void)m.CompareAndDelete(1, "");
    (void)m.Load(3);  // absent keys of a settled map are lock-free too
    return m.Load(1).second;
  });
  bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Unlocking before the assertion lets a blocked task finish, since the future returned by
  // std::async waits for its task when destroyed.
  held.unlock();
  ASSERT_TRUE(finished) << "an operation on a settled key waited for the lock";
  // CompareAndDelete(1, "") deleted key 1 despite the mismatched expected value, so the final Load
  // reports false.
  EXPECT_FALSE(done.get());
}

TEST(Map, DeletedKeyIsExpungedOnRebuildAndRevivedUnderLock) {
  IntMap m;
  m.Store(1, "a");
  m.Store(2, "b");
  Settle(m);
  // The entry's address is kept to show the same entry object survives deletion, expunging and
  // revival.
  const void* entry = MapInspector::SnapshotEntry(m, 1);
  m.Delete(1);
  EXPECT_EQ(MapInspector::SnapshotEntry(m, 1), entry);
  EXPECT_EQ(MapInspector::EntryState(m, 1), State::kDeleted);

  // Storing a new key into a settled map builds dirty from the live snapshot entries; key 1's
  // deleted entry is marked expunged and left out.
  m.Store(3, "c");  // rebuilds dirty without the deleted key
  EXPECT_EQ(MapInspector::EntryState(m, 1), State::kExpunged);
  EXPECT_EQ(MapInspector::DirtyEntry(m, 1), nullptr);
  EXPECT_NE(MapInspector::DirtyEntry(m, 2), nullptr);

  m.Store(1, "again");
  // Reviving an expunged key puts the same entry object back into dirty rather than a new one.
  EXPECT_EQ(MapInspector::DirtyEntry(m, 1), entry);
  EXPECT_EQ(MapInspector::EntryState(m, 1), State::kLive);
  EXPECT_EQ(m.Load(1).first, "again");

  // An expunged key that stays deleted leaves the map at the next promotion.
  m.Delete(2);
  // Key 2 is deleted, and the next rebuild expunges it; promotion then installs a dirty map
  // without it, so it becomes missing.
  Settle(m);
  m.Store(4, "d");
  EXPECT_EQ(MapInspector::EntryState(m, 2), State::kExpunged);
  Settle(m);
  EXPECT_EQ(MapInspector::EntryState(m, 2), State::kMissing);
  std::map<int, std::string> seen;
  m.Range([&](int k, const std::string& v) { return seen.emplace(k, v), true; });
  EXPECT_EQ(seen, (std::map<int, std::string>{{1, "again"}, {3, "c"}, {4, "d"}}));
}

TEST(Map, RangeStopsEarlyAndToleratesStoresFromTheCallback) {
  IntMap m;
  for (int i = 0; i < 10; i++) m.Store(i, std::to_string(i));
  int visits = 0;
  // Returning false stops the walk after the first visit.
  m.Range([&](int, const std::string&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);

  // Range promotes an amended snapshot before walking it.
  m.Store(10, "10");
  // Store(10) leaves the snapshot amended; Range promotes first, which is why key 10 is visited.
  EXPECT_FALSE(MapInspector::Settled(m));
  std::vector<int> keys;
  m.Range([&](int k, const std::string&) {
    keys.push_back(k);
    m.Store(k + 100, "new");  // takes the lock: must not deadlock
    m.Delete(k);              // the key being visited
    return true;
  });
  // Keys k+100 stored during the walk are not visited, and deleting the visited key does not
  // disturb the walk.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  for (int i = 0; i <= 10; i++) {
    EXPECT_FALSE(m.Load(i).second);
    EXPECT_EQ(m.Load(i + 100).first, "new");
  }
}

TEST(Map, ValuesAreFreedOnceAndRetiredSlotsDoNotPileUp) {
  auto& rec = internal::Reclaimer::Global();
  (void)rec.Collect();
  int before = Tracked::live.load();
  {
    Map<int, Tracked> m;
    // 2000 rounds cycle five operations over seven keys, plus LoadAndDelete on the k+10 keys every
    // 97 rounds, so values are replaced, deleted and revived many times.
    for (int round = 0; round < 2000; round++) {
      int k = round % 7;
      switch (round % 5) {
        case 0:
          m.Store(k, Tracked(round));
          break;
        case 1:
          (void)m.Swap(k, Tracked(round));
          break;
        case 2:
          m.Delete(k);
          break;
        case 3:
          (void)m.LoadOrStore(k + 10, Tracked(round));
          break;
        case 4:
          (void)m.CompareAndSwap(k, Tracked(), Tracked(round));
          break;
      }
      if (round % 97 == 0) (void)m.LoadAndDelete(k + 10);
    }
    // With no thread inside a guard, Collect frees every retired node and reports none waiting.
    EXPECT_EQ(rec.Collect(), 0u);
    // What remains alive are the values the map still holds.
    int held = 0;
    m.Range([&](int, const Tracked&) { return ++held, true; });
    EXPECT_EQ(Tracked::live.load() - before, held);
  }
  (void)rec.Collect();
  EXPECT_EQ(Tracked::live.load(), before);
}

}  // namespace
}  // namespace nexmesh2::pkgs::xmap
