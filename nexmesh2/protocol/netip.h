// IP addresses and prefixes as small values, in the manner of Go's netip.
//
// Addr is 4 bytes (IPv4) or 16 bytes (IPv6) or invalid (the zero value).
// Equality is exact, family included: the IPv4-mapped IPv6 address
// ::ffff:1.2.3.4 is a 16-byte address and never equals 1.2.3.4.
// Prefix is an address with a prefix length; its host bits are kept as given
// (10.0.0.1/24 stays 10.0.0.1/24), Masked() clears them.
// Both are trivially copyable and allocate nothing except in String().
#pragma once

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nexmesh2::protocol {

class Addr {
 public:
  Addr() = default;  // invalid

  static Addr From4(const uint8_t* b) {
    Addr a;
    a.Set4(b);
    return a;
  }
  static Addr From16(const uint8_t* b) {
    Addr a;
    a.Set16(b);
    return a;
  }
  // In place, for the packet path. All 16 bytes go out in one store: a
  // zero fill followed by a narrower copy would leave a later whole-address
  // load spanning two stores, which the CPU cannot forward and stalls on.
  void Set4(const uint8_t* b) {
    uint32_t v;
    std::memcpy(&v, b, 4);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes_.data()),
                     _mm_cvtsi32_si128(static_cast<int>(v)));
#else
    bytes_ = {};
    std::memcpy(bytes_.data(), &v, 4);
#endif
    bits_ = 32;
  }
  void Set16(const uint8_t* b) {
    std::memcpy(bytes_.data(), b, 16);
    bits_ = 128;
  }
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t raw[4] = {a, b, c, d};
    return From4(raw);
  }
  // Parses the text form ("10.0.0.1", "fd00::1"); no zone, no brackets.
  static base::Result<Addr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // 32, 128, or 0 when invalid.
  int BitLen() const { return bits_; }
  // The address bytes: 4 or 16 of them, none when invalid.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), static_cast<size_t>(bits_ / 8)}; }
  // "invalid IP" for the zero value, as Go prints it.
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.bits_ == b.bits_ && a.bytes_ == b.bytes_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};  // unused tail bytes stay zero
  uint8_t bits_ = 0;
};

class Prefix {
 public:
  Prefix() = default;  // invalid
  // Invalid when bits is out of range for the address family.
  Prefix(Addr addr, int bits);

  // Parses "10.0.0.1/24" or "fd00::/64"; the address keeps its host bits.
  static base::Result<Prefix> Parse(std::string_view text);

  bool IsValid() const { return bits_ >= 0; }
  const Addr& Address() const { return addr_; }
  // The prefix length, -1 when invalid.
  int Bits() const { return bits_; }
  // The same prefix with every host bit cleared; invalid stays invalid.
  Prefix Masked() const;
  // True when a is of the same family and its first Bits() bits match.
  bool Contains(const Addr& a) const;
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

}  // namespace nexmesh2::protocol

template <>
struct std::hash<nexmesh2::protocol::Addr> {
  size_t operator()(const nexmesh2::protocol::Addr& a) const noexcept {
    auto b = a.Bytes();
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(b.size());
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

template <>
struct std::hash<nexmesh2::protocol::Prefix> {
  size_t operator()(const nexmesh2::protocol::Prefix& p) const noexcept {
    return std::hash<nexmesh2::protocol::Addr>()(p.Address()) * 31 +
           static_cast<size_t>(p.Bits() + 1);
  }
};
