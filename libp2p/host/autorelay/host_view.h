// The relay finder's view of our libp2p host: the blocking calls the
// engine's threads make, each run as a coroutine on the host's executor.
#pragma once

#include <memory>

#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/host/host.h"

namespace libp2p::host::autorelay {

// The host must outlive the view. Calls must not come from the host's own
// executor threads (they wait for coroutines that run there).
std::unique_ptr<Host> NewHostView(host::Host& h);

// A peer source over a fixed list: the first min(num, list) records, then
// the channel is closed.
PeerSource StaticRelays(std::function<std::vector<AddrInfo>()> list);

}  // namespace libp2p::host::autorelay
