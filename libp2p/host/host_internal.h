// What the host's source files share and nothing outside them uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libp2p/logging/logger.h"

namespace libp2p::host::detail {

// The "basichost" subsystem logger.
const libp2p::logging::Logger& Log();

// A protocol list of one.
std::vector<std::string> One(std::string_view p);

}  // namespace libp2p::host::detail
