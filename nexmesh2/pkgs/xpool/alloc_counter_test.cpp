// Steady-state allocation checks. This program replaces the global operator
// new with one that counts allocations per thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "nexmesh2/pkgs/xpool/buffer_pool.h"
#include "nexmesh2/pkgs/xpool/lru.h"
#include "nexmesh2/pkgs/xpool/pool.h"

namespace {
thread_local uint64_t threadAllocs = 0;

void* CountedAlloc(size_t n) {
  threadAllocs++;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  threadAllocs++;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  threadAllocs++;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace nexmesh2::pkgs::xpool {
namespace {

struct Payload {
  uint32_t dst = 0;
  Buffer data;
};

// The packet path's cycle: a record and a buffer out, a copy in, both back;
// some packets cross to another thread before they are returned.
TEST(SteadyState, PacketPathAllocatesNothing) {
  BufferPool buffers;
  Pool<std::unique_ptr<Payload>> payloads([] { return std::make_unique<Payload>(); });
  auto lru = Lru<uint32_t, bool>::New(128);
  ASSERT_TRUE(lru.ok());
  uint8_t packet[1500] = {};
  const size_t sizes[] = {20, 60, 576, 1280, 1420, 1500};

  auto cycle = [&](int i) {
    auto p = payloads.Get();
    size_t n = sizes[i % 6];
    p->data = buffers.Get(n + (i & 1) * 16);
    std::memcpy(p->data.data(), packet, n);
    p->dst = 0x0a000000u + static_cast<uint32_t>(i % 300);
    if (!(*lru)->Get(p->dst)) (void)(*lru)->Add(p->dst, false);
    buffers.Put(std::move(p->data));
    payloads.Put(std::move(p));
  };
  for (int i = 0; i < 1000; i++) cycle(i);  // warm up

  uint64_t before = threadAllocs;
  for (int i = 0; i < 100000; i++) cycle(i);
  EXPECT_EQ(threadAllocs - before, 0u);

  // A hand-off: this thread takes, another returns.
  std::vector<std::unique_ptr<Payload>> batch;
  batch.reserve(64);
  uint64_t otherAllocs = 0;
  for (int round = 0; round < 50; round++) {
    uint64_t mine = threadAllocs;
    for (int i = 0; i < 64; i++) {
      auto p = payloads.Get();
      p->data = buffers.Get(1420);
      batch.push_back(std::move(p));
    }
    if (round > 0) {
      EXPECT_EQ(threadAllocs - mine, 0u) << round;
    }
    // A new thread each round: the first one takes a cache slot, every later
    // one reuses the slot its exited predecessor left.
    std::thread([&, round] {
      uint64_t start = threadAllocs;
      for (auto& p : batch) {
        buffers.Put(std::move(p->data));
        payloads.Put(std::move(p));
      }
      if (round > 0) otherAllocs += threadAllocs - start;
    }).join();
    batch.clear();
  }
  EXPECT_EQ(otherAllocs, 0u);
}

TEST(SteadyState, IdleBuffersPerClassAreBounded) {
  BufferPoolOptions opts;
  opts.maxIdlePerClass = 1000;
  opts.maxIdleBytesPerClass = 64 * 4096;  // 64 buffers of the 4 KiB class
  BufferPool pool(opts);
  std::vector<Buffer> out;
  for (int i = 0; i < 200; i++) out.push_back(pool.Get(4000));
  for (auto& b : out) pool.Put(std::move(b));
  out.clear();
  uint64_t before = threadAllocs;
  for (int i = 0; i < 200; i++) out.push_back(pool.Get(4000));
  uint64_t fresh = threadAllocs - before;
  // 64 kept in the shared store, and at most this thread's two magazines of
  // 64/16 buffers each.
  EXPECT_LE(fresh, 200u - 64u);
  EXPECT_GE(fresh, 200u - 64u - 8u);
}

}  // namespace
}  // namespace nexmesh2::pkgs::xpool
