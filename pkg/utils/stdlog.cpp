/*
 * Writes the process's standard-error log lines: a local time stamp, the level, the message, then
 * each attribute as key=value in the order given.
 */
#include "pkg/utils/stdlog.h"

#include <unistd.h>

#include <ctime>

#include "base/gojson.h"

namespace pkg::utils {

namespace {
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // Empty values, and values holding a space, control byte, quote, '=' or DEL, are quoted; "a b"
    // is quoted, "ab" stays bare.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}
}  // namespace

std::string FormatStdLine(std::string_view level, std::string_view msg, const StdAttrs& attrs) {
  std::string line(level);
  line += ' ';
  line += msg;
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line += k;
    line += '=';
    line += NeedsQuote(v) ? base::gojson::Quote(v) : v;
  }
  return line;
}

void StdLog(std::string_view level, std::string_view msg, const StdAttrs& attrs) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp + FormatStdLine(level, msg, attrs) + "\n";
  // One write, so lines from several threads do not interleave.
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace pkg::utils
