// The "autorelay" subsystem's logger, shared by the relay finder and the
// options that configure it.
#pragma once

#include "libp2p/logging/subsystem.h"

namespace libp2p::host::autorelay {

inline const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("autorelay");
  return log;
}

}  // namespace libp2p::host::autorelay
