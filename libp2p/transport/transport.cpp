#include "libp2p/transport/transport.h"

namespace libp2p::transport {

const base::Error ErrNoTransport = base::New("no transport for address");

}  // namespace libp2p::transport
