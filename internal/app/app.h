// Start-up and shutdown of the agent: the composition root.
//
// Run, in order: the agent logger; the repository (log files, control-plane
// client, start-up version report); the use cases; the start-up join of the
// most recently used saved network (before the port is chosen, so that join
// reports the configured port); the port (taking it over from a previous
// instance whose pid the configuration holds); the pid written to the
// configuration; the HTTP server with its routes; then it serves until
// SIGINT, SIGTERM or a listener failure and shuts the server down within
// 3 s. The control-plane client and the overlay daemon are not stopped by
// Run; they end with the process.
#pragma once

#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "hubcli/client.h"
#include "internal/controller/http/router.h"

namespace internal::app {

struct Options {
  // Applied to the control-plane client after the standard ones.
  std::vector<hubcli::ClientOption> clientOptions;
  controller::http::RouterOptions router = controller::http::DefaultRouterOptions();
  // Ends the wait as a signal would (for tests that run the agent in
  // their own process).
  base::Context stop = base::Context::Background();
  // Called with the port once the server is started.
  std::function<void(const std::string& port)> onServing;
  // After a shutdown that ran out of time with handlers still running (a
  // join waiting for the control plane), end the process at once with
  // status 0 instead of waiting for them. The executable sets it; tests
  // that run the agent in their own process leave it off.
  bool exitWithHandlersRunning = false;
};

// Returns the exit status: 0 when the agent stopped after a signal; 1 when
// it could not start or serve (the repository could not be built or the
// start-up version report failed, no port could be chosen, the routes or
// the listener failed), the reason then also on standard error in the
// user's language. The service manager restarts the node either way.
int Run(config::Config& cfg, Options opts = {});

}  // namespace internal::app
