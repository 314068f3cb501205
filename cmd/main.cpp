#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"vadarediz: node of a peer-to-peer mesh VPN"};
  CLI11_PARSE(app, argc, argv);
  return 0;
}
