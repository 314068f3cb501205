#include "hubcli/daemon_factory.h"

namespace hubcli {

DaemonFactory DefaultDaemonFactory() { return {}; }

}  // namespace hubcli
