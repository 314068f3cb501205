// soak: a long run of the whole system under mixed traffic with members
// churning, checking that the agents that stay up keep flat memory, thread
// and descriptor counts.
//
//   soak [--seconds 1800] [--sample 30] [--keep DIR]
//
// As root, in the lab's namespaces: agents 1 and 2 join and stay; agents 3
// and 4 take turns joining, carrying traffic and leaving, and every fourth
// turn the churning agent is killed -9 while joined and started again. All
// the while agent 1 pings agent 2 ten times a second; every round moves
// 2 MiB through TCP between the stayers, a file through agent 2's file drop
// and asks for member lists. Agents 1 and 2 are sampled (their heap, RSS,
// threads and open descriptors) every --sample seconds; the run fails when
// the last fifth of the samples stands above the second fifth by more than
// the allowance below, when more than 5% of the rounds had a failure, or
// when more than 5% of the echoes between the stayers were lost. Every join
// of a churning member is timed to its first echo from a stayer; the run
// prints how those times spread. With --keep, the logs of the agents of a
// failed round are copied there. Exit 0 when it passes, 1 when it fails, 77
// when it cannot run here.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tests/e2e/mesh.h"

namespace {

using namespace std::chrono_literals;
using tests::e2e::Mesh;
namespace fs = std::filesystem;

const auto started = std::chrono::steady_clock::now();

double Elapsed() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

template <typename... A>
void Say(const char* fmt, A... a) {
  std::printf("[%7.1fs] ", Elapsed());
  std::printf(fmt, a...);
  std::printf("\n");
  std::fflush(stdout);
}

struct Sample {
  double at = 0;
  double heapMB = 0, rssMB = 0;
  double threads = 0, fds = 0;
};

// VmRSS of a process as it stands, read before /gc trims the heap.
double RssMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) return std::atof(l.c_str() + 6) / 1024;
  }
  return 0;
}

int OpenFds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// What a process's descriptors point at, counted by kind, and its sockets
// with their states: the first thing to look at when the count grows.
std::string FdKinds(tools::netlab::Netns& ns, pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    std::string t = fs::read_symlink(it->path(), e2).string();
    ++kinds[t.substr(0, t.find_first_of(":["))];
  }
  std::string out;
  for (const auto& [k, n] : kinds) out += "  " + k + " " + std::to_string(n);
  std::string sockets = ns.Sh({"ss", "-tuanp"});
  std::istringstream in(sockets);
  std::map<std::string, int> states;
  for (std::string l; std::getline(in, l);) {
    if (l.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::istringstream cells(l);
    std::string proto, state;
    cells >> proto >> state;
    ++states[proto + "/" + state];
  }
  out += "\n    sockets:";
  for (const auto& [k, n] : states) out += "  " + k + " " + std::to_string(n);
  return out;
}

