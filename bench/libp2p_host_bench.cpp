// Bulk throughput, CPU cost and 1-byte echo latency of our libp2p node
// (tools/p2pnode) against js-libp2p (tests/interop/jsnode), in the same run
// on loopback, printed as ratios. Both sides run the same workload: a sender
// writes length-prefixed messages on streams of one connection (TCP + Noise
// + yamux) and the server echoes them back. For each message size 1 GiB is
// sent; time and CPU run from the first byte sent to the last echo read
// (start-up and the dial excluded); CPU is the sender's plus the server's.
//
//   libp2p_host_bench [--mib N] [--rtt-count N] [--only SIZExSTREAMS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/jsnode/js_node.h"

extern char** environ;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// CPU milliseconds (user + system) a process has used so far.
double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// One p2pnode process speaking JSON lines on its stdout.
class Proc {
 public:
  explicit Proc(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
      std::perror("spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    fd_ = out[0];
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    close(fd_);
  }
  pid_t Pid() const { return pid_; }
  // The next JSON line that has "event" == kind (or any line when kind is empty).
  std::optional<json> Wait(const std::string& kind, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto j = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!j.is_discarded() && (kind.empty() || j.value("event", "") == kind)) return j;
        continue;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char tmp[8192];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

struct Result {
  double mbit = 0, cpuMsPerGiB = 0, rttP50 = 0;
  bool ok = false;
};

constexpr const char* kProto = "/bench/echo/1.0.0";

Result FromAnswer(const json& res, double serverCpuMs, int size) {
  Result r;
  r.ok = res.value("ok", false) && res.value("mismatched", 1) == 0;
  double ms = res.value("elapsed_ms", 0.0);
  double bytes = double(res.value("received", 0)) * size;
  if (ms > 0) r.mbit = bytes * 8 / 1000.0 / ms;
  if (bytes > 0)
    r.cpuMsPerGiB = (res.value("cpu_ms", 0.0) + serverCpuMs) / (bytes / double(1 << 30));
  if (res.contains("rtt_ms")) r.rttP50 = res["rtt_ms"].value("p50", 0.0);
  return r;
}

// count: messages in all, spread over the streams.
Result RunOurs(int count, int size, int window, int streams) {
  const std::string node = std::string(VZ_BINARY_DIR) + "/tools/p2pnode/p2pnode";
  Proc server({node, "--echo-protocol", kProto});
  auto first = server.Wait("", std::chrono::seconds(30));
  if (!first || !first->contains("addrs") || (*first)["addrs"].empty()) return {};
  std::string addr = (*first)["addrs"][0];
  const double cpu0 = ProcessCpuMs(server.Pid());
  Proc sender({node, "--send-to", addr, "--protocol", kProto, "--count",
               std::to_string(count / streams), "--size", std::to_string(size), "--window",
               std::to_string(window), "--streams", std::to_string(streams), "--timeout",
               "600000"});
  auto res = sender.Wait("echo:result", std::chrono::seconds(900));
  if (!res) return {};
  return FromAnswer(*res, ProcessCpuMs(server.Pid()) - cpu0, size);
}

Result RunJs(int count, int size, int window, int streams) {
  json quiet = {{"quiet", true}};
  auto server = interop::JsNode::Start({{"listen", {"/ip4/127.0.0.1/tcp/0"}},
                                        {"echo", {kProto}},
                                        {"echoEvents", false},
                                        {"quiet", true}});
  if (!server.ok()) {
    std::fprintf(stderr, "js server: %s\n", server.error().Message().c_str());
    return {};
  }
  auto sender = interop::JsNode::Start(quiet);
  if (!sender.ok()) return {};
  json u0 = (*server)->Call("usage");
  json res = (*sender)->Call("echo",
                             {{"addr", (*server)->Addr()},
                              {"protocol", kProto},
                              {"count", count},
                              {"size", size},
                              {"window", window},
                              {"streams", streams},
                              {"timeout", 900000}},
                             std::chrono::seconds(900));
  json u1 = (*server)->Call("usage");
  if (!res.value("ok", false)) std::fprintf(stderr, "js echo: %s\n", res.dump().c_str());
  return FromAnswer(res, u1.value("cpu_ms", 0.0) - u0.value("cpu_ms", 0.0), size);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int rttCount = 2000;
  std::string only;  // one row, as its key in the JSON summary (e.g. 65536x8)
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = size_t(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rtt-count")) rttCount = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  const size_t bytes = mib << 20;
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  json out = json::object();
  bool ok = true;
  std::printf("%-34s %12s %12s %8s %14s %14s %8s\n", "loopback echo, one connection", "ours Mbit/s",
              "js Mbit/s", "ratio", "ours CPU s/GiB", "js CPU s/GiB", "ratio");
  struct Row {
    int size, streams;
  };
  for (Row row :
       {Row{1024, 1}, Row{64 * 1024, 1}, Row{1 << 20, 1}, Row{4 << 20, 1}, Row{64 * 1024, 8}}) {
    std::string key = std::to_string(row.size) + "x" + std::to_string(row.streams);
    if (!only.empty() && key != only) continue;
    const int count = int(bytes / size_t(row.size));
    // About 1 MiB in flight per stream, at least two messages.
    const int window = std::max(2, (1 << 20) / row.size);
    auto o = RunOurs(count, row.size, window, row.streams);
    auto j = RunJs(count, row.size, window, row.streams);
    ok = ok && o.ok && j.ok;
    char label[64];
    std::snprintf(label, sizeof label, "%d KiB messages, %d stream%s", row.size / 1024, row.streams,
                  row.streams > 1 ? "s" : "");
    std::printf("%-34s %12.0f %12.0f %7.2fx %14.2f %14.2f %7.2fx%s\n", label, o.mbit, j.mbit,
                ratio(o.mbit, j.mbit), o.cpuMsPerGiB / 1e3, j.cpuMsPerGiB / 1e3,
                ratio(j.cpuMsPerGiB, o.cpuMsPerGiB), o.ok && j.ok ? "" : "  (a run failed)");
    std::printf(
        "ratio: host echo throughput, %s, against js-libp2p: ours %.0f Mbit/s, js %.0f Mbit/s "
        "%.2fx\n",
        label, o.mbit, j.mbit, ratio(o.mbit, j.mbit));
    out[key] = {{"ours_mbit", o.mbit},
                {"js_mbit", j.mbit},
                {"ours_cpu_ms_per_gib", o.cpuMsPerGiB},
                {"js_cpu_ms_per_gib", j.cpuMsPerGiB}};
  }
  if (rttCount <= 0) {
    std::printf("%s\n", out.dump().c_str());
    return ok ? 0 : 1;
  }
  auto orr = RunOurs(rttCount, 1, 1, 1);
  auto jrr = RunJs(rttCount, 1, 1, 1);
  ok = ok && orr.ok && jrr.ok;
  std::printf("%-34s %9.3f ms %9.3f ms %7.2fx\n", "1-byte echo RTT p50", orr.rttP50, jrr.rttP50,
              ratio(jrr.rttP50, orr.rttP50));
  out["rtt_p50_ms"] = {{"ours", orr.rttP50}, {"js", jrr.rttP50}};
  std::printf("%s\n", out.dump().c_str());
  return ok ? 0 : 1;
}
