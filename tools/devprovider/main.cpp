// devprovider: the development provider rendezvous service.
//
//   devprovider --listen 127.0.0.1 --port 8700
//
// Prints {"port":N} once listening, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/stop_signals.h"
#include "tools/devprovider/server.h"

int main(int argc, char** argv) {
  CLI::App app{"development provider rendezvous service"};
  std::string listen = "127.0.0.1";
  int port = 0;
  app.add_option("--listen", listen, "address to listen on");
  app.add_option("--port", port, "port to listen on (0 picks one)");
  CLI11_PARSE(app, argc, argv);

  base::StopSignals stop;

  tools::devprovider::Server srv;
  auto bound = srv.Start(listen, port);
  if (!bound.ok()) {
    std::cerr << bound.error().Message() << std::endl;
    return 1;
  }
  std::cout << "{\"port\":" << *bound << "}" << std::endl;
  stop.Wait();
  srv.Stop();
  return 0;
}
