// Byte-exact pieces of the JSON that Go's encoding/json writes, for files and
// answers whose readers compare bytes: strings with <, > and & escaped as
// \u003c, \u003e, \u0026 (and U+2028/U+2029, invalid UTF-8 as U+FFFD),
// floating-point numbers in Go's shortest form, and RFC 3339 times with as
// many fractional digits as needed.
//
// Decoding is left to nlohmann-json; these are encoders only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::gojson {

// Appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends a float64 as Go's encoding/json does ('f' form for 1e-6 <= |v| <
// 1e21, otherwise exponent form like 1e+21 or 1e-7). NaN and infinities
// are not JSON; they are written as 0.
void AppendFloat(std::string& out, double v);

// A wall-clock instant with the UTC offset it is shown in, like Go's
// time.Time as far as JSON is concerned. The zero value is Go's zero time.
struct Time {
  int64_t unixNanos = 0;
  int32_t offsetSeconds = 0;
  bool zero = true;

  static Time Now();  // local time zone
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // local zone
  std::chrono::system_clock::time_point ToSystem() const;
  bool IsZero() const { return zero; }
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with nanoseconds trimmed of trailing zeros ("Z" for offset 0);
// the zero time gives 0001-01-01T00:00:00Z.
std::string FormatRFC3339Nano(const Time& t);
// Parses what FormatRFC3339Nano writes (and any RFC 3339 text).
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace base::gojson