std::optional<Sample> Take(Mesh& m, int i) {
  const double rss = RssMB(m.At(i).proc->Pid());
  auto r = m.Api(i, "GET", "/gc");
  if (!r.json.is_object()) return std::nullopt;
  Sample s;
  s.at = Elapsed();
  s.heapMB = r.json.value("heap_alloc_mb", 0.0);
  s.rssMB = rss;
  s.threads = r.json.value("num_goroutine", 0.0);
  s.fds = OpenFds(m.At(i).proc->Pid());
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One agent's verdict: the median of the last fifth of its samples against
// that of the second fifth (the first fifth is warm-up: pools, caches and
// the first connections fill).
bool Flat(const std::string& who, const std::vector<Sample>& s) {
  if (s.size() < 10) {
    Say("%s: only %zu samples, too few to judge", who.c_str(), s.size());
    return false;
  }
  const size_t fifth = s.size() / 5;
  auto med = [&](size_t from, size_t to, double Sample::*f) {
    std::vector<double> v;
    for (size_t k = from; k < to; ++k) v.push_back(s[k].*f);
    return Median(v);
  };
  struct Check {
    const char* name;
    double Sample::*field;
    double factor, slack;
  };
  const Check checks[] = {{"heap MB", &Sample::heapMB, 1.5, 8},
                          {"RSS MB", &Sample::rssMB, 1.3, 16},
                          {"threads", &Sample::threads, 1.0, 4},
                          {"fds", &Sample::fds, 1.0, 16}};
  bool ok = true;
  for (const auto& c : checks) {
    double base = med(fifth, 2 * fifth, c.field);
    double end = med(s.size() - fifth, s.size(), c.field);
    double limit = base * c.factor + c.slack;
    bool pass = end <= limit;
    ok &= pass;
    Say("%s %-8s second fifth %8.1f  last fifth %8.1f  limit %8.1f  %s", who.c_str(), c.name, base,
        end, limit, pass ? "ok" : "GROWING");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("soak: mixed traffic with members churning; memory and task counts must stay flat");
  int seconds = 1800;
  int sampleEvery = 30;
  app.add_option("--seconds", seconds, "length of the run")->check(CLI::Range(30, 86400));
  app.add_option("--sample", sampleEvery, "seconds between samples")->check(CLI::Range(1, 600));
  std::string keep;
  app.add_option("--keep", keep, "directory the logs of a failed round's agents are copied to");
  CLI11_PARSE(app, argc, argv);
  if (auto why = tests::e2e::WhyNot(); !why.empty()) {
    std::fprintf(stderr, "soak needs root and /dev/net/tun: %s\n", why.c_str());
    return 77;
  }
  // Ctrl-C ends the run early and still gives the verdict.
  static std::atomic<bool> stop{false};
  signal(SIGINT, [](int) { stop = true; });
  signal(SIGPIPE, SIG_IGN);

  Say("lab: development services and 4 agents");
  auto made = Mesh::New({.nodes = 4});
  if (!made.ok()) {
    Say("set-up failed: %s", made.error().Message().c_str());
    return 1;
  }
  Mesh& m = **made;
  for (int i : {1, 2}) {
    if (auto err = m.Join(i)) {
      Say("%s", err.Message().c_str());
      return 1;
    }
  }
  if (!m.WaitMembers(1, {2}, 60s) || !m.WaitMembers(2, {1}, 60s)) {
    Say("the stayers never listed each other");
    return 1;
  }
  const std::string ip1 = m.OverlayIP(1), ip2 = m.OverlayIP(2);
  Say("stayers joined: node-1 %s, node-2 %s", ip1.c_str(), ip2.c_str());
  auto ping = m.Lab().Spawn(m.Ns(1), {"ping", "-n", "-q", "-i", "0.1", "-W", "1", ip2});
  if (!ping.ok()) return 1;

  std::map<int, std::vector<Sample>> samples;
  std::mt19937 rng(7);
  int rounds = 0, failedRounds = 0, churns = 0, kills = 0;
  std::vector<double> listed, reached;  // seconds from a churning join
  auto nextSample = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto sampleIfDue = [&] {
    if (std::chrono::steady_clock::now() < nextSample) return;
    nextSample += std::chrono::seconds(sampleEvery);
    for (int i : {1, 2}) {
      auto s = Take(m, i);
      if (!s) {
        Say("node-%d: no /gc answer", i);
        continue;
      }
      samples[i].push_back(*s);
      Say("node-%d heap %.0f MB  RSS %.0f MB  threads %.0f  fds %.0f", i, s->heapMB, s->rssMB,
          s->threads, s->fds);
    }
  };

  while (!stop && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    std::vector<std::string> failures;
    auto need = [&](bool ok, const std::string& what) {
      if (!ok) failures.push_back(what);
      return ok;
    };
    sampleIfDue();
    need(m.TcpRoundTrip(1, 2, ip2, 2 << 20, 6000 + rounds % 500), "TCP 1->2");

    // One churning member: join, traffic, then leave (or crash).
    const int c = 3 + rounds % 2;
    ++churns;
    const double joinedAt = Elapsed();
    if (need(!m.Join(c), "join of node-" + std::to_string(c)) &&
        need(m.WaitMembers(1, {2, c}, 30s), "node-1 listing node-" + std::to_string(c))) {
      const double listedAt = Elapsed() - joinedAt;
      // The first echo from a stayer, timed from the join's answer.
      bool echoed = false;
      for (int t = 0; t < 10 && !echoed; ++t) {
        int rc = -1;
        m.Ns(c).Sh({"ping", "-n", "-c", "1", "-W", "1", ip1}, &rc);
        echoed = rc == 0;
      }
      if (echoed) {
        listed.push_back(listedAt);
        reached.push_back(Elapsed() - joinedAt);
      }
      need(echoed, "ping from node-" + std::to_string(c));
      need(m.TcpRoundTrip(c, 2, ip2, 512 << 10, 7000 + rounds % 500),
           "TCP from node-" + std::to_string(c));
    }
    sampleIfDue();
    if (rounds % 4 == 0) {
      ++kills;
      m.StopAgent(c, SIGKILL);
      need(!m.StartAgent(c), "restart of node-" + std::to_string(c));
    }
    auto closed = m.Api(c, "POST", "/api/zarvex/close");
    need(closed.json.is_object() && closed.json.value("code", 0) == 200,
         "close of node-" + std::to_string(c));
    need(m.WaitMembers(1, {2}, 30s), "node-1 dropping node-" + std::to_string(c));

    // A file through node 2's file drop.
    std::string file((2 << 20) + rng() % 100000, '\0');
    for (auto& ch : file) ch = static_cast<char>(rng());
    const std::string id = "soak-" + std::to_string(rounds);
    auto created = m.Api(
        2, "POST", "/api/tasks",
        nlohmann::json{{"id", id}, {"file_name", "soak.bin"}, {"file_size", file.size()}}.dump());
    if (need(created.status == 200, "file task")) {
      for (size_t k = 0; k * (1 << 20) < file.size(); ++k) {
        auto r = m.Upload(2, "/api/tasks/" + id + "/chunks/" + std::to_string(k), "chunk",
                          file.substr(k << 20, 1 << 20));
        need(r.status == 200, "chunk upload");
      }
      auto got = m.Api(2, "GET", "/api/tasks/" + id + "/download");
      need(got.status == 200 && got.body == file, "file download");
      need(m.Api(2, "DELETE", "/api/tasks/" + id).status == 200, "file delete");
    }
    need(m.Rows(1).size() >= 2 && m.Rows(2).size() >= 2, "member lists");

    if (!failures.empty()) {
      ++failedRounds;
      std::string all;
      for (const auto& f : failures) all += (all.empty() ? "" : ", ") + f;
      Say("round %d failed: %s", rounds, all.c_str());
      if (!keep.empty()) {
        for (int i : {1, 2, c}) {
          std::error_code ec;
          auto to = fs::path(keep) / ("round-" + std::to_string(rounds)) / m.At(i).name;
          fs::create_directories(to, ec);
          fs::copy(m.At(i).dir / "data" / "logs", to, fs::copy_options::recursive, ec);
        }
      }
    }
  }

  kill((*ping)->Pid(), SIGINT);
  auto summary = (*ping)->WaitLine("packet loss", 10s);
  double loss = 100;
  if (summary.ok()) {
    auto at = summary->find("% packet loss");
    auto from = summary->rfind(' ', at);
    loss = std::atof(summary->c_str() + from + 1);
    Say("stayers' echoes: %s", summary->c_str());
  }
  Say("%d rounds (%d with a failure), %d joins and leaves of churning members, %d of them killed "
      "-9",
      rounds, failedRounds, churns, kills);
  auto spread = [](const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    Say("join to %s: median %.2fs  90th %.2fs  max %.2fs (%zu joins)", what, v[v.size() / 2],
        v[v.size() * 9 / 10], v.back(), v.size());
  };
  spread("listed by node-1", listed);
  spread("first echo from node-1", reached);
  bool ok = true;
  for (int i : {1, 2}) {
    ok &= Flat("node-" + std::to_string(i), samples[i]);
    Say("node-%d descriptors:%s", i, FdKinds(m.Ns(i), m.At(i).proc->Pid()).c_str());
  }
  if (!m.At(1).proc->Running() || !m.At(2).proc->Running()) {
    Say("a stayer died");
    ok = false;
  }
  if (failedRounds * 20 > rounds) {
    Say("too many failed rounds");
    ok = false;
  }
  if (loss > 5) {
    Say("too many echoes lost between the stayers (%.1f%%)", loss);
    ok = false;
  }
  Say("soak %s", ok ? "PASSED" : "FAILED");
  return ok ? 0 : 1;
}
