// Port mapping for a libp2p host: its listen ports mapped on the router,
// the mapped addresses added to what it advertises, and each change of them
// signalled (EvtLocalAddressesUpdated, identify push).
#pragma once

#include <memory>

#include "libp2p/host/host.h"
#include "libp2p/nat/nat.h"

namespace libp2p::nat {

// Wraps the host's address factory (the mapped addresses go in before the
// factory installed now sees the list). Close the manager before the host;
// the factory keeps the manager alive and lists nothing once it is closed.
std::shared_ptr<Manager> AttachToHost(host::Host& h, Options opts = {});

}  // namespace libp2p::nat
