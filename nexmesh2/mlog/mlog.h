// The daemon's logging: the process-wide list of log sinks and the named
// loggers built from it.
//
// The list only grows (SetOutputTypes). A logger takes the sinks the list
// holds when it is made (New); sinks added later reach only loggers made
// later. With no usable sink a logger writes console lines to standard
// output at level info, with coloured level names.
//
// Sinks:
//   OutputType  "console" or "file" (exactly); anything else: no sink
//   OutputPath  file: the log file; console: "stderr" in any case selects
//               standard error, anything else standard output
//   Level       a level name in any case; empty or unknown: info
//   EncodeType  "json" (exactly): JSON lines; anything else: console lines
//   EncodeColor level names in terminal colours
// File sinks never write the caller; console sinks do. File sinks write
// through the process's one RotatingWriter for the path (20 MiB, 10 old
// files, 10 days), creating the directory (0755) with its parents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nexmesh2/mlog/core.h"
#include "nexmesh2/mlog/logger.h"

namespace nexmesh2::mlog {

struct CoreConfig {
  std::string OutputType;
  std::string OutputPath;
  std::string Level;
  std::string EncodeType;
  bool EncodeColor = false;

  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

// Appends sinks to the process-wide list, in the order given.
void SetOutputTypes(const std::vector<CoreConfig>& cfgs);
template <typename... C>
  requires(std::is_convertible_v<const C&, const CoreConfig&> && ...)
void SetOutputTypes(const C&... cfgs) {
  SetOutputTypes(std::vector<CoreConfig>{cfgs...});
}

// A copy of the process-wide list.
std::vector<CoreConfig> CoreConfigs();

// A core over new outputs for the current list: one per usable sink, their
// tee when several, the standard-output fallback when none.
std::shared_ptr<Core> NewCore();

// The core of a console sink; null when its output cannot be opened.
std::shared_ptr<Core> ConsoleCore(const CoreConfig& cfg);
// The core of a file sink; null when its directory cannot be created.
std::shared_ptr<Core> FileCore(const CoreConfig& cfg);

// The encoder settings of a sink (caller key only for console sinks).
EncoderConfig SinkEncoderConfig(const CoreConfig& cfg, bool with_caller);

// A logger over a fresh NewCore(), recording callers, with the given name.
Logger New(std::string_view name);

}  // namespace nexmesh2::mlog
