// Any bytes: the DHT message decoder never crashes, and what it accepts
// survives being written out and read back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libp2p/kad/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p::kad;
  auto m = Decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto back = Decode(Encode(*m));
  if (!back || back->type != m->type || back->key != m->key || back->record != m->record ||
      back->clusterLevelRaw != m->clusterLevelRaw ||
      back->closerPeers.size() != m->closerPeers.size() ||
      back->providerPeers.size() != m->providerPeers.size())
    std::abort();
  for (size_t i = 0; i < m->closerPeers.size(); ++i)
    if (back->closerPeers[i].id != m->closerPeers[i].id ||
        back->closerPeers[i].addrs != m->closerPeers[i].addrs)
      std::abort();
  return 0;
}
