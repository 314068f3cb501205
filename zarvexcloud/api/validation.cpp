/*
 * Renders the text of a single violation, with its cause chained after it, and of a combined
 * error, and counts the characters of a string the way UTF-8 decoders do. Each multibyte sequence
 * is checked against overlong forms, surrogates and values above U+10FFFF.
 */
#include "zarvexcloud/api/validation.h"

namespace zarvexcloud::api {

std::string ValidationError::Message() const {
  std::string out = "invalid ";
  if (key_) out += "key for ";
  out += messageName_;
  out += '.';
  out += field_;
  out += ": ";
  out += reason_;
  if (cause_) {
    out += " | caused by: ";
    out += cause_.Message();
  }
  return out;
}

// Only the cause is exposed, so matching through the chain reaches an embedded message's own
// errors; with no cause the list is empty.
std::vector<base::Error> ValidationError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

std::string MultiError::Message() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    // The separator goes before every element but the first, so an empty list gives an empty
    // string.
    if (i) out += "; ";
    out += errors_[i].Message();
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t ValidSequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound check makes a sequence cut off by the end of the string count as invalid instead of
  // reading past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  // Lead bytes 0xC0 and 0xC1 fall through to 0, since they can only begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // n grows once per pass, and each pass skips either one whole valid sequence or one byte. For
  // example C3 A9 counts 1, a lone A9 counts 1, and E0 80 80 counts 3 because 0x80 < 0xA0 makes it
  // overlong.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidSequenceAt(s, i);
    i += len ? len : 1;
  }
  return n;
}

}  // namespace zarvexcloud::api
