/*
 * Checks IsRelay on addresses with the circuit component at the end, in the middle, and absent,
 * plus an empty multiaddress.
 */
#include "nexmesh2/pkgs/util/util.h"

#include <gtest/gtest.h>

namespace nexmesh2::pkgs::util {
namespace {

TEST(IsRelayTest, CircuitComponentAnywhere) {
  const std::string relay = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  struct Case {
    std::string addr;
    bool relayed;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + relay + "/p2p-circuit", true},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + relay, false},
      {"/ip4/10.0.0.1/tcp/4001", false},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + relay, true},
  };
  for (const auto& c : cases) {
    auto ma = libp2p::core::Multiaddr::FromString(c.addr);
    ASSERT_TRUE(ma.ok()) << c.addr << ": " << ma.error().Message();
    EXPECT_EQ(IsRelay(*ma), c.relayed) << c.addr;
  }
  // A default multiaddress has no components, so the loop finds nothing and the result is false.
  EXPECT_FALSE(IsRelay(libp2p::core::Multiaddr()));
}

}  // namespace
}  // namespace nexmesh2::pkgs::util
