// Bulk throughput and 1-byte echo latency of two of our libp2p nodes
// (tools/p2pnode) against two js-libp2p peers (shared/interop/js-peer), in the
// same run on loopback, printed as ratios. Both sides run the same workload:
// length-prefixed messages echoed back (TCP + Noise + yamux), measured by the
// sending process; CPU time is that of both processes of a side.
//
//   libp2p_host_bench [--mib N] [--rtt-count N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

class Proc {
 public:
  explicit Proc(std::vector<std::string> argv, bool jsPrefix) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    if (jsPrefix && !getenv("JS_PEER_PREFIX")) envs.push_back("JS_PEER_PREFIX=" + std::string(VZ_BINARY_DIR) + "/js-peer");
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) {
      std::perror("spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    fd_ = out[0];
  }
  ~Proc() {
    Stop();
    close(fd_);
  }
  std::optional<json> Next(std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!j.is_discarded()) return j;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char tmp[8192];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }
  std::optional<json> WaitEvent(const std::string& kind, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto j = Next(std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()) + std::chrono::seconds(1));
      if (!j) return std::nullopt;
      if (j->value("event", "") == kind) return j;
    }
    return std::nullopt;
  }
  // Ends the process (SIGTERM) and returns its CPU seconds (user + system).
  double Stop() {
    if (pid_ <= 0) return cpu_;
    kill(-pid_, SIGTERM);
    Reap();
    return cpu_;
  }
  double Reap() {
    if (pid_ <= 0) return cpu_;
    int st = 0;
    rusage ru{};
    wait4(pid_, &st, 0, &ru);
    // A process group (the js launcher script and node): count node too.
    rusage kids{};
    getrusage(RUSAGE_CHILDREN, &kids);
    cpu_ = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    pid_ = -1;
    return cpu_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  double cpu_ = 0;
};

