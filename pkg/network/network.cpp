/*
 * Reads per-interface receive and transmit byte counters from the kernel's /proc/net/dev text, and
 * derives traffic over an interval from two samples. collectNetworkStats parses any stream in that
 * format. Get opens the current path, which a mutex guards so tests can swap it while other
 * threads read it. GetSpeed samples twice with a sleep in between and hands both lists to
 * SpeedBetween.
 */
#include "pkg/network/network.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace pkg::network {

namespace {

// Longest line accepted, 65536 bytes without the line feed, before a scan error.
constexpr size_t kMaxLine = 64 * 1024;

std::mutex pathMu;
std::string procNetDev = "/proc/net/dev";

std::string Path() {
  std::lock_guard l(pathMu);
  return procNetDev;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace, so leading, trailing or repeated blanks yield no empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Go's strconv.ParseUint(s, 10, 64) error texts.
base::Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  // from_chars accepts no sign and no leading blanks, so "-2" fails at its first character and
  // reports invalid syntax. The empty string also reports invalid syntax.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range)
    return base::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", s);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return base::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s);
  return v;
}

}  // namespace

void SetProcNetDevPathForTesting(std::string path) {
  std::lock_guard l(pathMu);
  procNetDev = std::move(path);
}

base::Result<std::vector<Stats>> collectNetworkStats(std::istream& in) {
  std::vector<Stats> out;
  std::string line;
  for (;;) {
    line.clear();
    // A line longer than the scanner's buffer is a scan error, as in Go.
    char c;
    bool any = false;
    while (in.get(c)) {
      any = true;
      if (c == '\n') break;
      // The check comes before the push, so a line fails once it would exceed kMaxLine bytes.
      if (line.size() >= kMaxLine)
        return base::New("scan error for /proc/net/dev: bufio.Scanner: token too long");
      line.push_back(c);
    }
    if (!any) break;
    // A trailing carriage return is dropped before parsing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // Both header lines of the real file lack a colon and are skipped here.
    if (colon == std::string::npos) continue;
    std::string_view view(line);
    auto fields = Fields(view.substr(colon + 1));
    // After the colon come eight receive counters, then eight transmit counters. A line with fewer
    // than 16 fields is skipped; field 0 is received bytes and field 8 is sent bytes.
    if (fields.size() < 16) continue;
    // Trimming lets the indented "    lo" match the name compared below.
    std::string name(Trim(view.substr(0, colon)));
    if (name == "lo") continue;
    auto rx = ParseUint(fields[0]);
    if (!rx) return base::Wrapf(rx.error(), "failed to parse rxBytes of {}", name);
    auto tx = ParseUint(fields[8]);
    if (!tx) return base::Wrapf(tx.error(), "failed to parse txBytes of {}", name);
    out.push_back({std::move(name), *rx, *tx});
    // Ends the loop after a last line that had no line feed.
    if (in.eof()) break;
  }
  // Only a hard read failure is an error; reaching end of file is the normal end.
  if (in.bad()) return base::New("scan error for /proc/net/dev: read failed");
  return out;
}

base::Result<std::vector<Stats>> Get() {
  std::string path = Path();
  std::ifstream f(path);
  // The message puts the path before strerror's text, e.g. "open /nonexistent/net/dev: No such
  // file or directory".
  if (!f) return base::Errorf("open {}: {}", path, std::strerror(errno));
  return collectNetworkStats(f);
}

Speed SpeedBetween(const std::vector<Stats>& first, const std::vector<Stats>& second,
                   const std::string& name) {
  auto pick = [&name](const std::vector<Stats>& s) {
    Stats found{name, 0, 0};
    for (const auto& e : s)
      if (e.Name == name) found = e;  // the last one wins
    return found;
  };
  Stats a = pick(first), b = pick(second);
  // Unsigned subtraction: going from 1000 to 1500 gives 500, and a drop from 1000 to 10 wraps to
  // 2^64 - 990.
  return Speed{b.RxBytes - a.RxBytes, b.TxBytes - a.TxBytes};
}

// The interval is slept in the calling thread. An error from either sample is returned as it
// stands.
base::Result<Speed> GetSpeed(const std::string& name, std::chrono::nanoseconds interval) {
  auto first = Get();
  if (!first) return first.error();
  std::this_thread::sleep_for(interval);
  auto second = Get();
  if (!second) return second.error();
  return SpeedBetween(*first, *second, name);
}

}  // namespace pkg::network
