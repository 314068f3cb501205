// Hostile datagrams into the STUN decoder: it must never read past its
// input, and what it accepts must survive the address accessors.
#include <cstddef>
#include <cstdint>

#include "pkg/network/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pkg::network::stun;
  auto m = Decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  for (uint16_t t :
       {kMappedAddress, kSourceAddress, kChangedAddress, kOtherAddress, kResponseOrigin}) {
    (void)m->Address(t);
    (void)m->XorAddress(t);
  }
  (void)Encode(*m, true);
  return 0;
}
