// devecho: a public-address lookup endpoint for demos on loopback.
//
//   devecho --listen 127.0.0.1:0 [--answer 203.0.113.7]
//
// Prints "listening on <host>:<port>" first, then serves until SIGINT or
// SIGTERM.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "base/stop_signals.h"
#include "tools/devecho/server.h"

int main(int argc, char** argv) {
  CLI::App app{"development public-address endpoint"};
  std::string listen = "127.0.0.1:0";
  std::string answer;
  app.add_option("--listen", listen, "host:port to listen on");
  app.add_option("--answer", answer, "fixed answer instead of the caller's address");
  CLI11_PARSE(app, argc, argv);

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "devecho: --listen wants host:port\n");
    return 1;
  }
  base::StopSignals stop;

  tools::devecho::Server s;
  s.SetAnswer(answer);
  if (auto err = s.Start(listen.substr(0, colon), std::stoi(listen.substr(colon + 1)))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), s.Port());
  std::fflush(stdout);
  stop.Wait();
  s.Shutdown();
  return 0;
}
