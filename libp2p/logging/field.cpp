/*
 * Produces the text forms used in log fields: durations as compact unit strings, strings as quoted
 * and escaped JSON, and floats as plain decimals. FormatDuration builds its text right to left in
 * a stack buffer; FormatFrac and FormatInt each take the current start position w and return the
 * new one.
 */
#include "libp2p/logging/field.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace libp2p::logging {
namespace {

// Writes the fraction of v / 10^prec (".12345") before end, omitting
// trailing zeros, and the point too when the fraction is zero. Returns the
// new start and v / 10^prec.
std::pair<size_t, uint64_t> FormatFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Low digits are dropped until the first nonzero one, and from then on every digit is written,
  // including inner zeros. For v=1500000 and prec 6 this writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so zero needs its own digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t ValidRuneLen(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // Lead bytes C0, C1 and F5 and above are rejected outright, since they can only begin overlong
  // forms or code points beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong three- and four-byte forms and surrogates: E0 80 80 decodes to 0, which is
  // below 0x800, so it returns 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kSecond = 1'000'000'000;
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the magnitude of the most negative count representable.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    // Below a second the unit follows the size: 1500 ns takes three fraction digits and the micro
    // sign, FormatFrac leaves ".5" and 1, giving "1.5µs".
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    // From one second up, nine fraction digits of seconds come first, then minutes and hours by
    // division. For 3720.5 s this gives ".5", then 3720 % 60 = 0 seconds, 62 % 60 = 2 minutes and
    // 1 hour: "1h2m0.5s".
    buf[--w] = 's';
    std::tie(w, u) = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // DEL (0x7F) passes through unescaped because only bytes below 0x20 are treated as control
  // characters.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        out.push_back(static_cast<char>(b));
      } else {
        switch (b) {
          case '\\':
          case '"':
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
      }
      ++i;
      continue;
    }
    const size_t n = ValidRuneLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double v) {
  // JSON has no literal for NaN or infinity, so they are written as quoted strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[400];
  // Fixed form never uses an exponent, so 1e300 is written out as 301 digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace libp2p::logging
