// The node's systemd unit: written for the running executable, then enabled
// and started; or disabled, stopped and deleted. systemctl and rm are run
// from the search path as child processes with argument vectors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pkg::systemd {

inline constexpr std::string_view kUnitName = "vadarediz.service";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// The running executable's path from the text of the /proc/self/exe link.
// Once the file has been removed or replaced (a self-update puts a new file
// in its place) the kernel appends " (deleted)", which is not part of the
// path; it is kept only where the link still names the running file itself.
std::string ExecutableFromLink(std::string link);

// The unit file text for an executable at exe in directory dir.
std::string UnitText(std::string_view dir, std::string_view exe);

base::Error CreateSystemdService();
base::Error UninstallSystemdService();

// The same with the unit file in unitDir (tests use a scratch directory).
base::Error CreateSystemdServiceIn(const std::string& unitDir);
base::Error UninstallSystemdServiceIn(const std::string& unitDir);

// Runs argv[0] from the search path with argv and waits; a non-zero exit is
// an error ("exit status N").
base::Error RunCommand(const std::vector<std::string>& argv);

}  // namespace pkg::systemd
