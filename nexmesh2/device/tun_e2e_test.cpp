// Real TUN devices in a network namespace of the test's own; needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/testing.h"
#include "nexmesh2/device/device.h"
#include "nexmesh2/device/netns_testing.h"
#include "nexmesh2/device/reflector_testing.h"

namespace nexmesh2::device {
namespace {

using base::testing::ErrorIs;
using base::testing::HasMessage;
using base::testing::IsOk;
using protocol::Addr;
using protocol::Prefix;
using testing::RunCommand;
using testing::ScopedNetns;

Prefix P(const char* text) { return *Prefix::Parse(text); }
Addr A(const char* text) { return *Addr::Parse(text); }

nlohmann::json IpJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  std::string out = RunCommand(args);
  auto j = nlohmann::json::parse(out.empty() ? "[]" : out, nullptr, false);
  return j.is_discarded() ? nlohmann::json::array() : j;
}

bool KernelLinkUp(const std::string& name) {
  auto j = IpJson({"link", "show", "dev", name});
  if (j.empty()) return false;
  for (const auto& f : j[0]["flags"]) {
    if (f == "UP") return true;
  }
  return false;
}

bool LinkExists(const std::string& name) { return !IpJson({"link", "show", "dev", name}).empty(); }

// Waits (bounded) for the next event of the device.
std::optional<Event> NextEvent(Device& dev) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto r = dev.Events().Take(ctx);
  cancel();
  if (!r.ok()) return std::nullopt;
  return *r;
}

class TUNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::WhyNoTUN(); !why.empty()) GTEST_SKIP() << why;
    ns_ = ScopedNetns::Enter();
    ASSERT_NE(ns_, nullptr) << "unshare(CLONE_NEWNET): " << strerror(errno);
    RunCommand({"ip", "link", "set", "lo", "up"});
  }
  void TearDown() override { ns_.reset(); }

  std::unique_ptr<ScopedNetns> ns_;
};

TEST_F(TUNTest, LifecycleMirroredInTheKernel) {
  auto made = CreateTUN("vz0", 1420);
  ASSERT_THAT(made, IsOk());
  Device& dev = **made;
  EXPECT_EQ(*dev.Name(), "vz0");
  EXPECT_EQ(*dev.MTU(), 1420);
  EXPECT_EQ(dev.BatchSize(), kIdealBatchSize);
  EXPECT_GE(dev.File(), 0);
  EXPECT_FALSE(dev.State());
  EXPECT_FALSE(KernelLinkUp("vz0"));

  ASSERT_THAT(dev.AddAddress(P("10.77.2.3/20")), IsOk());
  base::Error dup = dev.AddAddress(P("10.77.2.3/20"));
  EXPECT_THAT(dup, HasMessage("file exists"));
  EXPECT_TRUE(IsErrno(dup, EEXIST));
  EXPECT_EQ(dev.Addresses(), std::vector<Prefix>{P("10.77.2.3/20")});
  auto addrs = IpJson({"-4", "addr", "show", "dev", "vz0"});
  ASSERT_EQ(addrs.size(), 1u);
  ASSERT_EQ(addrs[0]["addr_info"].size(), 1u);
  const auto& ai = addrs[0]["addr_info"][0];
  EXPECT_EQ(ai["local"], "10.77.2.3");
  EXPECT_EQ(ai["prefixlen"], 20);
  EXPECT_EQ(ai["scope"], "global");
  // The true broadcast of a /20, not whole bytes filled.
  EXPECT_EQ(ai["broadcast"], "10.77.15.255");

  ASSERT_THAT(dev.Up(), IsOk());
  EXPECT_TRUE(dev.State());
  EXPECT_TRUE(KernelLinkUp("vz0"));
  EXPECT_EQ(NextEvent(dev), Event::Up);

  RunCommand({"ip", "link", "set", "dev", "vz0", "mtu", "1300"});
  EXPECT_EQ(NextEvent(dev), Event::MTUUpdate);
  EXPECT_EQ(*dev.MTU(), 1300);

  ASSERT_THAT(dev.Down(), IsOk());
  EXPECT_FALSE(dev.State());
  EXPECT_FALSE(KernelLinkUp("vz0"));
  EXPECT_EQ(NextEvent(dev), Event::Down);

  // Writes need room for the virtio-net header in front of the packet.
  std::vector<uint8_t> buf(9 + 40, 0);
  std::span<uint8_t> one[] = {buf};
  EXPECT_THAT(dev.Write(one, 9).err, ErrorIs(ErrInvalidOffset));
  EXPECT_EQ(ErrInvalidOffset.Message(), "invalid offset");

  ASSERT_THAT(dev.Close(), IsOk());
  EXPECT_THAT(dev.Close(), IsOk());
  EXPECT_FALSE(LinkExists("vz0"));
  EXPECT_FALSE(NextEvent(dev).has_value());
  int sizes[1];
  EXPECT_THAT(dev.Read(one, sizes, 16).err, ErrorIs(ErrDeviceClosed));
  // Gone with its address: the same name and prefix can be made again.
  auto again = CreateTUN("vz0", 1420);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT((*again)->AddAddress(P("10.77.2.3/20")), IsOk());
}

