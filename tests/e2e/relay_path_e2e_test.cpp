// The packet path over a relay, as joined nodes run it: two control-plane
// clients, each with its overlay daemon (hubnode), sit behind symmetric NAT
// routers of the lab and join one network of the development control plane,
// which names the lab's relay. Their first packets find the other node
// through the provider service and reach it over a relayed connection; no
// mapping is predictable, so the pair stays there. It carries ICMP and TCP,
// each daemon reports the other as "relay", and the relay-retiring loop
// leaves a relay-only peer's streams alone. Three plain nodes on the public
// segment are the daemons' bootstrap peers: with the relay they are the four
// observers a daemon needs before it takes an address of its router's as its
// own, as it would on the internet.
// Root only; skipped otherwise. No packet leaves the lab's namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "nexmesh2/device/netns_testing.h"
#include "tests/e2e/natlab.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kServicesIP[] = "203.0.113.200";
constexpr char kRelayIP[] = "198.51.100.100";
const std::vector<std::string> kObserverIPs = {"203.0.113.31", "203.0.113.32", "203.0.113.33"};
constexpr char kCode[] = "RELAYLAB1";
// The two members' routers.
constexpr const char* kWanIPs[] = {"198.51.100.10", "203.0.113.20"};
// The retiring loop's period.
constexpr auto kTick = 10s;

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// What one daemon's log says about its packet streams: which are open (and
// whether over a relay), and when the retiring loop closed one.
class StreamLog {
 public:
  void Line(const std::string& line) {
    static const std::string kOpened = "successfully create new stream ";
    static const std::string kRetired = "close stream[";
    std::lock_guard lk(mu_);
    if (auto at = line.find(kOpened); at != std::string::npos) {
      // "<peer>[<remote address>:<key>]"
      auto open = line.find('[', at), close = line.rfind(']');
      if (open == std::string::npos || close == std::string::npos || close < open) return;
      std::string inner = line.substr(open + 1, close - open - 1);
      auto colon = inner.rfind(':');
      if (colon == std::string::npos) return;
      bool relayed = Has(inner.substr(0, colon), "/p2p-circuit");
      live_[inner.substr(colon + 1)] = relayed;
      if (relayed) relayedOpened_++;
    } else if (line.find(kRetired) != std::string::npos) {
      retired_.push_back(Clock::now());
    } else if (auto end = line.find("] closed!"); end != std::string::npos) {
      auto start = line.rfind("stream[", end);
      if (start != std::string::npos) live_.erase(line.substr(start + 7, end - start - 7));
    }
  }
  size_t LiveRelayed() {
    std::lock_guard lk(mu_);
    return countLocked(true);
  }
  size_t LiveDirect() {
    std::lock_guard lk(mu_);
    return countLocked(false);
  }
  size_t RelayedOpened() {
    std::lock_guard lk(mu_);
    return relayedOpened_;
  }
  std::vector<Clock::time_point> Retired() {
    std::lock_guard lk(mu_);
    return retired_;
  }

 private:
  size_t countLocked(bool relayed) const {
    size_t n = 0;
    for (const auto& [k, r] : live_) n += r == relayed;
    return n;
  }
  std::mutex mu_;
  std::map<std::string, bool> live_;  // stream key -> over a relay
  size_t relayedOpened_ = 0;
  std::vector<Clock::time_point> retired_;
};

template <typename F>
bool WaitFor(F f, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; !f();) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The stack's subsystems whose lines tell how a pair found (or missed) its
// direct connection: hole punching, dials and connections, inbound
// upgrades, circuits and reservations.
const std::vector<std::string> kStackLogs = {"p2p-holepunch", "basichost", "upgrader", "p2p-circuit",
                                             "autorelay"};

// The last n of lines, each ended by a newline.
std::string LastOf(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

// The last n lines of text.
std::string LastLines(const std::string& text, size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  return LastOf(lines, n);
}

// The wall-clock time as the members' log lines write it (UTC, with
// microseconds).
std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
  return std::string(buf) + frac;
}

