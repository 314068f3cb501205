// The libp2p stack's subsystem loggers, under the daemon's names; the daemon
// installs its core (NewCore) as their primary core.
#pragma once

#include "libp2p/logging/subsystem.h"

namespace nexmesh2::mlog {
using namespace ::libp2p::logging;
}  // namespace nexmesh2::mlog
