// Multiformats unsigned varint: LEB128 without sign, minimally encoded, at
// most 9 bytes (so values below 2^63).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace libp2p::core {

inline constexpr size_t kMaxUvarintLen = 9;
inline constexpr uint64_t kMaxUvarint = (uint64_t{1} << 63) - 1;

// The input ended inside a varint; more bytes may complete it.
extern const base::Error ErrVarintTruncated;  // "varint truncated"
// More than 9 bytes, or a value of 2^63 or more.
extern const base::Error ErrVarintOverflow;  // "varint too big"
// A trailing zero byte: the same value has a shorter encoding.
extern const base::Error ErrVarintNotMinimal;  // "varint not minimally encoded"

struct Uvarint {
  uint64_t value;
  size_t size;  // bytes consumed
};

// Decodes the varint at the start of in.
base::Result<Uvarint> DecodeUvarint(std::span<const uint8_t> in);

// Bytes needed for v.
size_t UvarintSize(uint64_t v);
// Writes v into out (which must hold UvarintSize(v) bytes); returns the size.
size_t PutUvarint(uint8_t* out, uint64_t v);
void AppendUvarint(std::vector<uint8_t>& out, uint64_t v);

}  // namespace libp2p::core
