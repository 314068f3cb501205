// Two nodes, each in a network namespace of its own, joined by a veth pair:
// they find each other by mDNS, report each other once, survive garbage on
// the mDNS port, join the link when it comes up after they started, and
// leave it when it goes. Needs root; nothing leaves the two namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "libp2p/mdns/mdns.h"

namespace libp2p::mdns {
namespace {

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Found : Notifee {
  std::mutex mu;
  std::vector<core::AddrInfo> seen;
  void HandlePeerFound(const core::AddrInfo& i) override {
    std::lock_guard l(mu);
    seen.push_back(i);
  }
};

void Say(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
}

// Garbage on the mDNS group, as a broken or hostile sender would send it.
void SendGarbage(const char* ifname) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ip_mreqn m{};
  m.imr_ifindex = int(if_nametoindex(ifname));
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  const std::vector<std::vector<uint8_t>> junk = {
      {0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1},  // pointer loop
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 9, 'x'},                 // truncated
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
      {},
      std::vector<uint8_t>(9500, 0x41),  // beyond the largest mDNS message
  };
  for (const auto& j : junk)
    sendto(s, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

// The child: enters the namespace, runs a host and the service, and reports
// on out: "name <peer name>", "id <peer id>", "found <id> <addr>...",
// "ifaces <v4 count>" on every change; sends garbage on its link for each
// "g" read from in, and stops when in reaches end of file.
[[noreturn]] void Child(const std::string& ns, const char* ifname, int in, int out) {
  int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(10);
  {
    base::Runtime rt(2);
    host::Options ho;
    ho.listenAddrs = {core::Multiaddr::FromString("/ip4/0.0.0.0/tcp/4001").value()};
    auto h = host::Host::New(rt.Executor(), std::move(ho));
    if (!h) _exit(11);
    Found found;
    Options mo;
    mo.queryInterval = std::chrono::milliseconds(500);
    mo.interfaceInterval = std::chrono::milliseconds(100);
    mo.minResponseInterval = std::chrono::milliseconds(100);
    auto svc = Service::New(**h, "_d2orivi._udp", &found, mo);
    if (!svc || (*svc)->Start()) _exit(12);
    Say(out, "name " + (*svc)->PeerName());
    Say(out, "id " + (*h)->ID().ToString());
    size_t reported = 0, lastIfaces = size_t(-1);
    fcntl(in, F_SETFL, O_NONBLOCK);
    for (;;) {
      char c;
      ssize_t n = read(in, &c, 1);
      if (n == 0) break;
      if (n == 1 && c == 'g') SendGarbage(ifname);
      {
        std::lock_guard l(found.mu);
        for (; reported < found.seen.size(); ++reported) {
          std::string line = "found " + found.seen[reported].ID.ToString();
          for (const auto& a : found.seen[reported].Addrs) line += " " + a.ToString();
          Say(out, line);
        }
      }
      size_t ifaces = (*svc)->Joined().first.size();
      if (ifaces != lastIfaces) Say(out, "ifaces " + std::to_string(lastIfaces = ifaces));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto fut = asio::co_spawn(
        rt.Executor(),
        [&]() -> asio::awaitable<void> {
          co_await (*svc)->Close();
          co_await (*h)->Close();
        },
        asio::use_future);
    fut.wait();
  }
  _exit(0);
}

class Node {
 public:
  Node(const std::string& ns, const char* ifname) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Only our own pipe ends: a sibling's would keep its end-of-file away.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != toChild[0] && fd != fromChild[1]) close(fd);
      Child(ns, ifname, toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~Node() { Stop(); }
  void Poke(char c) { (void)!write(in_, &c, 1); }
  // Waits until some line so far starts with prefix (true), or the time is up.
  bool WaitLine(const std::string& prefix, std::string* line, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          if (line) *line = l;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      partial_.append(buf, size_t(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
        lines_.push_back(partial_.substr(0, nl));
    }
  }
  size_t Count(const std::string& prefix) const {
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](auto& l) { return l.starts_with(prefix); }));
  }
  int Stop() {
    if (pid_ <= 0) return status_;
    close(in_);
    int st = 0;
    waitpid(pid_, &st, 0);
    close(out_);
    pid_ = 0;
    return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1, status_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

class MdnsNetnsTest : public ::testing::Test {
 protected:
  std::string a = "vzmdns-a-" + std::to_string(getpid()),
              b = "vzmdns-b-" + std::to_string(getpid());
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(Sh("ip netns add " + a + " && ip netns add " + b));
    ASSERT_TRUE(Sh("ip -n " + a + " link add vza type veth peer name vzb netns " + b));
    ASSERT_TRUE(
        Sh("ip -n " + a + " addr add 10.77.0.1/24 dev vza && ip -n " + a + " link set vza up"));
    ASSERT_TRUE(Sh("ip -n " + b + " addr add 10.77.0.2/24 dev vzb"));
    // vzb stays down until the test brings it up.
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    (void)Sh("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
  }
};

TEST_F(MdnsNetnsTest, TwoNodesFindEachOtherOnceAndFollowTheLink) {
  using namespace std::chrono_literals;
  Node na(a, "vza"), nb(b, "vzb");
  std::string idA, idB, nameA, nameB, line;
  ASSERT_TRUE(na.WaitLine("name ", &nameA, 10s));
  ASSERT_TRUE(nb.WaitLine("name ", &nameB, 10s));
  ASSERT_TRUE(na.WaitLine("id ", &idA, 10s));
  ASSERT_TRUE(nb.WaitLine("id ", &idB, 10s));
  idA = idA.substr(3);
  idB = idB.substr(3);
  // A random 32-character name per run, never the peer id.
  EXPECT_EQ(nameA.size(), 5u + 32u);
  EXPECT_NE(nameA, nameB);
  EXPECT_EQ(nameA.find(idA), std::string::npos);
  // B's link is down: it is on no interface, and nobody finds anybody.
  ASSERT_TRUE(nb.WaitLine("ifaces 0", nullptr, 5s));
  EXPECT_FALSE(na.WaitLine("found ", nullptr, 1500ms));

  ASSERT_TRUE(Sh("ip -n " + b + " link set vzb up"));
  ASSERT_TRUE(nb.WaitLine("ifaces 1", nullptr, 10s));
  // Junk from A reaches B before A's answers do.
  na.Poke('g');
  ASSERT_TRUE(na.WaitLine("found " + idB, &line, 15s));
  EXPECT_NE(line.find("/ip4/10.77.0.2/tcp/4001"), std::string::npos) << line;
  EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  ASSERT_TRUE(nb.WaitLine("found " + idA, &line, 15s));
  EXPECT_NE(line.find("/ip4/10.77.0.1/tcp/4001"), std::string::npos) << line;

  // Several query rounds later each still reported the other exactly once.
  std::this_thread::sleep_for(2500ms);
  (void)na.WaitLine("never", nullptr, 100ms);
  (void)nb.WaitLine("never", nullptr, 100ms);
  EXPECT_EQ(na.Count("found "), 1u);
  EXPECT_EQ(nb.Count("found "), 1u);

  // The link goes away: A leaves it.
  ASSERT_TRUE(Sh("ip -n " + a + " link del vza"));
  EXPECT_TRUE(na.WaitLine("ifaces 0", nullptr, 10s));

  EXPECT_EQ(na.Stop(), 0);
  EXPECT_EQ(nb.Stop(), 0);
}

// The answer to a one-shot query is many times the query's size, so it
// goes only to a source on one of our links: a query from an address that
// reaches us through a route, not the link, would reflect the answer at
// whoever that address names.
TEST_F(MdnsNetnsTest, AOneShotQueryIsAnsweredOnlyFromAnOnLinkSource) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(Sh("ip -n " + b + " link set vzb up && ip -n " + b +
                 " addr add 10.99.0.2/32 dev vzb"));
  // A can send back to the off-link address: the answer would arrive.
  ASSERT_TRUE(Sh("ip -n " + a + " route add 10.99.0.0/24 dev vza"));
  Node na(a, "vza");
  ASSERT_TRUE(na.WaitLine("ifaces 1", nullptr, 10s));

  // Answers to a query from source, read in B's namespace (bytes, 0 for none).
  auto ask = [&](const char* source) {
    size_t got = 0;
    std::thread t([&] {
      int nsfd = open(("/var/run/netns/" + b).c_str(), O_RDONLY);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
      close(nsfd);
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      to.sin_port = htons(5353);
      inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
      if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(s);
        return;
      }
      const auto q = BuildQuery(ServiceDomain("_d2orivi._udp"));
      // A few tries, a second apart: the first may meet A before it serves.
      for (int i = 0; i < 3 && got == 0; ++i) {
        sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
          char buf[9000];
          ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n > 0) got = size_t(n);
        }
      }
      close(s);
    });
    t.join();
    return got;
  };
  const size_t onLink = ask("10.77.0.2");
  EXPECT_GT(onLink, BuildQuery(ServiceDomain("_d2orivi._udp")).size());
  EXPECT_EQ(ask("10.99.0.2"), 0u);
  EXPECT_EQ(na.Stop(), 0);
}

}  // namespace
}  // namespace libp2p::mdns
