/*
 * Tests header parsing, release to the pool, the broadcast helpers and the netip types, mostly as
 * tables of inputs and expected results. A replacement global operator new counts allocations made
 * by any thread that turns counting on. That lets the multithreaded test check that, once the pool
 * is warm, ParseIP and ReleaseIP no longer allocate.
 */
#include "nexmesh2/protocol/ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "base/testing.h"

// Counts allocations made by the thread under test.
namespace {
// Thread-local, so allocations made by gtest, thread start-up or other threads are never counted,
// only those of a thread while it has switched counting on.
thread_local bool gCounting = false;
thread_local size_t gAllocs = 0;
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global operator new for the whole test binary. It takes size 0 up to 1 because
// malloc(0) may return null, and new must return a distinct non-null pointer.
void* operator new(size_t n) {
  if (gCounting) ++gAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes must free with std::free, since every allocation now comes from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace nexmesh2::protocol {
namespace {

using base::testing::ErrorIs;

// Dereferences the Result unchecked, so these helpers are only given literals that are known to
// parse.
Addr A(const char* s) { return *Addr::Parse(s); }
Prefix P(const char* s) { return *Prefix::Parse(s); }

std::vector<uint8_t> Packet(uint8_t first, size_t len) {
  std::vector<uint8_t> b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i);
  if (len) b[0] = first;
  return b;
}

// 0x60 with 20 bytes fails because IPv6 needs 40 bytes, and 0x4f with 20 bytes passes because the
// header-length nibble is never read. Versions 5, 0 and 15 fail whatever the length.
TEST(ParseIP, LengthAndVersion) {
  struct Case {
    uint8_t first;
    size_t len;
    bool ok;
  } cases[] = {
      {0x45, 19, false}, {0x45, 20, true},  {0x4f, 20, true},  // header length not read
      {0x45, 0, false},  {0x60, 20, false}, {0x60, 39, false}, {0x60, 40, true},
      {0x6f, 1500, true}, {0x50, 40, false}, {0x00, 40, false}, {0xf0, 100, false},
  };
  for (const Case& c : cases) {
    auto b = Packet(c.first, c.len);
    auto r = ParseIP(b);
    ASSERT_EQ(r.ok(), c.ok) << std::hex << int(c.first) << " len " << std::dec << c.len;
    if (!c.ok) {
      EXPECT_THAT(r.error(), ErrorIs(ErrInvalidIPPacket));
      continue;
    }
    IP* ip = *r;
    EXPECT_EQ(ip->Version(), c.first >> 4);
    if (ip->Version() == 4) {
      EXPECT_EQ(ip->Src(), Addr::V4(12, 13, 14, 15));
      EXPECT_EQ(ip->Dst(), Addr::V4(16, 17, 18, 19));
    } else {
      EXPECT_EQ(ip->Src(), Addr::From16(b.data() + 8));
      EXPECT_EQ(ip->Dst(), Addr::From16(b.data() + 24));
      EXPECT_EQ(ip->Dst().BitLen(), 128);
    }
    // Each record goes back at once, so the loop holds at most one record at a time.
    ReleaseIP(ip);
  }
  EXPECT_EQ(ErrInvalidIPPacket.Message(), "invalid IP packet");
}

// Only the version nibble and the address offsets matter. A header length of 6 words and a 0xffff
// total length on a 24-byte buffer still parse.
TEST(ParseIP, AddressesOnlyWhateverTheRestSays) {
  // Options (IHL 6) and a total length that disagrees with the buffer.
  std::vector<uint8_t> b = {0x46, 0, 0xff, 0xff, 0, 0, 0, 0, 64, 6, 0xde, 0xad,
                            10,   0, 0,    1,    10, 0, 0, 2, 1, 2, 3, 4};
  auto r = ParseIP(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Src(), A("10.0.0.1"));
  EXPECT_EQ((*r)->Dst(), A("10.0.0.2"));
  ReleaseIP(*r);
  // An IPv4-mapped source stays a 16-byte address.
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[18] = v6[19] = 0xff;
  v6[20] = 1, v6[21] = 2, v6[22] = 3, v6[23] = 4;
  auto m = ParseIP(v6);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE((*m)->Src().Is4In6());
  EXPECT_NE((*m)->Src(), A("1.2.3.4"));
  ReleaseIP(*m);
}

TEST(ParseIP, NoAllocationInSteadyStateFromManyThreads) {
  auto b = Packet(0x45, 60);
  auto v6 = Packet(0x60, 80);
  // 10 bytes is under the 20-byte minimum, so this is rejected before any record is taken; the
  // loop checks that a rejection allocates nothing.
  auto bad = Packet(0x45, 10);
  std::atomic<size_t> allocs{0};
  std::vector<std::thread> ts;
  constexpr int kThreads = 4;
  std::barrier sync(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      // Warm up: every thread holds two records at once, so the pool ends
      // up with more idle records than can ever be out below.
      IP* x = *ParseIP(b);
      IP* y = *ParseIP(v6);
      // Every thread holds two records before any thread releases one, so 8 records are out at
      // once and end up idle in the pool. The second barrier keeps counting from starting until
      // all of them are back.
      sync.arrive_and_wait();
      ReleaseIP(x);
      ReleaseIP(y);
      sync.arrive_and_wait();
      // In the loop each thread holds at most one record, 4 in all, which is fewer than the 8 idle
      // ones.
      gCounting = true;
      for (int i = 0; i < 20000; ++i) {
        auto r = ParseIP(i % 2 ? b : v6);
        auto e = ParseIP(bad);
        if (!r.ok() || e.ok()) std::abort();
        ReleaseIP(*r);
      }
      gCounting = false;
      // gAllocs is per thread, so each thread adds its count to the shared atomic before the join.
      allocs += gAllocs;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allocs.load(), 0u);
}

// For /20 the third byte 2 (0000 0010) gets its low 4 bits set, giving 15. /0 sets every bit, and
// /1 keeps only the top bit of 10 (clear), giving 127.255.255.255.
TEST(Broadcast, TrueBroadcastOfEveryPrefixLength) {
  struct Case {
    const char* prefix;
    const char* want;
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.255"}, {"10.1.2.3/16", "10.1.255.255"}, {"10.1.2.3/20", "10.1.15.255"},
      {"10.1.2.3/23", "10.1.3.255"}, {"10.1.2.3/31", "10.1.2.3"},     {"10.1.2.3/32", "10.1.2.3"},
      {"10.1.2.3/0", "255.255.255.255"}, {"10.1.2.3/1", "127.255.255.255"}, {"172.16.5.4/12", "172.31.255.255"},
      {"fd00:1:2::5/52", "fd00:1:2:fff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(calculateBroadcastAddress(P(c.prefix)), A(c.want)) << c.prefix;
  // The default Prefix is invalid, so the result is the zero address.
  EXPECT_FALSE(calculateBroadcastAddress(Prefix()).IsValid());
}

// The limited broadcast matches for every prefix, even an IPv6 or unset one. IPv4-mapped forms
// never match, because equality includes the family.
TEST(Broadcast, IsBroadcastAddress) {
  struct Case {
    const char* prefix;  // nullptr: the unset prefix
    Addr addr;
    bool want;
  } cases[] = {
      {"10.0.0.1/24", A("10.0.0.255"), true},
      {"10.0.0.1/24", A("255.255.255.255"), true},
      {"10.0.0.1/24", A("10.0.0.254"), false},
      {"10.0.0.1/24", A("10.0.0.0"), false},
      {"10.0.0.1/20", A("10.0.15.255"), true},
      {"10.0.0.1/20", A("10.0.255.255"), false},
      {"10.0.0.1/32", A("10.0.0.1"), true},
      {"10.0.0.1/24", A("::ffff:10.0.0.255"), false},
      {"10.0.0.1/24", A("::ffff:255.255.255.255"), false},
      {"fd00::1/64", A("fd00::ffff:ffff:ffff:ffff"), true},
      {"fd00::1/64", A("255.255.255.255"), true},
      {nullptr, A("255.255.255.255"), true},
      {nullptr, A("10.0.0.255"), false},
      {nullptr, Addr(), false},
  };
  for (const Case& c : cases) {
    Prefix p = c.prefix ? P(c.prefix) : Prefix();
    EXPECT_EQ(IsBroadcastAddress(p, c.addr), c.want) << (c.prefix ? c.prefix : "unset") << " " << c.addr.String();
  }
}

TEST(Netip, ParseAndPrint) {
  EXPECT_EQ(P("10.0.0.1/24").String(), "10.0.0.1/24");
  EXPECT_EQ(P("10.0.0.1/24").Masked().String(), "10.0.0.0/24");
  EXPECT_EQ(P("fd00::1/64").String(), "fd00::1/64");
  EXPECT_TRUE(P("10.0.0.0/8").Contains(A("10.200.1.1")));
  EXPECT_FALSE(P("10.0.0.0/8").Contains(A("11.0.0.1")));
  EXPECT_FALSE(P("10.0.0.0/8").Contains(A("::ffff:10.0.0.1")));
  EXPECT_TRUE(P("10.1.16.0/20").Contains(A("10.1.31.255")));
  EXPECT_FALSE(P("10.1.16.0/20").Contains(A("10.1.32.0")));
  // Rejected for, in order: no slash, 33 or 129 bits past the family's length, a three-part IPv4
  // address, a non-address, empty bits, a negative length, and a leading zero.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "fd00::/129", "10.0.0/8", "x/8", "10.0.0.1/", "10.0.0.1/-1",
                          "10.0.0.1/08"}) {
    EXPECT_FALSE(Prefix::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_EQ(Addr().String(), "invalid IP");
}

}  // namespace
}  // namespace nexmesh2::protocol