TEST_F(TUNTest, NamesUpToFifteenBytes) {
  auto ok = CreateTUN("vz-fifteen-byte", 1420);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*(*ok)->Name(), "vz-fifteen-byte");
  auto bad = CreateTUN("vz-sixteen-bytes", 1420);
  EXPECT_THAT(bad.error(), HasMessage("invalid argument"));
}

TEST_F(TUNTest, RoutesWithAndWithoutMetric) {
  auto made = CreateTUN("vz0", 1420);
  ASSERT_THAT(made, IsOk());
  Device& dev = **made;
  ASSERT_THAT(dev.AddAddress(P("10.77.0.1/24")), IsOk());
  ASSERT_THAT(dev.Up(), IsOk());

  ASSERT_THAT(dev.AddRoute(P("10.88.0.0/16"), 0), IsOk());
  ASSERT_THAT(dev.AddRoute(P("10.99.0.5/32"), 500), IsOk());
  // Adding a route again is no error and leaves it once.
  EXPECT_THAT(dev.AddRoute(P("10.99.0.5/32"), 500), IsOk());
  auto routes = IpJson({"-d", "route", "show", "table", "main", "dev", "vz0", "proto", "boot"});
  std::map<std::string, nlohmann::json> byDst;
  for (const auto& r : routes) byDst[r["dst"]] = r;
  ASSERT_EQ(routes.size(), 2u) << routes.dump();
  ASSERT_EQ(byDst.size(), 2u) << routes.dump();
  EXPECT_FALSE(byDst["10.88.0.0/16"].contains("metric")) << "metric 0 sends no priority";
  EXPECT_EQ(byDst["10.99.0.5"]["metric"], 500);
  for (auto& [dst, r] : byDst) {
    EXPECT_EQ(r["type"], "unicast") << dst;
    EXPECT_EQ(r["scope"], "global") << dst;
    EXPECT_FALSE(r.contains("gateway")) << dst;
    EXPECT_FALSE(r.contains("prefsrc")) << dst;
  }

  // A destination another link already routes at the same priority (a LAN
  // subnet a member also routes) is not taken over: the add fails as the
  // kernel says and the other link keeps its route.
  ASSERT_EQ(system("ip link add vzlan0 type veth peer name vzlan1 && ip link set vzlan0 up && "
                   "ip route add 10.66.0.0/24 dev vzlan0 proto static"), 0);
  EXPECT_THAT(dev.AddRoute(P("10.66.0.0/24"), 0), HasMessage("file exists"));
  auto lan = IpJson({"route", "show", "table", "main", "10.66.0.0/24"});
  ASSERT_EQ(lan.size(), 1u) << lan.dump();
  EXPECT_EQ(lan[0]["dev"], "vzlan0");
  // IPv6 without a metric (the kernel gives it 1024) can be re-added too.
  ASSERT_THAT(dev.AddRoute(P("fd98::/64"), 0), IsOk());
  EXPECT_THAT(dev.AddRoute(P("fd98::/64"), 0), IsOk());
  EXPECT_THAT(dev.DelRoute(P("fd98::/64")), IsOk());

  // Deleted whatever metric they were added with.
  EXPECT_THAT(dev.DelRoute(P("10.99.0.5/32")), IsOk());
  EXPECT_THAT(dev.DelRoute(P("10.88.0.0/16")), IsOk());
  EXPECT_TRUE(IpJson({"route", "show", "table", "main", "dev", "vz0", "proto", "boot"}).empty());
  base::Error gone = dev.DelRoute(P("10.88.0.0/16"));
  EXPECT_THAT(gone, HasMessage("no such process"));
  EXPECT_TRUE(IsErrno(gone, ESRCH));

  // IPv6 routes go the same way.
  ASSERT_THAT(dev.AddRoute(P("fd99::/64"), 300), IsOk());
  auto v6 = IpJson({"-6", "route", "show", "table", "main", "dev", "vz0", "proto", "boot"});
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0]["metric"], 300);
  EXPECT_THAT(dev.DelRoute(P("fd99::/64")), IsOk());
  // An invalid prefix fails before anything is sent.
  EXPECT_THAT(dev.AddAddress(Prefix()), HasMessage("invalid CIDR address: invalid Prefix"));
  EXPECT_EQ(dev.Addresses().size(), 1u);
}

