// The NAT check through real address translation: a client namespace behind
// a router namespace that translates with nftables, and the development STUN
// server on two addresses of a "public" namespace (documentation range).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "nexmesh2/device/netns_testing.h"
#include "pkg/network/stun.h"
#include "tools/devstun/server.h"

namespace pkg::network::stun {
namespace {

using nexmesh2::device::testing::RunCommand;

// A network namespace held by a child process that does nothing else; it
// goes away with the child, so a failed test leaves nothing behind.
class Namespace {
 public:
  // Forks a child that does nothing but hold a new network namespace. The one-byte pipe makes the
  // constructor wait until the child has called unshare, so Path() names the new namespace once
  // construction returns. A failed pipe, fork or unshare leaves pid_ at -1, and ok() then reports
  // false.
  Namespace() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child is killed when the test process dies, so a crashed run does not leave the
      // namespace behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(p[0]);
      char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!write(p[1], &ok, 1);
      // The child sleeps until the destructor's SIGKILL; the namespace lasts only as long as this
      // process.
      pause();
      _exit(0);
    }
    close(p[1]);
    char ok = 0;
    // The read blocks until the child writes. It returns 0 at end of file if the child exited
    // first, or if fork failed and no write end is open. Either case, like a zero byte, marks the
    // object as not ok.
    if (read(p[0], &ok, 1) != 1 || !ok) pid_ = -1;
    close(p[0]);
  }
  // Kills and reaps the holder, so the namespace and the interfaces inside it go away.
  ~Namespace() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  std::string Path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  std::string Pid() const { return std::to_string(pid_); }

