// Log levels, lowest first, and their names.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace libp2p::logging {

enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5,
  // Not a level: what Logger::Level() reports when nothing is enabled.
  Invalid = 6,
};

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view CapitalName(Level l);
// The same name wrapped in terminal colour sequences ("\x1b[34mINFO\x1b[0m").
std::string_view CapitalColorName(Level l);
// "debug", "info", ...
std::string_view LowercaseName(Level l);

// Parses a level name in any letter case; the empty text is info. Unknown
// names give the error `unrecognized level: "<text>"`.
base::Result<Level> ParseLevel(std::string_view text);

// The level of a sink: a recognised name, else info.
Level LevelOrInfo(std::string_view text);

}  // namespace libp2p::logging
