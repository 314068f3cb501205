/*
 * Turns each log entry into one JSON line and sends it to a replaceable sink, or to standard
 * output when no sink is set. A process-wide State, built on first use, holds the minimum level as
 * an atomic and the sink under a mutex. Log checks the level without the lock, formats the line,
 * then takes the lock only to hand the line over. Whole lines from several threads therefore never
 * interleave. SetLogLevel and SetLogOutput may change either setting at any time.
 */
#include "hubcli/logger.h"

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "nexmesh2/mlog/rotating_writer.h"

namespace hubcli {
namespace {

// The level is read on every call without the mutex; only the sink needs it.
struct State {
  std::atomic<int> level{static_cast<int>(LogLevel::INFO)};
  std::mutex mu;  // guards sink
  LogSink sink;
};

// A function-local static is built once, on the first call, even under concurrent first calls.
State& state() {
  static State s;
  return s;
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARN:
      return "WARN";
    case LogLevel::ERROR:
      return "ERROR";
    default:
      // Covers OFF and any value outside the enum.
      return "OFF";
  }
}

// Local time as 2006-01-02T15:04:05.999999999-07:00 ("Z" in UTC), trailing
// zeros of the fraction dropped.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so before the epoch the remainder is negative: ns = -1 gives
  // secs 0, frac -1, corrected to secs -1, frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // tm_gmtoff is seconds east of UTC: 19800 gives "+05:30" (5 h, 1800 s / 60 = 30 min), and -25200
  // gives "-07:00".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string ClientLogger::Format(LogLevel level, std::string_view msg, const char* file, int line) {
  std::string_view f = file ? file : "";
  // Keeps only the base name: "a/b/logger_test.cpp" becomes "logger_test.cpp".
  if (auto slash = f.rfind('/'); slash != std::string_view::npos) f = f.substr(slash + 1);
  // ordered_json keeps insertion order, so the keys always appear in the order set below.
  nlohmann::ordered_json j;
  j["time"] = Rfc3339Nano(std::chrono::system_clock::now());
  j["level"] = LevelName(level);
  j["prefix"] = "zarvex-cli";
  j["file"] = std::string(f);
  j["line"] = line;
  j["message"] = std::string(msg);
  // Replace invalid UTF-8 rather than throw on text from the network.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void ClientLogger::Log(LogLevel level, std::string_view msg, const char* file, int line) {
  State& s = state();
  // With OFF (5) set, even ERROR (4) is dropped.
  if (static_cast<int>(level) < s.level.load(std::memory_order_relaxed)) return;
  // The time is taken before the lock, so lines from different threads can reach the sink out of
  // time order.
  std::string text = Format(level, msg, file, line);
  std::lock_guard lk(s.mu);
  if (s.sink) {
    // The sink runs under the mutex, so a sink that logs or calls SetLogOutput would block on it.
    s.sink(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

ClientLogger& clientLogger() {
  static ClientLogger l;
  return l;
}

void SetLogLevel(LogLevel level) { state().level.store(static_cast<int>(level)); }

void SetLogOutput(LogSink sink) {
  std::lock_guard lk(state().mu);
  state().sink = std::move(sink);
}

void SetLogOutput(std::shared_ptr<nexmesh2::mlog::RotatingWriter> writer) {
  // The lambda shares ownership of the writer, keeping it alive while it is the sink; Write's
  // result is discarded.
  SetLogOutput([w = std::move(writer)](std::string_view line) { (void)w->Write(line); });
}

}  // namespace hubcli
