#include "nexmesh2/pkgs/xpool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "nexmesh2/pkgs/xpool/buffer_pool.h"
#include "nexmesh2/pkgs/xpool/lru.h"

namespace nexmesh2::pkgs::xpool {
namespace {

struct Record {
  static inline std::atomic<int> live{0};
  int field = 0;
  Record() { live++; }
  ~Record() { live--; }
};
using RecordPtr = std::unique_ptr<Record>;

TEST(Pool, ReusesIdleElementsAsTheyWereReturned) {
  int made = 0;
  auto pool = Pool<RecordPtr>::New([&] {
    made++;
    return std::make_unique<Record>();
  });
  RecordPtr a = pool.Get();
  EXPECT_EQ(made, 1);
  a->field = 42;
  Record* raw = a.get();
  pool.Put(std::move(a));
  RecordPtr b = pool.Get();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->field, 42);   // not reset: the user overwrites what it reads
  RecordPtr c = pool.Get();  // pool empty again
  EXPECT_EQ(made, 2);
  EXPECT_NE(c.get(), raw);
}

TEST(Pool, DropsElementsBeyondItsIdleBound) {
  int before = Record::live.load();
  {
    Pool<RecordPtr> pool([] { return std::make_unique<Record>(); }, 8);
    std::vector<RecordPtr> out;
    for (int i = 0; i < 100; i++) out.push_back(pool.Get());
    for (auto& r : out) pool.Put(std::move(r));
    out.clear();
    int idle = Record::live.load() - before;
    EXPECT_GE(idle, 8);
    EXPECT_LE(idle, 8 + 2);  // plus this thread's two one-element magazines
  }
  EXPECT_EQ(Record::live.load(), before);
}

// Elements cached by a thread that exits are not stranded: the next thread
// gets them back instead of making new ones.
TEST(Pool, ThreadExitHandsItsCacheBack) {
  std::atomic<int> made{0};
  Pool<RecordPtr> pool([&] {
    made++;
    return std::make_unique<Record>();
  });
  constexpr int kN = 200;  // several magazines, some of them partly filled
  std::set<Record*> seen;
  std::thread([&] {
    std::vector<RecordPtr> out;
    for (int i = 0; i < kN; i++) out.push_back(pool.Get());
    for (auto& r : out) seen.insert(r.get());
    for (auto& r : out) pool.Put(std::move(r));
  }).join();
  ASSERT_EQ(made.load(), kN);
  std::vector<RecordPtr> again;
  for (int i = 0; i < kN; i++) again.push_back(pool.Get());
  EXPECT_EQ(made.load(), kN);
  for (auto& r : again) EXPECT_TRUE(seen.count(r.get()));
}

// A pool destroyed while a thread that cached its elements lives on: the
// thread's stale entry must not reach the freed pool, neither when a new
// pool takes its place nor when the thread exits (ASan watches).
TEST(Pool, DestroyedWhileAThreadHoldsACache) {
  int before = Record::live.load();
  auto first = std::make_unique<Pool<RecordPtr>>([] { return std::make_unique<Record>(); });
  std::atomic<int> step{0};
  std::unique_ptr<Pool<RecordPtr>> second;
  std::thread t([&] {
    first->Put(first->Get());  // this thread now caches one element of `first`
    step = 1;
    while (step != 2) std::this_thread::yield();
    RecordPtr r = second->Get();  // likely the same registry index as `first`
    r->field = 5;
    second->Put(std::move(r));
    EXPECT_EQ(second->Get()->field, 5);
  });
  while (step != 1) std::this_thread::yield();
  first.reset();  // frees the element the thread cached
  EXPECT_EQ(Record::live.load(), before);
  second = std::make_unique<Pool<RecordPtr>>([] { return std::make_unique<Record>(); });
  step = 2;
  t.join();
  second.reset();
  EXPECT_EQ(Record::live.load(), before);
}

TEST(Pool, ElementsMoveBetweenThreadsWithoutLossOrSharing) {
  std::atomic<int> made{0};
  Pool<RecordPtr> pool(
      [&] {
        made++;
        return std::make_unique<Record>();
      },
      64);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        RecordPtr r = pool.Get();
        // Each element has one owner at a time: the field it wrote stays.
        r->field = t * kRounds + i;
        std::this_thread::yield();
        if (r->field != t * kRounds + i) shared++;
        pool.Put(std::move(r));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_LE(made.load(), 64);  // reuse: a handful of elements serve every Get
}

TEST(BufferPool, SizeClasses) {
  BufferPool pool;
  struct Case {
    size_t size, cap;
  } cases[] = {{1, 64},
               {64, 64},
               {65, 128},
               {1500, 2048},
               {2048, 2048},
               {2049, 4096},
               {65535 + 16, 131072},
               {131072, 131072},
               {131073, 131073}};
  for (const auto& c : cases) {
    Buffer b = pool.Get(c.size);
    EXPECT_EQ(b.size(), c.size) << c.size;
    EXPECT_EQ(b.capacity(), c.cap) << c.size;
    EXPECT_EQ(pool.ClassSize(c.size), c.cap);
    b[c.size - 1] = 0xAB;  // the whole length is usable (ASan checks)
    pool.Put(std::move(b));
  }
  Buffer empty = pool.Get(0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  pool.Put(std::move(empty));
}

TEST(BufferPool, ReusesWithinAClassOnly) {
  BufferPool pool;
  Buffer a = pool.Get(1000);
  const uint8_t* p = a.data();
  pool.Put(std::move(a));
  Buffer other = pool.Get(100);  // another class: not this buffer
  EXPECT_NE(other.data(), p);
  Buffer b = pool.Get(600);  // same 1024 class, any length in it
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 600u);
  b.resize(1024);
  EXPECT_EQ(b.size(), 1024u);
}

TEST(Lru, RejectsNonPositiveSize) {
  for (int size : {0, -1}) {
    auto r = Lru<int, bool>::New(size);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "must provide a positive size");
  }
}

