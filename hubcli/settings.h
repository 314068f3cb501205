// The client's outside addresses: the relay servers every daemon starts
// with, the bootstrap peers of every daemon, and the public-address lookup
// endpoints. Each list is a build-time default (the CMake cache variable of
// the same name) that the environment variable VZ_RELAYS, VZ_BOOTSTRAPS or
// VZ_PUBLIC_IP_ENDPOINTS replaces at run time when it is set and not empty;
// entries are separated by commas, blanks around them are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hubcli {

// The two built-in relay servers, multiaddresses ending in /p2p/<id>.
std::vector<std::string> BuiltinRelays();
// The bootstrap peers; fails with the first entry that is not a
// multiaddress ("bootstrap address \"x\": invalid multiaddr").
base::Result<std::vector<std::string>> DefaultBootstraps();
// The three public-address endpoints, in the order they are asked.
std::vector<std::string> PublicIPEndpoints();

// Splits a comma-separated setting, dropping blanks and empty entries.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace hubcli