// One joined node: hubnode in a site's host namespace.
struct Member {
  Netns* ns = nullptr;
  Netns* router = nullptr;
  Process* proc = nullptr;
  std::string peer, ip;
  StreamLog streams;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;  // its command answers and start lines

  void Line(const std::string& line) {
    streams.Line(line);
    for (const char* start : {"peer ", "joined ", "join error", "status ", "client error"}) {
      if (line.rfind(start, 0) != 0) continue;
      std::lock_guard lk(mu);
      answers.push_back(line);
      cv.notify_all();
    }
  }
  // The first answer from index `from` on that starts with one of prefixes.
  std::string Await(const std::vector<std::string>& prefixes, size_t from,
                    std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    std::string found;
    cv.wait_for(lk, limit, [&] {
      for (size_t i = from; i < answers.size(); ++i) {
        for (const auto& prefix : prefixes) {
          if (answers[i].rfind(prefix, 0) == 0) {
            found = answers[i];
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  std::string Await(const std::string& prefix, size_t from, std::chrono::milliseconds limit) {
    return Await(std::vector<std::string>{prefix}, from, limit);
  }
  std::string Status(const std::string& of) {
    size_t from;
    {
      std::lock_guard lk(mu);
      from = answers.size();
    }
    if (!proc->Send("status " + of + "\n")) return "";
    auto line = Await("status " + of + " ", from, 10s);
    return line.empty() ? "" : line.substr(std::string("status ").size() + of.size() + 1);
  }
  // What a failure needs to be understood: the last of the stack's lines
  // and of the other lines, the member's sockets and its router's
  // connection tracking (TCP; the kernel's table in that namespace).
  std::string Tail() {
    if (!proc) return "(not started)\n";
    std::vector<std::string> stack, other;
    for (auto& l : proc->Lines()) {
      if (l.rfind("status ", 0) == 0) continue;  // the test's own polling
      bool ofStack = false;
      for (const auto& name : kStackLogs) ofStack = ofStack || Has(l, "\t" + name + "\t");
      (ofStack ? stack : other).push_back(std::move(l));
    }
    std::string out = "--- stack lines, last 80 of " + std::to_string(stack.size()) + "\n" +
                      LastOf(stack, 80) + "--- other lines, last 40 of " +
                      std::to_string(other.size()) + "\n" + LastOf(other, 40);
    if (ns) out += "--- ss -tano\n" + LastLines(ns->Sh({"ss", "-tano"}), 40);
    if (router) {
      std::string tcp;
      std::istringstream ct(router->Sh({"cat", "/proc/net/nf_conntrack"}));
      for (std::string l; std::getline(ct, l);)
        if (Has(l, " tcp ")) tcp += l + "\n";
      out += "--- router conntrack (tcp)\n" + LastLines(tcp, 40);
    }
    return out;
  }
};

// ICMP echoes every 200 ms from one namespace; when each reply came.
class PingRun {
 public:
  base::Error Start(NatLab& lab, Netns& from, const std::string& dst) {
    // The process's reader thread may still hand over a line after Stop.
    auto r = replies_;
    auto p = lab.Spawn(from, {"ping", "-n", "-i", "0.2", "-W", "1", dst}, {},
                       [r](const std::string& line) {
                         if (!Has(line, " bytes from ")) return;
                         std::lock_guard lk(r->mu);
                         r->at.push_back(Clock::now());
                       });
    if (!p.ok()) return p.error();
    proc_ = *p;
    return {};
  }
  void Stop() {
    if (proc_) proc_->Stop();
  }
  size_t Replies() {
    std::lock_guard lk(replies_->mu);
    return replies_->at.size();
  }
  // The longest time without a reply between from and to.
  std::chrono::milliseconds LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lk(replies_->mu);
    return Longest(replies_->at, from, to);
  }
  static std::chrono::milliseconds Longest(const std::vector<Clock::time_point>& at,
                                           Clock::time_point from, Clock::time_point to) {
    Clock::duration worst{};
    Clock::time_point last = from;
    for (auto t : at) {
      if (t < from || t > to) continue;
      worst = std::max(worst, t - last);
      last = t;
    }
    worst = std::max(worst, to - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<Clock::time_point> at;
  };
  Process* proc_ = nullptr;
  std::shared_ptr<Log> replies_ = std::make_shared<Log>();
};

// One TCP connection across the overlay: the client writes a patterned
// 1 KiB every 10 ms, an echo server in the other namespace sends it back,
// and the client checks every byte and notes when each read came.
class TcpFlow {
 public:
  ~TcpFlow() { Stop(); }

  base::Error Start(Netns& client, Netns& server, const std::string& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    lfd_ = server.Run([&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    });
    if (lfd_ < 0) return base::New("echo server cannot listen on " + ip);
    echo_ = std::thread([this] {
      int c = accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      for (ssize_t r; (r = read(c, buf, sizeof buf)) > 0;)
        if (write(c, buf, static_cast<size_t>(r)) != r) break;
      close(c);
    });
    cfd_ = client.Run([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const timeval tv{30, 0};
    setsockopt(cfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(cfd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(cfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return base::New("cannot connect to " + ip + ": " + strerror(errno));
    writer_ = std::thread([this] {
      std::vector<uint8_t> chunk(1024);
      while (!stop_.load()) {
        for (auto& b : chunk) b = Pattern(sent_++);
        for (size_t off = 0; off < chunk.size();) {
          ssize_t w = write(cfd_, chunk.data() + off, chunk.size() - off);
          if (w <= 0) {
            broken_.store(true);
            return;
          }
          off += static_cast<size_t>(w);
        }
        std::this_thread::sleep_for(10ms);  // the flow's pace, not a wait for anything
      }
      shutdown(cfd_, SHUT_WR);
    });
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        ssize_t r = read(cfd_, buf.data(), buf.size());
        if (r <= 0) {
          if (r < 0 || !stop_.load()) broken_.store(true);
          return;
        }
        std::lock_guard lk(mu_);
        for (ssize_t i = 0; i < r; ++i)
          if (buf[static_cast<size_t>(i)] != Pattern(got_++)) changed_ = true;
        reads_.push_back(Clock::now());
      }
    });
    return {};
  }

  // Ends the flow; true when every byte sent came back unchanged.
  bool Stop() {
    if (cfd_ < 0) return false;
    stop_.store(true);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (lfd_ >= 0) shutdown(lfd_, SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    close(cfd_);
    if (lfd_ >= 0) close(lfd_);
    cfd_ = lfd_ = -1;
    std::lock_guard lk(mu_);
    return !broken_.load() && !changed_ && got_ == sent_;
  }
  uint64_t Sent() const { return sent_; }
  std::chrono::milliseconds LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lk(mu_);
    return PingRun::Longest(reads_, from, to);
  }

 private:
  static uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 131 + 7); }

  int lfd_ = -1, cfd_ = -1;
  std::thread echo_, writer_, reader_;
  std::atomic<bool> stop_{false}, broken_{false};
  std::atomic<uint64_t> sent_{0};
  std::mutex mu_;
  uint64_t got_ = 0;
  bool changed_ = false;
  std::vector<Clock::time_point> reads_;
};

class RelayPathE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NatLab::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = nexmesh2::device::testing::WhyNoTUN(); !why.empty()) GTEST_SKIP() << why;
    auto l = NatLab::New();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    lab = std::move(*l);
    dir = std::filesystem::temp_directory_path() / ("relay-path-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    auto relayHost = lab->AddPublicHost({kRelayIP});
    ASSERT_TRUE(relayHost.ok()) << relayHost.error().Message();
    auto r = NatLab::StartRelay(**relayHost, kRelayIP);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    relay = std::move(*r);
    const std::string relayAddr =
        std::string("/ip4/") + kRelayIP + "/tcp/4001/p2p/" + relay->PeerId();

    auto observers = lab->AddPublicHost(kObserverIPs);
    ASSERT_TRUE(observers.ok()) << observers.error().Message();
    for (const auto& ip : kObserverIPs) {
      auto p = lab->Spawn(**observers, {P2PNODE_PATH, "--listen", "/ip4/" + ip + "/tcp/4001"});
      ASSERT_TRUE(p.ok()) << p.error().Message();
      auto first = (*p)->WaitLine("\"peerId\"", 10s);
      ASSERT_TRUE(first.ok()) << first.error().Message();
      auto j = nlohmann::json::parse(*first, nullptr, false);
      ASSERT_TRUE(j.is_object() && j["peerId"].is_string()) << *first;
      if (!bootstraps.empty()) bootstraps += ",";
      bootstraps += "/ip4/" + ip + "/tcp/4001/p2p/" + j["peerId"].get<std::string>();
    }

    auto services = lab->AddPublicHost({kServicesIP});
    ASSERT_TRUE(services.ok()) << services.error().Message();
    nlohmann::json nets = nlohmann::json::array({{{"uuid", "3e9d1c2b-7a4f-4e60-8b15-5d0a7c11e2f4"},
                                                  {"id", 7},
                                                  {"name", "relaylab"},
                                                  {"identifier", kCode},
                                                  {"prefix", "10.77.0.0/24"},
                                                  {"relays", {relayAddr}},
                                                  {"routes", nlohmann::json::array()}}});
    std::ofstream(dir / "networks.json") << nets.dump();
    const std::string at = kServicesIP;
    // The control plane's lines say which calls came in, not when: each is
    // kept with the time it was read, to set beside the members' logs.
    auto control = lab->Spawn(
        **services,
        {DEVCONTROL_PATH, "--listen", at + ":9000", "--networks", (dir / "networks.json").string()},
        {}, [log = controlLog](const std::string& line) {
          std::lock_guard lk(log->mu);
          log->lines.push_back(UtcNow() + " " + line);
        });
    ASSERT_TRUE(control.ok()) << control.error().Message();
    ASSERT_TRUE((*control)->WaitLine("listening on", 10s).ok());
    auto provider = lab->Spawn(**services, {DEVPROVIDER_PATH, "--listen", at, "--port", "8700"});
    ASSERT_TRUE(provider.ok()) << provider.error().Message();
    ASSERT_TRUE((*provider)->WaitLine("\"port\"", 10s).ok());
    auto echo = lab->Spawn(**services, {DEVECHO_PATH, "--listen", at + ":8080"});
    ASSERT_TRUE(echo.ok()) << echo.error().Message();
    ASSERT_TRUE((*echo)->WaitLine("listening on", 10s).ok());
  }

  void TearDown() override {
    relay.reset();
    if (lab) lab->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Two members behind routers of this kind, joined, each with the other's
  // route in place.
  void Join(NatType type) {
    const std::string at = kServicesIP;
    const char* wans[] = {kWanIPs[0], kWanIPs[1]};
    for (int i = 0; i < 2; ++i) {
      auto site = lab->AddSite(type, wans[i]);
      ASSERT_TRUE(site.ok()) << site.error().Message();
      Member& m = members[i];
      m.ns = site->host;
      m.router = site->router;
      std::vector<std::string> argv = {
          HUBNODE_PATH, "--control", at + ":9000", "--node-id", "node-" + std::to_string(i + 1),
          "--name", "n" + std::to_string(i + 1), "--identifier", kCode, "--provider",
          "http://" + at + ":8700", "--echo", "http://" + at + ":8080/", "--tun", "vz0",
          "--lab-ranges-public"};
      for (const auto& name : kStackLogs) {
        argv.push_back("--log-level");
        argv.push_back(name + "=debug");
      }
      auto p = lab->Spawn(*m.ns, std::move(argv),
                          {std::string("VZ_RELAYS=") + tools::netlab::kNowhere,
                           "VZ_BOOTSTRAPS=" + bootstraps},
                          [&m](const std::string& line) { m.Line(line); });
      ASSERT_TRUE(p.ok()) << p.error().Message();
      m.proc = *p;
    }
    for (auto& m : members) {
      auto peer = m.Await("peer ", 0, 20s);
      ASSERT_FALSE(peer.empty()) << m.Tail();
      m.peer = peer.substr(5);
      // A join error is reported at once, while the member's sockets and
      // its router's state still show what happened.
      auto joined = m.Await(std::vector<std::string>{"joined ", "join error"}, 0, 60s);
      ASSERT_TRUE(joined.rfind("joined ", 0) == 0)
          << (joined.empty() ? "no join answer" : joined) << "\n"
          << m.Tail() << "--- control plane, last 40 lines\n"
          << ControlTail();
      auto ip = joined.substr(joined.rfind(' ') + 1);
      ASSERT_TRUE(ip.ends_with("/32")) << joined;
      m.ip = ip.substr(0, ip.size() - 3);
    }
    // The membership stream brings each the other's address.
    for (int i = 0; i < 2; ++i) {
      auto& other = members[1 - i];
      EXPECT_TRUE(WaitFor(
          [&] { return Has(members[i].ns->Sh({"ip", "-4", "route", "show", "dev", "vz0"}), other.ip); },
          60s))
          << "node " << i + 1 << " never got the other's route\n"
          << members[i].Tail();
    }
  }

  std::string ControlTail() {
    std::lock_guard lk(controlLog->mu);
    return LastOf(controlLog->lines, 40);
  }

  std::unique_ptr<NatLab> lab;
  std::unique_ptr<interop::JsNode> relay;
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // Outlives the process's reader thread, which may still hand over a line.
  std::shared_ptr<Lines> controlLog = std::make_shared<Lines>();
  std::filesystem::path dir;
  std::string bootstraps;
  Member members[2];
};

TEST_F(RelayPathE2E, BehindSymmetricNatsIcmpAndTcpRunOverTheRelayWhichKeepsItsStreams) {
  Join(NatType::kSymmetric);
  ASSERT_FALSE(HasFatalFailure());
  Member& a = members[0];
  Member& b = members[1];
  PingRun ping;
  ASSERT_FALSE(ping.Start(*lab, *a.ns, b.ip));
  ASSERT_TRUE(WaitFor([&] { return ping.Replies() > 0; }, 60s))
      << "no echo reply over the relay\n"
      << a.Tail() << "---\n"
      << b.Tail();
  TcpFlow tcp;
  ASSERT_FALSE(tcp.Start(*b.ns, *a.ns, a.ip, 5301));
  EXPECT_EQ(a.Status(b.peer), "relay");
  EXPECT_EQ(b.Status(a.peer), "relay");

  // Traffic for more than one retiring tick: a relay-only peer keeps its
  // streams, and nothing but the relay carries them.
  const auto from = Clock::now();
  while (Clock::now() < from + kTick + 3s) std::this_thread::sleep_for(200ms);
  const auto to = Clock::now();
  EXPECT_TRUE(tcp.Stop()) << "the TCP flow over the relay broke after " << tcp.Sent() << " bytes";
  ping.Stop();
  EXPECT_GT(tcp.Sent(), 100u * 1024);
  EXPECT_LT(ping.LongestGap(from, to), 3s);
  EXPECT_LT(tcp.LongestGap(from, to), 3s);
  EXPECT_TRUE(a.streams.Retired().empty()) << a.Tail();
  EXPECT_TRUE(b.streams.Retired().empty()) << b.Tail();
  EXPECT_GT(a.streams.LiveRelayed(), 0u);
  EXPECT_GT(b.streams.LiveRelayed(), 0u);
  EXPECT_EQ(a.streams.LiveDirect() + b.streams.LiveDirect(), 0u) << a.Tail() << "---\n" << b.Tail();
  EXPECT_EQ(a.Status(b.peer), "relay");
  EXPECT_EQ(b.Status(a.peer), "relay");
}

TEST_F(RelayPathE2E, BehindConeNatsThePairMovesToDirectOneRelayedStreamPerTickWithoutAPause) {
  // No direct path between the routers until traffic runs over the relay:
  // the members dial each other at once when they learn of each other, and
  // through cone routers those crossing dials can meet, so the first
  // packets might never see the relay. The hole punch's later attempts
  // find the path open.
  const std::string gate = fmt::format(
      "nft add table inet gate && nft add chain inet gate hold '{{ type filter hook forward "
      "priority 0; }}' && nft add rule inet gate hold ip saddr {{ {0}, {1} }} ip daddr {{ {0}, "
      "{1} }} meta l4proto tcp drop",
      kWanIPs[0], kWanIPs[1]);
  if (auto err = lab->Internet().Must({"sh", "-c", gate})) FAIL() << err.Message();
  Join(NatType::kEndpointIndependent);
  ASSERT_FALSE(HasFatalFailure());
  Member& a = members[0];
  Member& b = members[1];
  PingRun ping;
  ASSERT_FALSE(ping.Start(*lab, *a.ns, b.ip));
  ASSERT_TRUE(WaitFor([&] { return ping.Replies() > 0; }, 60s))
      << "no echo reply\n"
      << a.Tail() << "---\n"
      << b.Tail();
  const auto from = Clock::now();
  TcpFlow tcp;
  ASSERT_FALSE(tcp.Start(*b.ns, *a.ns, a.ip, 5301));
  // The first packets could only go through the relay.
  EXPECT_GT(a.streams.RelayedOpened() + b.streams.RelayedOpened(), 0u);
  if (auto err = lab->Internet().Must({"nft", "delete", "table", "inet", "gate"}))
    FAIL() << err.Message();

  ASSERT_TRUE(WaitFor([&] { return a.Status(b.peer) == "p2p"; }, 60s))
      << "no direct connection\n"
      << a.Tail() << "---\n"
      << b.Tail();
  // Every relayed stream retired, one per tick; at most a tick per stream
  // and a tick of slack.
  const size_t relayed = a.streams.RelayedOpened() + b.streams.RelayedOpened();
  EXPECT_TRUE(WaitFor(
      [&] { return a.streams.LiveRelayed() + b.streams.LiveRelayed() == 0; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kTick * (relayed + 1))))
      << a.streams.LiveRelayed() << " + " << b.streams.LiveRelayed() << " relayed streams left\n"
      << a.Tail() << "---\n"
      << b.Tail();
  // Traffic on for a moment on the direct streams alone.
  const auto moved = Clock::now();
  while (Clock::now() < moved + 2s) std::this_thread::sleep_for(100ms);
  const auto to = Clock::now();
  EXPECT_TRUE(tcp.Stop()) << "the TCP flow broke during the move after " << tcp.Sent() << " bytes";
  ping.Stop();
  EXPECT_LT(ping.LongestGap(from, to), 3s);
  EXPECT_LT(tcp.LongestGap(from, to), 3s);

  auto ra = a.streams.Retired(), rb = b.streams.Retired();
  EXPECT_GT(ra.size() + rb.size(), 0u) << "no \"close stream[\" in either log";
  for (const auto* r : {&ra, &rb}) {
    for (size_t i = 1; i < r->size(); ++i)
      EXPECT_GT((*r)[i] - (*r)[i - 1], kTick - 2s) << "two relayed streams retired in one tick";
  }
  EXPECT_GT(a.streams.LiveDirect() + b.streams.LiveDirect(), 0u);
  EXPECT_EQ(b.Status(a.peer), "p2p");
}

}  // namespace
}  // namespace tests::e2e
