// Any bytes: the hop and stop decoders never crash, and what they accept
// survives being written out and read back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libp2p/protocol/circuitv2/pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p::protocol::circuitv2::pb;
  std::span<const uint8_t> in(data, size);
  if (auto m = DecodeHop(in); m.ok()) {
    auto back = DecodeHop(Encode(*m));
    if (!back.ok() || back->type != m->type || back->status != m->status ||
        back->reservation.has_value() != m->reservation.has_value() ||
        (m->reservation && back->reservation->addrs != m->reservation->addrs) ||
        back->peer.has_value() != m->peer.has_value())
      std::abort();
  }
  if (auto m = DecodeStop(in); m.ok()) {
    auto back = DecodeStop(Encode(*m));
    if (!back.ok() || back->type != m->type || back->status != m->status) std::abort();
  }
  return 0;
}