TEST(Lru, EvictsLeastRecentlyAddedOrLookedUp) {
  auto r = Lru<int, bool>::New(3);
  ASSERT_TRUE(r.ok());
  auto& c = **r;
  EXPECT_FALSE(c.Add(1, true));
  EXPECT_FALSE(c.Add(2, false));
  EXPECT_FALSE(c.Add(3, true));
  EXPECT_EQ(c.Len(), 3);
  EXPECT_EQ(c.Get(1), std::optional<bool>(true));  // 1 is now the most recent
  EXPECT_TRUE(c.Contains(2));                      // does not refresh 2
  EXPECT_TRUE(c.Add(4, true));                     // evicts 2
  EXPECT_FALSE(c.Contains(2));
  EXPECT_EQ(c.Get(2), std::nullopt);
  EXPECT_FALSE(c.Add(3, false));  // existing key: new value, refreshed, no eviction
  EXPECT_EQ(c.Get(3), std::optional<bool>(false));
  EXPECT_TRUE(c.Add(5, true));  // evicts 1 (order now 1, 4, 3 oldest first)
  EXPECT_FALSE(c.Contains(1));
  EXPECT_TRUE(c.Contains(4));
  EXPECT_EQ(c.Len(), 3);
}

// Many keys through a small cache, checked against a simple model, so index
// deletions (with probe chains that wrap) are exercised.
TEST(Lru, MatchesAReferenceModelUnderChurn) {
  struct BadHash {  // few buckets: long, overlapping probe chains
    size_t operator()(int k) const { return static_cast<size_t>(k % 5); }
  };
  auto r = Lru<int, int, BadHash>::New(7);
  ASSERT_TRUE(r.ok());
  auto& c = **r;
  std::vector<std::pair<int, int>> model;  // most recent last
  uint32_t x = 1;
  for (int i = 0; i < 5000; i++) {
    x = x * 1103515245u + 12345u;
    int k = static_cast<int>((x >> 16) % 23);
    auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == k; });
    if ((x >> 8) & 1) {
      bool evicted = c.Add(k, i);
      bool expectEvict = false;
      if (it != model.end()) {
        model.erase(it);
      } else if (model.size() == 7) {
        model.erase(model.begin());
        expectEvict = true;
      }
      model.emplace_back(k, i);
      ASSERT_EQ(evicted, expectEvict) << i;
    } else {
      auto got = c.Get(k);
      if (it == model.end()) {
        ASSERT_EQ(got, std::nullopt) << i;
      } else {
        ASSERT_EQ(got, std::optional<int>(it->second)) << i;
        auto e = *it;
        model.erase(it);
        model.push_back(e);
      }
    }
    ASSERT_EQ(c.Len(), static_cast<int>(model.size()));
  }
  for (int k = 0; k < 23; k++) {
    bool in = std::any_of(model.begin(), model.end(), [&](auto& e) { return e.first == k; });
    EXPECT_EQ(c.Contains(k), in) << k;
  }
}

TEST(Lru, ConcurrentUse) {
  auto r = Lru<int, int>::New(16);
  ASSERT_TRUE(r.ok());
  auto& c = **r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; i++) {
        int k = (i * 7 + t) % 40;
        (void)c.Add(k, k * 2);
        auto v = c.Get(k ^ 1);
        if (v) {
          EXPECT_EQ(*v, (k ^ 1) * 2);
        }
        (void)c.Contains(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Len(), 16);
}

}  // namespace
}  // namespace nexmesh2::pkgs::xpool
