/*
 * Maps Level values to display names and back through one table, where a level's row is its value
 * plus one. The name functions fall back to an INVALID spelling outside the table, and parsing
 * compares lowercased input with the same rows.
 */
#include "libp2p/logging/level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace libp2p::logging {
namespace {

struct Names {
  std::string_view capital;
  std::string_view color;
  std::string_view lower;
};

// Rows must keep the enum's numeric order from Debug up, because Lookup and ParseLevel both
// convert between row and level by one.
constexpr std::array<Names, 7> kNames = {{
    {"DEBUG", "\x1b[35mDEBUG\x1b[0m", "debug"},
    {"INFO", "\x1b[34mINFO\x1b[0m", "info"},
    {"WARN", "\x1b[33mWARN\x1b[0m", "warn"},
    {"ERROR", "\x1b[31mERROR\x1b[0m", "error"},
    {"DPANIC", "\x1b[31mDPANIC\x1b[0m", "dpanic"},
    {"PANIC", "\x1b[31mPANIC\x1b[0m", "panic"},
    {"FATAL", "\x1b[31mFATAL\x1b[0m", "fatal"},
}};

const Names* Lookup(Level l) {
  // Debug (-1) lands on row 0. Invalid (6) gives 7, which is outside the table, so the result is
  // null.
  const int i = static_cast<int>(l) + 1;
  if (i < 0 || i >= static_cast<int>(kNames.size())) return nullptr;
  return &kNames[static_cast<size_t>(i)];
}

}  // namespace

std::string_view CapitalName(Level l) {
  const Names* n = Lookup(l);
  return n ? n->capital : std::string_view("INVALID");
}

std::string_view CapitalColorName(Level l) {
  const Names* n = Lookup(l);
  return n ? n->color : std::string_view("INVALID");
}

std::string_view LowercaseName(Level l) {
  const Names* n = Lookup(l);
  return n ? n->lower : std::string_view("invalid");
}

base::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::Info;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].lower == lower) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  // Quotes and backslashes get a backslash so the name stays delimited in the error text: a"b
  // appears as "a\"b".
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return base::Errorf("unrecognized level: \"{}\"", quoted);
}

Level LevelOrInfo(std::string_view text) {
  auto r = ParseLevel(text);
  return r.ok() ? *r : Level::Info;
}

}  // namespace libp2p::logging
