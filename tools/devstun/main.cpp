// devstun: a development STUN server with an alternate address and port,
// for the NAT check in tests and demos. Runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "base/stop_signals.h"
#include "tools/devstun/server.h"

int main(int argc, char** argv) {
  CLI::App app{"Development STUN server (binding requests, CHANGE-REQUEST) for tests and demos."};
  tools::devstun::Config cfg;
  // Each option writes straight into cfg, and capture_default_str shows the Config default in the
  // help text.
  app.add_option("--primary", cfg.primaryIP, "primary address")->capture_default_str();
  app.add_option("--alternate", cfg.alternateIP,
                 "alternate address (answers to change-IP requests)")
      ->capture_default_str();
  app.add_option("--port", cfg.primaryPort, "primary port (0: any free one)")
      ->capture_default_str();
  app.add_option("--alt-port", cfg.alternatePort, "alternate port (0: any free one)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  base::StopSignals stop;

  // Start binds all four sockets before returning, so any bind failure ends the program here with
  // status 1.
  auto s = tools::devstun::Server::Start(cfg);
  if (!s) {
    std::fprintf(stderr, "devstun: %s\n", s.error().Message().c_str());
    return 1;
  }
  const auto& c = (*s)->GetConfig();
  // The ports come from GetConfig rather than cfg because Start writes back the numbers it picked
  // when 0 was asked; the four pairs are each address with each port.
  std::printf("devstun: listening on %s:%u, %s:%u, %s:%u, %s:%u\n", c.primaryIP.c_str(),
              c.primaryPort, c.primaryIP.c_str(), c.alternatePort, c.alternateIP.c_str(),
              c.primaryPort, c.alternateIP.c_str(), c.alternatePort);
  std::fflush(stdout);
  // Blocks until SIGINT or SIGTERM, then Stop joins the serving thread; the sockets close when s
  // is destroyed.
  stop.Wait();
  (*s)->Stop();
  return 0;
}