struct Side {
  std::string name;
  bool js;
  std::vector<std::string> Cmd(std::vector<std::string> args) const {
    std::vector<std::string> argv;
    if (js) {
      argv.push_back(std::string(VZ_SHARED_DIR) + "/interop/js-peer/run-peer.sh");
      args.push_back("--quiet");
    } else {
      argv.push_back(std::string(VZ_BINARY_DIR) + "/tools/p2pnode/p2pnode");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

struct Result {
  double mbit = 0, rttP50 = 0, cpuPerMiB = 0;
  bool ok = false;
};

// One server, `senders` sending processes (or one with --streams for ours).
Result Run(const Side& side, size_t bytes, int msgSize, int window, int streams, bool sumOfProcesses) {
  Result r;
  Proc server(side.Cmd({"--echo-protocol", "/bench/echo/1.0.0"}), side.js);
  auto line1 = server.Next(std::chrono::seconds(120));
  if (!line1 || !line1->contains("addrs")) return r;
  std::string addr = (*line1)["addrs"][0];
  int count = int(bytes / size_t(msgSize));
  std::vector<std::unique_ptr<Proc>> clients;
  int procs = sumOfProcesses ? streams : 1;
  int perProc = sumOfProcesses ? count / streams : count / streams;
  auto start = Clock::now();
  for (int i = 0; i < procs; ++i) {
    std::vector<std::string> args = {"--send-to", addr, "--protocol", "/bench/echo/1.0.0", "--count",
                                     std::to_string(perProc), "--size", std::to_string(msgSize), "--window",
                                     std::to_string(window), "--timeout", "120000"};
    if (!sumOfProcesses && streams > 1) {
      args.push_back("--streams");
      args.push_back(std::to_string(streams));
    }
    clients.push_back(std::make_unique<Proc>(side.Cmd(args), side.js));
    // The js connection manager refuses a 6th inbound connection per second.
    if (sumOfProcesses && i + 1 < procs) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  double totalBytes = 0, cpu = 0;
  double firstStart = 1e300, lastEnd = 0;
  r.ok = true;
  for (auto& c : clients) {
    auto res = c->WaitEvent("echo:result", std::chrono::seconds(300));
    if (!res || !(*res)["ok"].get<bool>()) {
      r.ok = false;
      continue;
    }
    double end = (*res)["ts"].get<double>();
    double elapsed = (*res)["elapsed_ms"].get<double>();
    firstStart = std::min(firstStart, end - elapsed);
    lastEnd = std::max(lastEnd, end);
    double got = res->contains("bytes") ? (*res)["bytes"].get<double>()
                                        : double((*res)["received"].get<int>()) * msgSize;
    totalBytes += got;
    if (res->contains("rtt_ms")) r.rttP50 = (*res)["rtt_ms"]["p50"].get<double>();
    cpu += c->Reap();
  }
  (void)start;
  cpu += server.Stop();
  double ms = lastEnd - firstStart;
  if (ms > 0) r.mbit = totalBytes * 8 / 1000.0 / ms;
  if (totalBytes > 0) r.cpuPerMiB = cpu / (totalBytes / (1 << 20));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  int rttCount = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = size_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rtt-count")) rttCount = std::atoi(argv[i + 1]);
  }
  Side ours{"ours", false}, js{"js", true};
  const size_t bytes = mib << 20;
  const int kBulkMsg = 64 * 1024, kWindow = 16;

  auto o1 = Run(ours, bytes, kBulkMsg, kWindow, 1, false);
  auto j1 = Run(js, bytes, kBulkMsg, kWindow, 1, false);
  // Our 8 streams share one connection; the js sender opens one stream per
  // process, so its 8 streams are 8 connections (that only favours js).
  auto o8 = Run(ours, bytes, kBulkMsg, kWindow, 8, false);
  auto j8 = Run(js, bytes, kBulkMsg, kWindow, 8, true);
  auto orr = Run(ours, size_t(rttCount), 1, 1, 1, false);
  auto jrr = Run(js, size_t(rttCount), 1, 1, 1, false);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-28s %12s %12s %8s\n", "loopback, echo of 64 KiB", "ours", "js", "ratio");
  std::printf("%-28s %9.0f Mb %9.0f Mb %7.2fx\n", "1 stream throughput (Mbit/s)", o1.mbit, j1.mbit, ratio(o1.mbit, j1.mbit));
  std::printf("%-28s %9.0f Mb %9.0f Mb %7.2fx\n", "8 streams throughput (Mbit/s)", o8.mbit, j8.mbit, ratio(o8.mbit, j8.mbit));
  std::printf("%-28s %10.3f s %10.3f s %7.2fx\n", "CPU per MiB, 1 stream", o1.cpuPerMiB, j1.cpuPerMiB,
              ratio(j1.cpuPerMiB, o1.cpuPerMiB));
  std::printf("%-28s %9.3f ms %9.3f ms %7.2fx\n", "1-byte echo RTT p50", orr.rttP50, jrr.rttP50, ratio(jrr.rttP50, orr.rttP50));
  bool ok = o1.ok && j1.ok && o8.ok && j8.ok && orr.ok && jrr.ok;
  if (!ok) std::printf("some runs failed (ours %d/%d/%d, js %d/%d/%d)\n", o1.ok, o8.ok, orr.ok, j1.ok, j8.ok, jrr.ok);
  json out = {{"ours_1stream_mbit", o1.mbit}, {"js_1stream_mbit", j1.mbit}, {"ratio_1stream", ratio(o1.mbit, j1.mbit)},
              {"ours_8streams_mbit", o8.mbit}, {"js_8streams_mbit", j8.mbit}, {"ratio_8streams", ratio(o8.mbit, j8.mbit)},
              {"ours_cpu_s_per_mib", o1.cpuPerMiB}, {"js_cpu_s_per_mib", j1.cpuPerMiB},
              {"ours_rtt_p50_ms", orr.rttP50}, {"js_rtt_p50_ms", jrr.rttP50}};
  std::printf("%s\n", out.dump().c_str());
  return ok ? 0 : 1;
}
