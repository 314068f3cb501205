// The daemon factory that joins use unless the client is given another.
#pragma once

#include "hubcli/client.h"

namespace hubcli {

// nexmesh2::daemon::New.
DaemonFactory DefaultDaemonFactory();

}  // namespace hubcli
