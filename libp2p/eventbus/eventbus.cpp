/*
 * Defines the error Subscribe returns once the bus is closed.
 */
#include "libp2p/eventbus/eventbus.h"

namespace libp2p::eventbus {

const base::Error ErrBusClosed = base::New("event bus closed");

}  // namespace libp2p::eventbus
