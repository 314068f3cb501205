/*
 * Checks HostOf and IsOwnHost together on header values, against fixed addresses and the host name
 * "node-1", and checks that InterfaceAddresses lists the IPv4 loopback of the machine running the
 * tests.
 */
#include "internal/controller/http/middleware/site.h"

#include <gtest/gtest.h>

namespace internal::controller::http::middleware {
namespace {

TEST(HostCheck, OwnNamesAndAddresses) {
  const std::vector<std::string> addrs = {"192.0.2.5", "fd00::7", "100.64.0.3"};
  struct Case {
    const char* header;
    bool own;
  } cases[] = {
      {"192.0.2.5:9091", true},     {"[fd00:0::7]:9091", true}, {"[::ffff:192.0.2.5]", true},
      {"100.64.0.3", true},         {"Node-1:9091", true},      {"node-1.local", true},
      {"192.0.2.6:9091", false},    {"evil.example", false},    {"node-1.evil.example", false},
      {"fd00::7", false},  // an IPv6 literal must be bracketed
      {"[fd00::7", false},          {"", false},
  };
  // Each value goes through HostOf first, as HostCheck does, so case, port, brackets and canonical
  // forms are all exercised.
  for (const auto& c : cases)
    EXPECT_EQ(IsOwnHost(HostOf(c.header), addrs, "node-1"), c.own) << c.header;
}

TEST(HostCheck, InterfaceAddressesIncludeLoopback) {
  auto addrs = InterfaceAddresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}

}  // namespace
}  // namespace internal::controller::http::middleware
