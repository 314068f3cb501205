/*
 * Defines the three shared stream errors, each built by base::New from its message text.
 */
#include "libp2p/core/byte_stream.h"

namespace libp2p::core {

const base::Error ErrEOF = base::New("EOF");
const base::Error ErrStreamReset = base::New("stream reset");
const base::Error ErrClosed = base::New("use of closed network connection");

}  // namespace libp2p::core