TEST_F(TUNTest, MissingCloneDevice) {
  // A child with its own mount namespace hides /dev/net/tun under an empty
  // tmpfs and reports the text it got.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    std::string msg = "setup failed";
    if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/dev/net", "tmpfs", 0, "") == 0) {
      auto r = LinuxTUN::Create("vz0", 1420);
      msg = r.ok() ? "created" : r.error().Message();
    }
    (void)!write(p[1], msg.data(), msg.size());
    _exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "CreateTUN(\"vz0\") failed; /dev/net/tun does not exist");
}

TEST_F(TUNTest, WriteTriesEveryPacketOfABatch) {
  auto made = CreateTUN("vz0", 1420);
  ASSERT_THAT(made, IsOk());
  Device& dev = **made;
  ASSERT_THAT(dev.AddAddress(P("10.77.0.1/24")), IsOk());
  ASSERT_THAT(dev.Up(), IsOk());
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(15002);
  inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  // A UDP datagram from 10.77.0.9 to the socket, with full checksums.
  const char msg[] = "through the tun";
  std::vector<uint8_t> udp(16 + 28 + sizeof(msg));
  uint8_t* ip = udp.data() + 16;
  ip[0] = 0x45;
  ip[2] = 0;
  ip[3] = static_cast<uint8_t>(28 + sizeof(msg));
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t src[4] = {10, 77, 0, 9}, dst[4] = {10, 77, 0, 1};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  ip[20] = 0x30, ip[21] = 0x39;  // source port 12345
  ip[22] = 15002 >> 8, ip[23] = 15002 & 0xff;
  ip[25] = static_cast<uint8_t>(8 + sizeof(msg));
  std::memcpy(ip + 28, msg, sizeof(msg));
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, 20})));
  ip[10] = static_cast<uint8_t>(c >> 8), ip[11] = static_cast<uint8_t>(c);
  uint64_t sum = PseudoHeaderSum(17, {ip + 12, 4}, {ip + 16, 4}, static_cast<uint32_t>(8 + sizeof(msg)));
  c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip + 20, 8 + sizeof(msg)}, sum)));
  ip[26] = static_cast<uint8_t>(c >> 8), ip[27] = static_cast<uint8_t>(c);

  // The kernel refuses a packet that is neither IPv4 nor IPv6.
  std::vector<uint8_t> junk(16 + 40, 0);
  std::span<uint8_t> batch[] = {junk, udp};
  IOResult w = dev.Write(batch, 16);
  EXPECT_EQ(w.count, 1);
  EXPECT_THAT(w.err, HasMessage("invalid argument"));
  char got[64] = {};
  timeval tv{5, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(recv(u, got, sizeof(got), 0), static_cast<ssize_t>(sizeof(msg)));
  EXPECT_STREQ(got, msg);
  close(u);
}

