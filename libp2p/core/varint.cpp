/*
 * Encodes and decodes multiformats unsigned varints, seven bits per byte with the high bit meaning
 * more follow. The decoder enforces the nine-byte limit and minimal encoding, while the encoders
 * write any value they are given.
 */
#include "libp2p/core/varint.h"

namespace libp2p::core {

const base::Error ErrVarintTruncated = base::New("varint truncated");
const base::Error ErrVarintOverflow = base::New("varint too big");
const base::Error ErrVarintNotMinimal = base::New("varint not minimally encoded");

base::Result<Uvarint> DecodeUvarint(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // A tenth byte is refused before it is read, so at most nine bytes are ever shifted in.
    if (i >= kMaxUvarintLen) return ErrVarintOverflow;
    uint8_t b = in[i];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // Example: 0x80 0x00 encodes 0 in two bytes and is refused, while a lone 0x00 is accepted.
      if (b == 0 && i > 0) return ErrVarintNotMinimal;
      return Uvarint{v, i + 1};
    }
  }
  // Nine continuation bytes with no end can never become valid, so they count as overflow, not
  // truncation.
  if (in.size() >= kMaxUvarintLen) return ErrVarintOverflow;
  return ErrVarintTruncated;
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t PutUvarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = uint8_t(v) | 0x80;
    v >>= 7;
  }
  out[n++] = uint8_t(v);
  return n;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[10];
  size_t n = PutUvarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace libp2p::core
