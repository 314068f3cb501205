// devupdate: a development update service over HTTPS for tests and demos.
// Announces one release whose executable is the given file; the test
// authority's certificate goes to --ca-file for the client's trust setting.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "base/stop_signals.h"
#include "tools/devupdate/server.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Development update service (HTTPS, test certificate authority) for tests and demos."};
  tools::devupdate::Config cfg;
  tools::devupdate::Release rel;
  app.add_option("--listen", cfg.listenIP, "address to listen on")->capture_default_str();
  app.add_option("--port", cfg.port, "port (0: any free one)")->capture_default_str();
  app.add_option("--ca-file", cfg.caFile, "where to write the test authority's certificate (PEM)")
      ->required();
  app.add_option("--version", rel.version, "version text of the announced release")->required();
  app.add_option("--release-file", rel.file, "executable served for the release")->required();
  CLI11_PARSE(app, argc, argv);

  base::StopSignals stop;

  auto s = tools::devupdate::Server::Start(cfg);
  if (!s) {
    std::fprintf(stderr, "devupdate: %s\n", s.error().Message().c_str());
    return 1;
  }
  (*s)->SetReleases({rel});
  std::printf("devupdate: serving %s (release %s)\n", (*s)->BaseURL().c_str(), rel.version.c_str());
  std::fflush(stdout);
  stop.Wait();
  (*s)->Stop();
  return 0;
}
