/*
 * Encoders that reproduce the exact bytes of Go's encoding/json output for strings, float64
 * numbers and RFC 3339 times, plus a parser for RFC 3339 text. AppendString escapes ASCII by hand
 * and uses Utf8Len to validate each multi-byte sequence; AppendFloat takes the shortest round-trip
 * digits from std::to_chars and lays them out in fixed or exponent form. Time stores Unix
 * nanoseconds with the UTC offset it is shown in; FormatRFC3339Nano and ParseRFC3339 convert
 * between that and text, and the zero flag stands for Go's zero time.
 */
#include "base/gojson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace base::gojson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  // Reads the byte as unsigned so comparisons against 0x80 and above work for any char signedness.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07;
  } else {
    // Also catches stray continuation bytes and lead bytes beyond four-byte forms.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong encodings, values above U+10FFFF and UTF-16 surrogates, as UTF-8 requires.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    // Only the one bad byte is skipped, so each invalid byte yields its own replacement and
    // decoding resumes at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two code points are escaped even though valid; everything else valid is copied byte
    // for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  // Covers negative zero too, so both zeros print as "0".
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits, then laid out as Go does.
  char buf[64];
  // Example: 1234567.125 gives "1.234567125e+06", so digits becomes "1234567125" and exp10 becomes
  // 6.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the '.'
  int exp10 = std::stoi(sci.substr(e + 1));
  double a = std::fabs(v);
  if (neg) out.push_back('-');
  // Example: 1e21 gives digits "1" and exp10 21, written as "1e+21"; 1.5e-7 becomes "1.5e-7".
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int x = exp10 < 0 ? -exp10 : exp10;
    if (x < 10) {
      out.push_back(static_cast<char>('0' + x));
    } else {
      out += std::to_string(x);
    }
    return;
  }
  // Fixed: the decimal point sits after digit exp10 (0-based from the first).
  int point = exp10 + 1;
  // Example: 0.000001 has exp10 -6, so point is -5 and the output is "0." then five zeros then
  // "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // Example: point 7 splits "1234567125" into "1234567.125".
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  Time t;
  t.zero = false;
  t.unixNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The offset is looked up for the instant's whole second in the local zone, so it follows
  // daylight-saving changes at that moment.
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count());
  struct tm lt;
  localtime_r(&secs, &lt);
  t.offsetSeconds = static_cast<int32_t>(lt.tm_gmtoff);
  return t;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  // The zero time has no Unix value, so it maps to the earliest time_point.
  if (zero) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unixNanos)));
}

std::string FormatRFC3339Nano(const Time& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  // Floors toward negative infinity so the nanosecond part stays in 0..999999999; for example -1
  // ns gives secs -1 and nanos 999999999.
  int64_t secs = t.unixNanos >= 0 ? t.unixNanos / 1000000000 : (t.unixNanos - 999999999) / 1000000000;
  int64_t nanos = t.unixNanos - secs * 1000000000;
  // Adding the offset before gmtime_r makes the broken-down fields show wall-clock time in that
  // offset.
  time_t shown = static_cast<time_t>(secs + t.offsetSeconds);
  struct tm tm;
  gmtime_r(&shown, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // Only hours and minutes of the offset are written; any leftover seconds are not shown.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* v) {
  if (pos + n > s.size()) return false;
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *v = x;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Treats January and February as the end of the previous year so the leap day falls last.
  // Example 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 is
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time \"{}\" as RFC 3339: cannot parse", s); };
  int Y, M, D, h, m, sec;
  // The 4-digit check bounds itself; the length check comes next so the later fixed-position reads
  // stay inside s, with 20 as the shortest form ending in Z.
  if (!Digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &M) || s[7] != '-' ||
      !Digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &m) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  // Day is checked only for the range 1..31, not against the month's length.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but add nothing once scale reaches 0.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point must be followed by at least one digit, so "12.Z" fails.
    if (i == start) return bad();
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // i+3 must be inside s before s[i+3] is read; Digits bounds-checks the minutes itself.
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om)) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Any text after the offset makes the whole input invalid.
  if (i != s.size()) return bad();
  Time t;
  // Go's zero instant written in UTC comes back as the zero Time, so it formats as the zero text
  // again.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && off == 0) return t;  // zero
  t.zero = false;
  t.offsetSeconds = off;
  int64_t days = DaysFromCivil(Y, M, D);
  // Subtracting the offset turns local wall time into UTC; 10:11:12+08:00 gives 02:11:12 UTC.
  int64_t unix = days * 86400 + h * 3600 + m * 60 + sec - off;
  t.unixNanos = unix * 1000000000 + nanos;
  return t;
}

}  // namespace base::gojson
