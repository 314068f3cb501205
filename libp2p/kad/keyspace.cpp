/*
 * Places every key at the SHA-256 of its bytes and compares places by XOR. CommonPrefixLen and
 * Closer both scan the XOR from the first byte and stop at the first byte that differs.
 */
#include "libp2p/kad/keyspace.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <bit>
#include <cassert>

namespace libp2p::kad {

Key KeyFor(std::span<const uint8_t> bytes) {
  Key k;
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

Key Xor(const Key& a, const Key& b) {
  Key out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

int CommonPrefixLen(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // With a[0]=0x00 and b[0]=0x10, x=0x10 has three leading zeros, so the result is 3; a
    // difference first seen in byte 1 adds 8.
    if (x != 0) return int(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const Key& a, const Key& b, const Key& target) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

core::PeerId RandomPeerWithCpl(const Key& local, int cpl) {
  assert(cpl >= 0 && cpl < 24);
  std::array<uint8_t, 34> mh{0x12, 0x20};
  for (;;) {
    // Keeps the two header bytes and redraws the 32 bytes after them until the hashed key shares
    // exactly cpl bits, which takes about 2^(cpl+1) tries on average.
    RAND_bytes(mh.data() + 2, 32);
    if (CommonPrefixLen(KeyFor(mh), local) == cpl) return core::PeerId::FromBytes(mh).value();
  }
}

}  // namespace libp2p::kad
