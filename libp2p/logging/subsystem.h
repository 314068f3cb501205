// Loggers of the libp2p stack, one per subsystem name ("p2p-holepunch",
// "swarm2", "autorelay", ...).
//
// Every subsystem logger writes through the process-wide primary core,
// which the daemon replaces with NewCore() when it is built, so the stack's
// lines reach the daemon's sinks. Before that the primary core writes
// console lines to standard error. Each subsystem first applies its own
// level: "error" until SetLogLevel changes it. Levels may be set before the
// subsystem's logger is first made; they apply as soon as it is.
//
//   // in a libp2p source file
//   static const libp2p::logging::Logger& Log() {
//     static const auto log = libp2p::logging::Subsystem("p2p-holepunch");
//     return log;
//   }
//   Log().Debugf("hole punch with {} succeeded", peer);
//
// All functions are safe to call from any thread at any time.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "libp2p/logging/core.h"
#include "libp2p/logging/level.h"
#include "libp2p/logging/logger.h"

namespace libp2p::logging {

// The logger of a subsystem, named by it and recording callers. Loggers for
// the same name share its level; making one is cheap but not free, so keep
// it (a function-local static is the usual way).
Logger Subsystem(std::string_view name);

// Installs core as the primary core; loggers already made switch to it at
// their next entry. A null core silences the stack.
void SetPrimaryCore(std::shared_ptr<Core> core);
std::shared_ptr<Core> PrimaryCore();

// Sets the level of the subsystem called name; "*" sets every subsystem's,
// and the level of subsystems made later. An unknown level name gives
// `unrecognized level: "<text>"` and changes nothing.
base::Error SetLogLevel(std::string_view name, std::string_view level);
// The current level of a subsystem (the default for one never set).
logging::Level GetLogLevel(std::string_view name);

}  // namespace libp2p::logging
