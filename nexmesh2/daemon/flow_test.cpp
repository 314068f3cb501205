#include <gtest/gtest.h>

#include <set>

#include "nexmesh2/daemon/daemon_testing.h"

namespace nexmesh2::daemon {
namespace {

using testing::IPv4;
using testing::IPv6;

// A TCP or UDP packet between the two addresses and ports.
std::vector<uint8_t> Ported(bool v6, uint8_t proto, uint16_t sport, uint16_t dport,
                            size_t n = 200) {
  auto p = v6 ? IPv6("fd00::1", "fd00::2", n) : IPv4("10.0.0.1", "10.0.0.2", n, proto);
  if (v6) p[6] = proto;
  const size_t l4 = v6 ? 40 : 20;
  p[l4] = sport >> 8;
  p[l4 + 1] = sport & 0xff;
  p[l4 + 2] = dport >> 8;
  p[l4 + 3] = dport & 0xff;
  return p;
}

TEST(FlowHashTest, PacketsOfOneFlowHashAlike) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto a = Ported(v6, 6, 40000, 5201, 1400);
    auto b = Ported(v6, 6, 40000, 5201, 60);  // another size, other payload bytes
    b.back() ^= 0xff;
    EXPECT_EQ(FlowHash(a), FlowHash(b));
    // Either port, the protocol or an address makes another flow.
    EXPECT_NE(FlowHash(a), FlowHash(Ported(v6, 6, 40001, 5201)));
    EXPECT_NE(FlowHash(a), FlowHash(Ported(v6, 6, 40000, 5202)));
    EXPECT_NE(FlowHash(a), FlowHash(Ported(v6, 17, 40000, 5201)));
    auto other = a;
    other[v6 ? 39 : 19] ^= 1;
    EXPECT_NE(FlowHash(a), FlowHash(other));
  }
}

TEST(FlowHashTest, FragmentsOfOneDatagramHashAlike) {
  auto first = Ported(false, 17, 1000, 2000, 1400);
  first[6] = 0x20;  // more fragments, offset 0: carries the ports
  auto later = IPv4("10.0.0.1", "10.0.0.2", 600, 17);
  later[6] = 0x00;
  later[7] = 0xaf;  // an offset, no ports in it
  EXPECT_EQ(FlowHash(first), FlowHash(later));
}

TEST(FlowHashTest, FlowsSpreadOverTheStreams) {
  constexpr size_t kStreams = kTargetStreamNum + 1;
  std::set<size_t> used;
  for (uint16_t port = 40000; port < 40064; ++port)
    used.insert(FlowHash(Ported(false, 6, port, 5201)) % kStreams);
  EXPECT_EQ(used.size(), kStreams);
}

TEST(FlowHashTest, ShortAndOddPacketsDoNotReadPastTheirEnd) {
  for (uint8_t version : {0x45, 0x60}) {
    for (size_t n : {0, 1, 19, 20, 39, 40, 43}) {
      std::vector<uint8_t> p(n, version);
      (void)FlowHash(p);  // ASan reports an overread
    }
  }
  auto shortHeader = IPv4("10.0.0.1", "10.0.0.2", 22, 6);  // TCP, but no room for ports
  (void)FlowHash(shortHeader);
  auto bigIhl = IPv4("10.0.0.1", "10.0.0.2", 24, 6);
  bigIhl[0] = 0x4f;  // a 60-byte header in a 24-byte packet
  (void)FlowHash(bigIhl);
}

}  // namespace
}  // namespace nexmesh2::daemon
