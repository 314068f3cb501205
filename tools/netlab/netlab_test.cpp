// The lab in real network namespaces: root only, skipped otherwise.
#include "tools/netlab/netlab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/testing.h"

namespace tools::netlab {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  // Polls f every 5 ms until it returns true or the limit passes.
  return base::testing::Eventually(std::move(f), limit, 5ms);
}

// A command's output in the test's own namespace.
std::string Here(const char* cmd) {
  std::string out;
  // Runs through the shell in the test's own namespace; empty output when popen fails.
  if (FILE* f = popen(cmd, "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Signal 0 only checks existence; ESRCH means no such process remains.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class NetlabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips each test unless the process may build a lab.
    if (auto why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(NetlabTest, NodesReachEachOtherAndTheHubButNothingOutside) {
  // Snapshot of the test's own links, compared at the end.
  auto linksBefore = Here("ip -o link");
  auto lab = Lab::New();
  ASSERT_THAT(lab, IsOk());
  ASSERT_THAT((*lab)->AddNode(), IsOk());
  ASSERT_THAT((*lab)->AddNode(), IsOk());
  auto& n1 = (*lab)->Node(1);
  int rc = -1;
  // One packet, waiting at most 2 s.
  n1.Sh({"ping", "-c", "1", "-W", "2", Lab::HubAddr()}, &rc);
  EXPECT_EQ(rc, 0) << "hub";
  n1.Sh({"ping", "-c", "1", "-W", "2", Lab::NodeAddr(2)}, &rc);
  EXPECT_EQ(rc, 0) << "node 2";
  // No route out of a node or the hub.
  for (Netns* ns : {&n1, &(*lab)->Hub()}) {
    // `ip route get` fails when no route covers the address.
    ns->Sh({"ip", "route", "get", "192.0.2.1"}, &rc);
    EXPECT_NE(rc, 0);
  }
  EXPECT_EQ(Here("ip -o link"), linksBefore) << "nothing made where the lab was called from";
}

// The development servers live on the hub: a port joining or leaving the
// bridge must not cut the nodes off from them.
TEST_F(NetlabTest, TheHubStaysReachableWhilePortsWithLowerAddressesComeAndGo) {
  auto lab = Lab::New();
  ASSERT_THAT(lab, IsOk());
  ASSERT_THAT((*lab)->AddNode(), IsOk());
  ASSERT_THAT((*lab)->AddNode(), IsOk());
  Netns& hub = (*lab)->Hub();
  auto pingHub = [&](const char* when) {
    for (int i = 1; i <= 2; ++i) {
      int rc = -1;
      (*lab)->Node(i).Sh({"ping", "-c", "1", "-W", "2", Lab::HubAddr()}, &rc);
      EXPECT_EQ(rc, 0) << "node " << i << " lost the hub " << when;
    }
  };
  pingHub("at the start");
  // An address below any randomly assigned one, so a bridge picking its own would switch to it.
  ASSERT_THAT(hub.Must({"ip", "link", "add", "low0", "address", "00:00:00:00:00:01", "type", "veth",
                        "peer", "name", "low1"}),
              IsOk());
  ASSERT_THAT(hub.Must({"ip", "link", "set", "low0", "master", "br0"}), IsOk());
  ASSERT_THAT(hub.Must({"ip", "link", "set", "low0", "up"}), IsOk());
  pingHub("after a port joined");
  // Deleting low0 also removes its peer low1.
  ASSERT_THAT(hub.Must({"ip", "link", "del", "low0"}), IsOk());
  pingHub("after the port left");
}

TEST_F(NetlabTest, ProcessesGetTheirEnvironmentDirectoryAndOutputLines) {
  auto lab = Lab::New();
  ASSERT_THAT(lab, IsOk());
  std::vector<std::string> seen;
  std::mutex mu;
  auto p = (*lab)->Spawn(
      (*lab)->Hub(),
      {"sh", "-c", "echo \"one $VZ_LAB_T\"; echo two >&2; read x; echo \"in $x $(pwd)\""},
      {"VZ_LAB_T=set"},
      [&](const std::string& l) {
        std::lock_guard lk(mu);
        seen.push_back(l);
      },
      "/proc");
  ASSERT_THAT(p, IsOk());
  EXPECT_THAT((*p)->WaitLine("one", 5000ms), IsOk());
  // 10 ms suffices: the line was already read and WaitLine scans from the start.
  EXPECT_EQ(*(*p)->WaitLine("one", 10ms), "one set");
  EXPECT_THAT((*p)->WaitLine("two", 5000ms), IsOk());
  ASSERT_TRUE((*p)->Send("abc\n"));
  EXPECT_EQ(*(*p)->WaitLine("in ", 5000ms), "in abc /proc");
  // The shell exits after its last echo, so no such line comes.
  EXPECT_FALSE((*p)->WaitLine("never", 5000ms).ok()) << "ends with the process";
  EXPECT_EQ((*p)->Stop(), 0);
  std::lock_guard lk(mu);
  // Standard output and error share one pipe, so the callback sees the lines in the order written.
  EXPECT_EQ(seen, (std::vector<std::string>{"one set", "two", "in abc /proc"}));
}

TEST_F(NetlabTest, StopEndsEveryProcessAndItsChildrenEvenWhenTermIsIgnored) {
  auto lab = Lab::New();
  ASSERT_THAT(lab, IsOk());
  ASSERT_THAT((*lab)->AddNode(), IsOk());
  auto plain = (*lab)->Spawn((*lab)->Node(1), {"sleep", "300"});
  ASSERT_THAT(plain, IsOk());
  auto stubborn =
      (*lab)->Spawn((*lab)->Hub(), {"sh", "-c", "trap '' TERM; sleep 300 & echo up; wait"});
  ASSERT_THAT(stubborn, IsOk());
  // Waits for "up" so the trap is in place before Stop.
  ASSERT_THAT((*stubborn)->WaitLine("up", 5000ms), IsOk());
  pid_t a = (*plain)->Pid(), b = (*stubborn)->Pid();
  // With TERM ignored, the 200 ms grace runs out and SIGKILL ends it.
  EXPECT_EQ((*stubborn)->Stop(200ms), -SIGKILL);
  EXPECT_TRUE(Gone(b));
  // kill on -b checks the whole group, including the background sleep.
  EXPECT_TRUE(Eventually([&] { return kill(-b, 0) != 0; })) << "its background sleep is gone too";
  (*lab)->Stop();
  EXPECT_TRUE(Gone(a));
}

TEST_F(NetlabTest, ProcessesDieWithTheThreadThatStartedThem) {
  auto ns = std::make_unique<Netns>();
  ASSERT_TRUE(ns->Ok());
  auto p = Start(*ns, {"sleep", "300"});
  ASSERT_THAT(p, IsOk());
  EXPECT_TRUE((*p)->Running());
  // Ending the Netns thread fires the child's parent-death SIGKILL; Running then reaps it.
  ns.reset();
  EXPECT_TRUE(Eventually([&] { return !(*p)->Running(); }));
}

TEST_F(NetlabTest, ForwarderCarriesBothWaysPassesHalfCloseAndStopsWithOpenConnections) {
  auto lab = Lab::New();
  ASSERT_THAT(lab, IsOk());
  ASSERT_THAT((*lab)->AddNode(), IsOk());
  auto& node = (*lab)->Node(1);
  // A server on the node's loopback, out of reach from here but for the
  // forwarder: reads to the end, then answers with what it got.
  int lfd = node.Run([] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0)
      return -1;
    return fd;
  });
  ASSERT_GE(lfd, 0);
  std::thread server([lfd] {
    // Two connections: the data one, then the idle one; accept fails once lfd is shut down.
    for (int i = 0; i < 2; ++i) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof(buf))) > 0) got.append(buf, n);
      // "got <length> <first five bytes>".
      std::string answer = "got " + std::to_string(got.size()) + " " + got.substr(0, 5);
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  });
  // Port 0 lets the forwarder pick a free port in the test's namespace.
  auto fwd = Forwarder::New(node, "127.0.0.1", 0, "127.0.0.1", 7000);
  ASSERT_THAT(fwd, IsOk());
  auto dial = [&] {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((*fwd)->Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    // A hung forwarder fails the read after 5 s instead of blocking the test.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return c;
  };
  int c = dial();
  // 300000 bytes take several rounds of pump's 65536-byte buffer.
  std::string payload(300000, 'x');
  payload.replace(0, 5, "hello");
  ASSERT_EQ(write(c, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  // The server's read loop ends only once the forwarder passes this half-close on.
  shutdown(c, SHUT_WR);
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = read(c, buf, sizeof(buf))) > 0) reply.append(buf, n);
  close(c);
  EXPECT_EQ(reply, "got 300000 hello");

  // A connection left open (accepted or still in the backlog) does not
  // hold Stop up, and ends with it.
  int idle = dial();
  (*fwd)->Stop();
  ssize_t r = read(idle, buf, sizeof(buf));
  // The idle connection ends with either end of file or a reset.
  EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << r << " " << strerror(errno);
  close(idle);
  // Makes the server's pending accept fail so its thread returns.
  shutdown(lfd, SHUT_RDWR);
  server.join();
  close(lfd);
}

}  // namespace
}  // namespace tools::netlab
