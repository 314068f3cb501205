// The daemon factory that joins use unless the client is given another.
#pragma once

#include "hubcli/client.h"

namespace hubcli {

// Empty while the overlay daemon is not part of the build; a join then
// fails with "overlay daemon not available".
DaemonFactory DefaultDaemonFactory();

}  // namespace hubcli
