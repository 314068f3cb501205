// The "nat" subsystem's logger, shared by the port mapper and the gateways.
#pragma once

#include "libp2p/logging/subsystem.h"

namespace libp2p::nat {

inline const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("nat");
  return log;
}

}  // namespace libp2p::nat