// The daemon's device coalesces what it writes. A member may forward a
// segment that was damaged before it reached the member (a valid link CRC,
// a wrong TCP checksum); inside a super-packet the kernel would take it as
// checked, so such a segment must never join one: it goes alone, the kernel
// drops it and TCP sends it again.
TEST_F(TUNTest, ASegmentWithAWrongTCPChecksumIsNeverDeliveredAsData) {
  constexpr int kMTU = 1420;
  auto made = CreateTUN("vz0", kMTU);
  ASSERT_THAT(made, IsOk());
  Device& dev = **made;
  ASSERT_EQ(dev.BatchSize(), kIdealBatchSize) << "the offload path";
  ASSERT_THAT(dev.AddAddress(P("10.77.0.1/24")), IsOk());
  ASSERT_THAT(dev.Up(), IsOk());
  std::vector<uint8_t> data(4 << 20);
  std::mt19937 rng(2);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> got;
  testing::Reflector r(dev, A("10.77.0.1"), A("10.77.0.2"), A("10.77.0.3"), kMTU);
  r.CorruptEvery(50);
  const bool ok = testing::Transfer(A("10.77.0.1"), A("10.77.0.2"), data, &got);
  ASSERT_THAT(dev.Close(), IsOk());
  EXPECT_TRUE(ok);
  EXPECT_GT(r.stats.corrupted.load(), 10u);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "a damaged segment reached the application";
}

struct TrafficCase {
  const char* name;
  bool vnetHdr;
  bool v6;
  size_t bufSize;  // the daemon reads into 65535-byte buffers
};

class TUNTrafficTest : public TUNTest, public ::testing::WithParamInterface<TrafficCase> {};

// Packets the kernel took in from the device's file (one per write).
uint64_t RxPackets(const std::string& dev) {
  auto j = IpJson({"-s", "link", "show", "dev", dev});
  if (j.empty()) return 0;
  return j[0]["stats64"]["rx"]["packets"].get<uint64_t>();
}

TEST_P(TUNTrafficTest, RealTCPTrafficCrossesIntact) {
  const TrafficCase& c = GetParam();
  if (c.v6) {
    // No duplicate address detection: the address is usable at once.
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0";
  }
  constexpr int kMTU = 1420;
  auto made = CreateNativeTUN("vz0", kMTU, TUNOptions{.vnetHdr = c.vnetHdr});
  ASSERT_THAT(made, IsOk());
  NativeTUN& dev = **made;
  ASSERT_EQ(dev.BatchSize(), c.vnetHdr ? kIdealBatchSize : 1);
  const Addr local = A(c.v6 ? "fd77::1" : "10.77.0.1");
  const Addr a = A(c.v6 ? "fd77::2" : "10.77.0.2");
  const Addr b = A(c.v6 ? "fd77::3" : "10.77.0.3");
  ASSERT_THAT(dev.AddAddress(P(c.v6 ? "fd77::1/64" : "10.77.0.1/24")), IsOk());
  ASSERT_THAT(dev.Up(), IsOk());

  std::vector<uint8_t> data(8 << 20);
  std::mt19937 rng(1);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> got;
  const uint64_t rxBefore = RxPackets("vz0");
  testing::Reflector r(dev, local, a, b, kMTU, 16, c.bufSize);
  const bool ok = testing::Transfer(local, a, data, &got);
  const uint64_t rx = RxPackets("vz0") - rxBefore;
  ASSERT_THAT(dev.Close(), IsOk());
  const testing::ReflectorStats& st = r.stats;
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes changed on the way";
  EXPECT_EQ(st.badChecksums.load(), 0u);
  EXPECT_EQ(st.oversize.load(), 0u) << "every packet read is at most the MTU";
  EXPECT_EQ(st.readErrors.load(), 0u);
  EXPECT_EQ(st.writeErrors.load(), 0u);
  EXPECT_GT(st.packetsRead.load(), data.size() / kMTU);
  if (c.vnetHdr) {
    EXPECT_GT(st.multiPacketReads.load(), 0u) << "the kernel handed over super-packets";
    EXPECT_LT(rx * 2, st.packetsWritten.load()) << "coalesced writes: " << rx << " kernel packets for "
                                                << st.packetsWritten.load() << " segments";
  } else {
    EXPECT_EQ(st.multiPacketReads.load(), 0u);
    EXPECT_GE(rx, st.packetsWritten.load());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TUNTrafficTest,
                         ::testing::Values(TrafficCase{"offload_ipv4", true, false, 65535},
                                           TrafficCase{"offload_ipv6", true, true, 65535},
                                           TrafficCase{"offload_ipv4_roomy_buffers", true, false, 70000},
                                           // super-packets overflow the first buffer
                                           TrafficCase{"offload_ipv4_small_buffers", true, false, 9000},
                                           TrafficCase{"single_ipv4", false, false, 65535}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nexmesh2::device
