// Hostile bytes into the length-prefixed message parser: it must never read
// past its input, and every message it accepts must re-encode to exactly the
// bytes it consumed (minimal varints only).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libp2p/core/msgio.h"
#include "libp2p/core/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p::core;
  const size_t limit = 1024;
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto m = ParseMsg(in, limit);
    if (!m.ok() || !m->has_value()) break;
    const MsgBounds b = **m;
    if (b.length > limit || b.offset > kMaxUvarintLen) std::abort();
    if (in.size() - b.offset < b.length) break;  // body not complete
    std::vector<uint8_t> re;
    AppendUvarint(re, b.length);
    if (re.size() != b.offset || std::memcmp(re.data(), in.data(), re.size()) != 0) std::abort();
    in = in.subspan(b.offset + b.length);
  }
  return 0;
}
