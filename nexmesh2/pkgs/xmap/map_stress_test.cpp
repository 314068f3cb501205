// Concurrency stress for Map and its reclamation. Meant to run under
// AddressSanitizer (a freed snapshot, entry or slot read by a lock-free reader
// is a use-after-free) and ThreadSanitizer (unordered accesses).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nexmesh2/pkgs/xmap/map.h"

namespace nexmesh2::pkgs::xmap {
namespace {

// A value that knows which key it was stored under and carries heap data, so
// a torn or freed value is noticed by the reader.
struct Value {
  int key = -1;
  uint64_t seq = 0;
  std::shared_ptr<std::string> text;
};

Value MakeValue(int key, uint64_t seq) {
  return Value{key, seq,
               std::make_shared<std::string>(std::to_string(key) + "/" + std::to_string(seq))};
}

bool Valid(int key, const Value& v) {
  return v.key == key && v.text && *v.text == std::to_string(key) + "/" + std::to_string(v.seq);
}

uint64_t Next(uint64_t& s) {  // xorshift: cheap per-thread randomness
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

TEST(MapStress, MixedOperationsFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 48;
  constexpr int kOps = 20000;
  Map<int, Value> m;
  std::atomic<int> bad{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint64_t rnd = 0x9E3779B97F4A7C15ull * (t + 1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kOps; i++) {
        int key = static_cast<int>(Next(rnd) % kKeys);
        uint64_t seq = (static_cast<uint64_t>(t) << 32) | static_cast<uint64_t>(i);
        int op = static_cast<int>(Next(rnd) % 100);
        if (op < 60) {
          auto [v, ok] = m.Load(key);
          if (ok && !Valid(key, v)) bad++;
        } else if (op < 70) {
          m.Store(key, MakeValue(key, seq));
        } else if (op < 76) {
          m.Delete(key);
        } else if (op < 80) {
          auto [v, ok] = m.LoadAndDelete(key);
          if (ok && !Valid(key, v)) bad++;
        } else if (op < 85) {
          auto [a, loaded] = m.LoadOrStore(key, MakeValue(key, seq));
          if (!Valid(key, std::any_cast<const Value&>(a))) bad++;
        } else if (op < 89) {
          auto [v, ok] = m.Swap(key, MakeValue(key, seq));
          if (ok && !Valid(key, v)) bad++;
        } else if (op < 93) {
          (void)m.CompareAndSwap(key, Value{}, MakeValue(key, seq));
        } else if (op < 96) {
          (void)m.CompareAndDelete(key, Value{});
        } else {
          int n = 0;
          m.Range([&](int k, const Value& v) {
            if (!Valid(k, v)) bad++;
            // Some walks also write, as the daemon's rebuild does.
            if ((++n & 7) == 0) m.Delete(k);
            return n < kKeys / 2 || (Next(rnd) & 1);
          });
        }
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);

  // Whatever is left must still be consistent.
  m.Range([&](int k, const Value& v) {
    EXPECT_TRUE(Valid(k, v)) << k;
    return true;
  });
  EXPECT_EQ(internal::Reclaimer::Global().Collect(), 0u);
}

// Readers hammer a settled table while a writer keeps adding and removing keys,
// so snapshots are promoted and retired while readers hold them.
TEST(MapStress, ReadersSurviveSnapshotTurnover) {
  constexpr int kReaders = 4;
  constexpr int kRounds = 3000;
  Map<int, Value> m;
  for (int k = 0; k < 16; k++) m.Store(k, MakeValue(k, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int64_t> hits{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      int64_t local = 0;
      int i = r;
      started++;
      // Every reader overlaps the writer and does some work even when it is
      // scheduled late.
      while (!stop.load(std::memory_order_relaxed) || i < 4096) {
        int key = i++ % 64;
        auto [v, ok] = m.Load(key);
        if (ok) {
          local++;
          if (!Valid(key, v)) bad++;
        }
      }
      hits += local;
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  for (int round = 0; round < kRounds; round++) {
    int key = 16 + round % 48;
    m.Store(key, MakeValue(key, round));
    m.Store(round % 16, MakeValue(round % 16, round));  // settled keys change in place
    if (round % 3 == 0) m.Delete(16 + (round * 7) % 48);
  }
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0);
  for (int k = 0; k < 16; k++) EXPECT_TRUE(m.Load(k).second);
}

// Threads that come and go reuse reclamation records; nodes retired by a
// thread that ended are still freed.
TEST(MapStress, ShortLivedThreads) {
  Map<int, Value> m;
  for (int wave = 0; wave < 20; wave++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, wave, t] {
        for (int i = 0; i < 50; i++) {
          int key = (wave + t + i) % 10;
          m.Store(key, MakeValue(key, i));
          auto [v, ok] = m.Load(key);
          if (ok) {
            EXPECT_TRUE(Valid(key, v));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(internal::Reclaimer::Global().Collect(), 0u);
}

}  // namespace
}  // namespace nexmesh2::pkgs::xmap
