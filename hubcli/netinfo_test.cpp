#include "hubcli/netinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "tools/devcontrol/server.h"

namespace hubcli {
namespace {

TEST(TUNName, OneMoreThanTheHighestTunNumber) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"lo", "eth0", "tun0", "tun3", "tunnel9"}, "tun4"},
      {{"lo", "eth0"}, "tun0"},
      {{"tun", "tun-2", "tunnel7", "xtun5"}, "tun0"},
      {{"tun+6"}, "tun7"},   // a sign is part of the number
      {{"tun007"}, "tun8"},  // leading zeros too
      {{"tun32767", "tun1"}, "tun32768"},
      {{"tun32768", "tun2"}, "tun3"},  // beyond 16 bits: not a number
      {{"tun1x"}, "tun0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NextTUNName(c.names), c.want) << ::testing::PrintToString(c.names);
}

TEST(MacProbe, TheHardwareAddressOfTheInterfaceHoldingTheLocalAddress) {
  std::vector<InterfaceInfo> ifaces = {
      {"lo", {}, {"127.0.0.1", "::1"}},
      {"eth0", {0x02, 0xAB, 0x00, 0x10, 0x20, 0x3c}, {"192.168.1.5", "fe80::1"}},
      {"wg0", {}, {"10.9.0.2"}},
      {"eth1", {0x02, 0, 0, 0, 0, 0x01}, {"192.168.1.5"}},  // later: never reached
  };
  struct Case {
    std::string local, want;
  } cases[] = {
      {"192.168.1.5", "02:ab:00:10:20:3c"},
      {"127.0.0.1", ""},  // no hardware address
      {"10.9.0.2", ""},
      {"10.0.0.9", ""},  // on no interface
      {"fe80::1", ""},   // only IPv4 local addresses are matched
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MacForLocalAddr(c.local, ifaces), c.want) << c.local;
}

TEST(MacProbe, LoopbackOrNoServerGiveEmptyText) {
  tools::devcontrol::Server s({});
  ASSERT_THAT(s.Start("127.0.0.1:0"), base::testing::IsOk());
  EXPECT_EQ(getMacForConn(s.Address()), "");
  std::string addr = s.Address();
  s.Shutdown();
  EXPECT_EQ(getMacForConn(addr), "");
  EXPECT_EQ(getMacForConn("no port"), "");
  // The host's own listing works and names the loopback interface.
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces);
  EXPECT_TRUE(std::any_of(ifaces->begin(), ifaces->end(), [](const InterfaceInfo& i) {
    return i.name == "lo" && i.hardwareAddr.empty();
  }));
}

}  // namespace
}  // namespace hubcli