  // Runs a command inside; returns its exit status.
  int Run(std::vector<std::string> argv) const {
    // nsenter changes only the network namespace, so file paths in argv, such as Nft's ruleset
    // file, still resolve on the host filesystem.
    argv.insert(argv.begin(), {"nsenter", "--net=" + Path(), "--"});
    int rc = -1;
    RunCommand(argv, &rc);
    return rc;
  }
  // Runs fn on a thread that lives in this namespace.
  void Within(const std::function<void()>& fn) const {
    // setns on a fresh thread moves only that thread, so the calling test thread keeps its own
    // namespace. A failed ASSERT returns from the lambda before fn runs, and join makes the
    // by-reference captures safe.
    std::thread t([&] {
      int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }

 private:
  pid_t pid_ = -1;
};

struct Lab {
  Namespace server, router, client;
  std::unique_ptr<tools::devstun::Server> stun;

  // Returns empty on success, else what failed.
  std::string Build() {
    if (!server.ok() || !router.ok() || !client.ok()) return "namespaces";
    auto host = [](std::vector<std::string> argv) {
      int rc = -1;
      RunCommand(argv, &rc);
      return rc;
    };
    // veth pairs made here, one end moved into each namespace.
    if (host({"ip", "link", "add", "vzs0", "netns", server.Pid(), "type", "veth", "peer", "name",
              "vzr1", "netns", router.Pid()}) != 0)
      return "veth server-router";
    if (host({"ip", "link", "add", "vzc0", "netns", client.Pid(), "type", "veth", "peer", "name",
              "vzr0", "netns", router.Pid()}) != 0)
      return "veth client-router";
    const std::vector<std::vector<std::string>> steps[3] = {
        {{"ip", "link", "set", "lo", "up"},
         {"ip", "addr", "add", "198.51.100.1/24", "dev", "vzs0"},
         {"ip", "addr", "add", "198.51.100.2/24", "dev", "vzs0"},
         {"ip", "link", "set", "vzs0", "up"},
         {"ip", "route", "add", "10.0.0.0/24", "via", "198.51.100.254"}},
        {{"ip", "link", "set", "lo", "up"},
         {"ip", "addr", "add", "198.51.100.254/24", "dev", "vzr1"},
         {"ip", "addr", "add", "10.0.0.1/24", "dev", "vzr0"},
         {"ip", "link", "set", "vzr1", "up"},
         {"ip", "link", "set", "vzr0", "up"},
         {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}},
        {{"ip", "link", "set", "lo", "up"},
         {"ip", "addr", "add", "10.0.0.2/24", "dev", "vzc0"},
         {"ip", "link", "set", "vzc0", "up"},
         {"ip", "route", "add", "default", "via", "10.0.0.1"}},
    };
    const Namespace* where[3] = {&server, &router, &client};
    for (int i = 0; i < 3; ++i)
      for (const auto& s : steps[i])
        if (where[i]->Run(s) != 0) return "setup step " + s[0] + " " + s[1] + " " + s[2];
    std::string err;
    // The server starts on a thread inside the server namespace, so its sockets belong there even
    // after the thread ends.
    server.Within([&] {
      tools::devstun::Config cfg;
      cfg.primaryIP = "198.51.100.1";
      cfg.alternateIP = "198.51.100.2";
      cfg.primaryPort = 3478;
      cfg.alternatePort = 3479;
      auto s = tools::devstun::Server::Start(cfg);
      if (!s)
        err = s.error().Message();
      else
        stun = std::move(*s);
    });
    return err;
  }

  // Loads an nftables ruleset into the router.
  bool Nft(const std::string& ruleset) {
    // The pid in the name keeps concurrent test processes from sharing one file.
    std::string file = ::testing::TempDir() + "/vz_nat_" + std::to_string(getpid()) + ".nft";
    FILE* f = fopen(file.c_str(), "w");
    if (!f) return false;
    fputs(ruleset.c_str(), f);
    fclose(f);
    int rc = router.Run({"nft", "-f", file});
    std::remove(file.c_str());
    return rc == 0;
  }

  // With 20 ms doubling to an 80 ms cap over 5 sends, an unanswered test waits 20+40+80+80+80 =
  // 300 ms instead of about 9.5 s.
  base::Result<Discovery> Check() {
    Options o;
    o.server = "198.51.100.1:3478";
    o.firstWait = std::chrono::milliseconds(20);
    o.maxWait = std::chrono::milliseconds(80);
    o.sends = 5;
    // Starts as an error so that, if Within fails before Discover runs, the result reads "not
    // run".
    base::Result<Discovery> out = base::New("not run");
    client.Within([&] { out = Discover(base::Context::Background(), o); });
    return out;
  }
};

// Returns a reason to skip, or empty when root, nft and nsenter are all available.
std::string WhyNot() {
  if (geteuid() != 0) return "needs root";
  int rc = -1;
  RunCommand({"nft", "--version"}, &rc);
  if (rc != 0) return "needs nft";
  RunCommand({"nsenter", "--version"}, &rc);
  if (rc != 0) return "needs nsenter";
  return "";
}

TEST(StunNatLab, TypesBehindRealTranslation) {
  if (auto why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const char* ruleset;  // empty: plain routing
    NATType want;
    bool mappedIsRouter;
  };
  // In the full-cone case, the router's public address forwards any arriving packet to the client,
  // so answers from every server address and port get through. In the symmetric case, fully-random
  // gives each new destination its own port.
  const Case cases[] = {
      {"routed, no translation", "", NATNone, false},
      {"endpoint-independent mapping and filtering (full cone)",
       "table ip nat {\n"
       " chain pre { type nat hook prerouting priority -100; iifname \"vzr1\" ip daddr "
       "198.51.100.254 dnat to "
       "10.0.0.2; }\n"
       " chain post { type nat hook postrouting priority 100; oifname \"vzr1\" snat to "
       "198.51.100.254; }\n"
       "}\n",
       NATFull, true},
      // A home router's firewall drops unsolicited packets before conntrack
      // confirms them; otherwise each dropped answer would hold its tuple and
      // push the next mapping to another port.
      {"conntrack masquerade with a stateful firewall (port restricted)",
       "table ip nat {\n"
       " chain post { type nat hook postrouting priority 100; oifname \"vzr1\" masquerade; }\n"
       "}\n"
       "table ip filter {\n"
       " chain unsolicited { type filter hook prerouting priority -150; iifname \"vzr1\" ct state "
       "new drop; }\n"
       "}\n",
       NATPortRestricted, true},
      {"a new port for every destination (symmetric)",
       "table ip nat {\n"
       " chain post { type nat hook postrouting priority 100; oifname \"vzr1\" masquerade "
       "fully-random; }\n"
       "}\n",
       NATSymmetric, true},
      {"UDP dropped at the router",
       "table ip filter {\n"
       " chain no_udp { type filter hook forward priority 0; ip protocol udp drop; }\n"
       "}\n",
       NATBlocked, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Lab, so rulesets and conntrack entries from one case never reach the
    // next.
    Lab lab;
    std::string err = lab.Build();
    ASSERT_EQ(err, "") << c.name;
    // An empty ruleset means plain routing, with no nft load.
    if (*c.ruleset) {
      ASSERT_TRUE(lab.Nft(c.ruleset)) << c.name;
    }
    auto d = lab.Check();
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->nat, c.want) << c.name << ": got " << NATTypeName(d->nat);
    if (c.want == NATBlocked) {
      EXPECT_FALSE(d->mapped.has_value()) << c.name;
    } else {
      ASSERT_TRUE(d->mapped.has_value()) << c.name;
      // Behind translation the server sees the router's public address; routed, it sees the
      // client's own.
      EXPECT_EQ(d->mapped->ip, c.mappedIsRouter ? "198.51.100.254" : "10.0.0.2") << c.name;
    }
  }
}

}  // namespace
}  // namespace pkg::network::stun
