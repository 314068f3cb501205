// The process's default logger: one line on standard error,
// "2006/01/02 15:04:05 LEVEL message key=value ...", used by the command
// line and the configuration package before (or instead of) the agent log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkg::utils {

using StdAttrs = std::vector<std::pair<std::string, std::string>>;

void StdLog(std::string_view level, std::string_view msg, const StdAttrs& attrs = {});
inline void StdInfo(std::string_view msg, const StdAttrs& attrs = {}) {
  StdLog("INFO", msg, attrs);
}
inline void StdError(std::string_view msg, const StdAttrs& attrs = {}) {
  StdLog("ERROR", msg, attrs);
}

// The line StdLog writes, without the time stamp and line break.
std::string FormatStdLine(std::string_view level, std::string_view msg, const StdAttrs& attrs);

}  // namespace pkg::utils
