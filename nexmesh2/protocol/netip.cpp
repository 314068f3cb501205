/*
 * Implements the text forms of Addr and Prefix on top of inet_pton and inet_ntop, plus the bitwise
 * prefix operations. Masked and Contains walk the address bytes, using the whole byte for every
 * full 8 prefix bits and a partial high-bit mask for the byte the prefix ends in.
 */
#include "nexmesh2/protocol/netip.h"

#include <arpa/inet.h>

#include <charconv>

namespace nexmesh2::protocol {

base::Result<Addr> Addr::Parse(std::string_view text) {
  // inet_pton wants a terminated string; addresses are short.
  char buf[INET6_ADDRSTRLEN + 1];
  // Text this long cannot be a valid address, and rejecting it here keeps the copy inside buf;
  // empty text is rejected as well.
  if (text.empty() || text.size() >= sizeof(buf)) {
    return base::Errorf("ParseAddr(\"{}\"): unable to parse IP", text);
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t raw[16];
  // The family is chosen by whether a colon is present, so IPv4 text always goes to AF_INET, which
  // accepts only four dotted parts.
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, raw) == 1) return From4(raw);
  } else if (inet_pton(AF_INET6, buf, raw) == 1) {
    return From16(raw);
  }
  return base::Errorf("ParseAddr(\"{}\"): unable to parse IP", text);
}

bool Addr::Is4In6() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return Is6() && std::memcmp(bytes_.data(), kMapped, 12) == 0;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof(buf));
    return buf;
  }
  if (Is6()) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
    return buf;
  }
  return "invalid IP";
}

Prefix::Prefix(Addr addr, int bits) {
  if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) {
    addr_ = addr;
    bits_ = bits;
  }
}

base::Result<Prefix> Prefix::Parse(std::string_view text) {
  // The last slash splits the text, and everything before it goes to Addr::Parse.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Errorf("netip.ParsePrefix(\"{}\"): no '/'", text);
  }
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr.ok()) {
    return base::Errorf("netip.ParsePrefix(\"{}\"): {}", text, addr.error().Message());
  }
  std::string_view num = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), bits);
  // from_chars accepts a leading minus, so "-1" is parsed and then rejected by bits < 0. A leading
  // zero is refused unless the length is just "0".
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || bits < 0 ||
      bits > addr->BitLen() || (num.size() > 1 && num[0] == '0')) {
    return base::Errorf("netip.ParsePrefix(\"{}\"): bad bits after slash: \"{}\"", text, num);
  }
  return Prefix(*addr, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  uint8_t raw[16] = {};
  auto b = addr_.Bytes();
  for (size_t i = 0; i < b.size(); ++i) {
    // Example: bits_ 20 at byte 2 gives keep 4 and mask 0xf0. Bytes at or past the prefix end stay
    // at their zero initial value.
    int keep = bits_ - static_cast<int>(i) * 8;
    if (keep >= 8) {
      raw[i] = b[i];
    } else if (keep > 0) {
      raw[i] = static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
    }
  }
  return Prefix(addr_.Is4() ? Addr::From4(raw) : Addr::From16(raw), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || a.BitLen() != addr_.BitLen()) return false;
  auto x = addr_.Bytes();
  auto y = a.Bytes();
  int left = bits_;
  // A prefix of 0 bits skips the loop, so it contains every address of its own family.
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((x[i] ^ y[i]) & mask) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace nexmesh2::protocol
