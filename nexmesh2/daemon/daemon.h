// The overlay daemon: New builds one daemon for one joined network (libp2p
// host, TUN device, route table, packet pipeline, provider advertiser) and
// returns it behind the core::Daemon interface.
#pragma once

#include <memory>

#include "base/error.h"
#include "nexmesh2/config/config.h"
#include "nexmesh2/core/daemon.h"

namespace nexmesh2::daemon {

// Fails with "config is nil" for a null cfg. On any failure everything built
// so far (TUN device, host) is released again, so the same TUN name can be
// created by the next call. The daemon keeps cfg and edits its Peers.
base::Result<std::unique_ptr<core::Daemon>> New(std::shared_ptr<config::Config> cfg);

}  // namespace nexmesh2::daemon
