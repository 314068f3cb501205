// Multiaddr parsing: binary and text input never crash, and whatever parses
// survives a round trip through the other form unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/core/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using libp2p::core::Multiaddr;
  std::span<const uint8_t> in(data, size);
  if (auto m = Multiaddr::FromBytes(in)) {
    auto text = m->ToString();
    auto back = Multiaddr::FromString(text);
    if (!back || *back != *m) std::abort();
    (void)m->Components();
    (void)libp2p::core::IsPublic(*m);
    (void)m->GetPeerId();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::FromString(text)) {
    auto back = Multiaddr::FromBytes(m->Bytes());
    if (!back || *back != *m) std::abort();
  }
  return 0;
}
