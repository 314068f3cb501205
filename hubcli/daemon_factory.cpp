/*
 * Supplies nexmesh2::daemon::New as the daemon factory joins use unless another is given.
 */
#include "hubcli/daemon_factory.h"

#include "nexmesh2/daemon/daemon.h"

namespace hubcli {

DaemonFactory DefaultDaemonFactory() { return nexmesh2::daemon::New; }

}  // namespace hubcli
