#include <fmt/format.h>
#include <utf8proc.h>

#include "cmd/cmd.h"
#include "pkg/i18n/i18n.h"

namespace cmd {

namespace {
// Walks s code point by code point; invalid bytes count as one cell each.
template <class F>
void ForEachRune(const std::string& s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    int width = 1;
    if (n <= 0) {
      n = 1;
    } else {
      width = utf8proc_charwidth(cp);
      if (width < 0) width = 0;
    }
    if (!f(i, static_cast<size_t>(n), width)) return;
    i += static_cast<size_t>(n);
  }
}

}  // namespace

int StringWidth(const std::string& s) {
  int w = 0;
  ForEachRune(s, [&](size_t, size_t, int cw) {
    w += cw;
    return true;
  });
  return w;
}

std::string Truncate(const std::string& s, int w, const std::string& tail) {
  if (StringWidth(s) <= w) return s;
  const int room = w - StringWidth(tail);
  int width = 0;
  size_t pos = s.size();
  ForEachRune(s, [&](size_t at, size_t, int cw) {
    if (width + cw > room) {
      pos = at;
      return false;
    }
    width += cw;
    return true;
  });
  return s.substr(0, pos) + tail;
}

std::string FillRight(const std::string& s, int w) {
  const int width = StringWidth(s);
  return width >= w ? s : s + std::string(static_cast<size_t>(w - width), ' ');
}

std::string FormatMemberTable(const std::vector<MemberRow>& rows, const std::string& language) {
  auto t = [&](const char* key) { return pkg::i18n::TIn(language, key); };
  std::string out;
  // Filled by display cells like the rows, so Chinese headers stand over
  // their columns.
  out += FillRight(t("name"), 40) + " " + FillRight(t("ip"), 18) + " " + FillRight(t("os"), 12) +
         " " + FillRight(t("mode"), 20) + " " + FillRight(t("rtt"), 12) + " " +
         FillRight(t("status"), 12) + "\n";
  out += std::string(119, '-') + "\n";
  for (const auto& r : rows) {
    // Rows without a round-trip time (the own row among them) mark a cut
    // name with "..."; measured rows are cut silently.
    const std::string name = r.rtt == 0 ? Truncate(r.name, 36, "...") : Truncate(r.name, 40, "");
    out += FillRight(name, 40) + " " + FillRight(r.ip, 18) + " " +
           FillRight(Truncate(r.OsName, 12, ""), 12) + " " +
           FillRight(Truncate(r.mode, 20, ""), 20) + " " + FillRight(std::to_string(r.rtt), 12) +
           " " + FillRight(r.status, 12) + "\n";
  }
  return out;
}

}  // namespace cmd
