// The daemon logs through the libp2p stack's logging core; its names are
// nexmesh2::mlog's too.
#pragma once

#include "libp2p/logging/field.h"

namespace nexmesh2::mlog {
using namespace ::libp2p::logging;
}  // namespace nexmesh2::mlog
