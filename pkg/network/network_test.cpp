/*
 * Tests the /proc/net/dev parser on fixed text placed after the real file's two header lines. It
 * then tests Get on the real file and on a missing path, and GetSpeed against a temporary file
 * that a second thread rewrites during the interval. The path override is process-wide state, so
 * each test that changes it sets it back to /proc/net/dev.
 */
#include "pkg/network/network.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace pkg::network {
namespace {

// The two header lines of the real file; neither contains a colon, so the parser skips both.
constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls "
    "carrier compressed\n";

TEST(CollectNetworkStats, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Stats> want;
    const char* err;  // nullptr: no error
  };
  // The cases cover the lo skip and the largest uint64 value. They also cover a 15-field line, a
  // name joined to its first number, parse errors wrapped with the interface name, and a last line
  // without a line feed.
  const Case cases[] = {
      {"two interfaces in order, lo skipped",
       "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
       "  eth0: 1234 10 0 0 0 0 0 0 5678 20 0 0 0 0 0 0\n"
       "  tun3: 18446744073709551615 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n",
       {{"eth0", 1234, 5678}, {"tun3", 18446744073709551615ull, 7}},
       nullptr},
      {"a line with 15 fields is skipped",
       "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n  eth1: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n",
       {{"eth1", 1, 2}},
       nullptr},
      {"no space after the colon",
       "eth0:1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n",
       {{"eth0", 1, 2}},
       nullptr},
      {"bad received bytes",
       "  eth0: x1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n",
       {},
       "failed to parse rxBytes of eth0: strconv.ParseUint: parsing \"x1\": invalid syntax"},
      {"bad sent bytes",
       "  eth0: 1 0 0 0 0 0 0 0 -2 0 0 0 0 0 0 0\n",
       {},
       "failed to parse txBytes of eth0: strconv.ParseUint: parsing \"-2\": invalid syntax"},
      {"received bytes out of range",
       "  eth0: 18446744073709551616 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n",
       {},
       "failed to parse rxBytes of eth0: strconv.ParseUint: parsing \"18446744073709551616\": "
       "value out of range"},
      {"last line without a line feed",
       "  eth0: 5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0",
       {{"eth0", 5, 6}},
       nullptr},
  };
  for (const auto& c : cases) {
    std::istringstream in(std::string(kHeader) + c.body);
    auto got = collectNetworkStats(in);
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.name;
      // Messages are compared whole, so the wrapping prefix and the quoted field text must match
      // exactly.
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(CollectNetworkStats, OverlongLineIsAScanError) {
  // 70 KiB passes the 64 KiB line limit, and only the fixed message prefix is checked.
  std::istringstream in(std::string(kHeader) + std::string(70 * 1024, 'x') + "\n");
  auto got = collectNetworkStats(in);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("scan error for /proc/net/dev: ", 0), 0u)
      << got.error().Message();
}

TEST(Get, ReadsTheRealFileAndReportsOpenErrors) {
  // This part needs the host to have a readable /proc/net/dev.
  auto real = Get();
  ASSERT_TRUE(real.ok()) << real.error().Message();
  for (const auto& s : *real) EXPECT_NE(s.Name, "lo");

  SetProcNetDevPathForTesting("/nonexistent/net/dev");
  auto missing = Get();
  // Set back before the assertions, so a failing assertion does not leave the override for later
  // tests.
  SetProcNetDevPathForTesting("/proc/net/dev");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/net/dev: No such file or directory");
}

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test runs from sharing the file.
    path_ = ::testing::TempDir() + "/net_dev_" + std::to_string(::getpid());
    Write(1000, 2000);
    SetProcNetDevPathForTesting(path_);
  }
  void TearDown() override {
    SetProcNetDevPathForTesting("/proc/net/dev");
    std::remove(path_.c_str());
  }
  void Write(uint64_t rx, uint64_t tx) {
    // Writing to a side file and renaming it means a concurrent Get sees either the whole old
    // table or the whole new one, never a partly written file.
    std::ofstream f(path_ + ".tmp");
    f << kHeader << "  tun0: " << rx << " 0 0 0 0 0 0 0 " << tx << " 0 0 0 0 0 0 0\n";
    f.close();
    std::rename((path_ + ".tmp").c_str(), path_.c_str());
  }
  std::string path_;
};

TEST_F(SpeedTest, DifferenceOverTheInterval) {
  // At 60 ms, inside the 200 ms interval, the counters move from 1000/2000 to 1500/2100. The two
  // samples therefore differ by 500 received and 100 sent.
  std::thread bump([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Write(1500, 2100);
  });
  auto s = GetSpeed("tun0", std::chrono::milliseconds(200));
  bump.join();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->recv, 500u);
  EXPECT_EQ(s->send, 100u);

  // Nothing rewrites the file now, so both samples match and the difference is zero.
  auto idle = GetSpeed("tun0", std::chrono::milliseconds(1));
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->recv, 0u);
  EXPECT_EQ(idle->send, 0u);

  // An interface absent from both samples counts as 0 in each, giving zero rather than an error.
  auto absent = GetSpeed("tun9", std::chrono::milliseconds(1));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->recv, 0u);
  EXPECT_EQ(absent->send, 0u);
}

}  // namespace
}  // namespace pkg::network
