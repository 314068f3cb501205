/*
 * Converts between bytes and Base58 text by schoolbook base conversion on a digit buffer kept
 * least significant first. Each leading zero byte maps to one '1' character, and each leading '1'
 * maps back to one zero byte. Encoding indexes the alphabet directly. Decoding goes through a
 * 128-entry reverse table built at compile time, and QuoteRune formats a rejected character for
 * the error message.
 */
#include "libp2p/core/base58.h"

#include <array>

namespace libp2p::core {

namespace {

// Every ASCII code starts at -1 and only alphabet characters get their digit index, so '0', 'O',
// 'I' and 'l' stay invalid.
constexpr std::array<int8_t, 128> MakeDecodeTable() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) t[uint8_t(kBase58Alphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

// A character below 128 as Go's %q prints a rune: in single quotes, with
// the quote and the backslash escaped, C escapes for \a \b \f \n \r \t \v,
// and \xNN for the other control characters and DEL.
std::string QuoteRune(unsigned char c) {
  std::string q = "'";
  switch (c) {
    case '\'':
      q += "\\'";
      break;
    case '\\':
      q += "\\\\";
      break;
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    default:
      // Control characters without a named escape, and DEL, become two lowercase hex digits, high
      // nibble first: 0x1f gives \x1f.
      if (c < 0x20 || c == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else {
        q += char(c);
      }
  }
  return q + "'";
}

}  // namespace

std::string Base58Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.38
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1);
  size_t used = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    // Multiplies the number held in digits by 256 and adds this byte. The inner loop runs past
    // used while carry remains, which grows the number. For 0x61, carry 97 yields digits {39, 1},
    // later written as '2' then 'g', giving "2g".
    uint32_t carry = data[i];
    size_t j = 0;
    for (; j < used || carry; ++j) {
      uint32_t v = uint32_t(digits[j]) * 256 + carry;
      digits[j] = uint8_t(v % 58);
      carry = v / 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  // digits is least significant first, so it is emitted from the top. All-zero input leaves used
  // at 0 and yields only the '1's, and empty input yields an empty string.
  for (size_t i = used; i-- > 0;) out.push_back(kBase58Alphabet[digits[i]]);
  return out;
}

base::Result<std::vector<uint8_t>> Base58Decode(std::string_view text) {
  if (text.empty()) return base::New("zero length string");
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes(text.size() * 733 / 1000 + 1);  // log(58)/log(256)
  size_t used = 0;
  for (char ch : text.substr(ones)) {
    auto c = static_cast<unsigned char>(ch);
    // Checked before the lookup, since kDecode has only 128 entries.
    if (c > 127) return base::New("high-bit set on invalid digit");
    int8_t d = kDecode[c];
    if (d < 0) return base::Errorf("invalid base58 digit ({})", QuoteRune(c));
    uint32_t carry = uint32_t(d);
    size_t j = 0;
    for (; j < used || carry; ++j) {
      // The same conversion in the other direction: multiply by 58, add the digit, keep the low
      // byte and carry the rest. "2g" builds 1, then 1*58+39 = 97.
      uint32_t v = uint32_t(bytes[j]) * 58 + carry;
      bytes[j] = uint8_t(v & 0xff);
      carry = v >> 8;
    }
    used = j;
  }
  std::vector<uint8_t> out(ones, 0);
  out.reserve(ones + used);
  for (size_t i = used; i-- > 0;) out.push_back(bytes[i]);
  return out;
}

}  // namespace libp2p::core
