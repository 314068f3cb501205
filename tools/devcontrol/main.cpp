// devcontrol: the development control plane as a program.
//
//   devcontrol --listen 127.0.0.1:0 --networks nets.json [--state state.json]
//              [--fail Method=CODE] [--delay Method=MS]
//
// With --state the networks and members live in that file (written on every
// change, loaded at start), so a restart loses no member; --networks may
// then be left out once the file exists, and when given it says which
// networks are offered and how.
//
// Prints "listening on HOST:PORT" first, then one line per call, on stdout.
// SIGINT or SIGTERM stops it. Lines on stdin drive it, for tests of outages
// and operator actions; each is answered with one line:
//   stop           stop serving (open streams end, new calls are refused);
//                  answers "stopped"
//   start          serve again on the same address with the tables kept;
//                  answers "listening on HOST:PORT"
//   freeze NODE    freeze a member; answers "frozen NODE" or "no member NODE"
//   thaw NODE      undo it; answers "thawed NODE" or "no member NODE"
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/stop_signals.h"
#include "tools/devcontrol/server.h"

int main(int argc, char** argv) {
  CLI::App app("development control plane");
  std::string listen = "127.0.0.1:0";
  std::string networksFile, stateFile;
  std::vector<std::string> fails, delays;
  app.add_option("--listen", listen, "host:port to listen on");
  app.add_option("--networks", networksFile, "JSON file of networks");
  app.add_option("--state", stateFile, "file that keeps the networks and members across restarts");
  app.add_option("--fail", fails, "Method=CODE: answer Method with this gRPC status code");
  app.add_option("--delay", delays, "Method=MS: wait before answering Method");
  CLI11_PARSE(app, argc, argv);

  std::error_code ec;
  if (networksFile.empty() && (stateFile.empty() || !std::filesystem::exists(stateFile, ec))) {
    std::cerr << "--networks is required (or --state naming a file written before)\n";
    return 1;
  }
  std::vector<tools::devcontrol::NetworkConfig> nets;
  if (!networksFile.empty()) {
    std::ifstream in(networksFile);
    if (!in) {
      std::cerr << "cannot read " << networksFile << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = tools::devcontrol::ParseNetworks(text.str());
    if (!parsed.ok()) {
      std::cerr << parsed.error().Message() << "\n";
      return 1;
    }
    nets = std::move(*parsed);
  }

  std::map<std::string, tools::devcontrol::Fault> faults;
  auto split = [](const std::string& s, std::string& k, long& v) {
    auto eq = s.find('=');
    if (eq == std::string::npos) return false;
    k = s.substr(0, eq);
    try {
      v = std::stol(s.substr(eq + 1));
    } catch (...) {
      return false;
    }
    return true;
  };
  for (const auto& f : fails) {
    std::string k;
    long v;
    if (!split(f, k, v) || v <= 0 || v > 16) {
      std::cerr << "bad --fail " << f << "\n";
      return 1;
    }
    faults[k].code = static_cast<grpc::StatusCode>(v);
  }
  for (const auto& d : delays) {
    std::string k;
    long v;
    if (!split(d, k, v) || v < 0) {
      std::cerr << "bad --delay " << d << "\n";
      return 1;
    }
    faults[k].delay = std::chrono::milliseconds(v);
  }

  base::StopSignals stop;  // before gRPC starts its threads

  tools::devcontrol::Server server(std::move(nets));
  if (!stateFile.empty()) {
    if (auto err = server.UseStateFile(stateFile)) {
      std::cerr << err.Message() << "\n";
      return 1;
    }
  }
  std::mutex outMu;
  server.SetLog([&](const std::string& line) {
    std::lock_guard lk(outMu);
    std::cout << line << std::endl;
  });
  for (auto& [k, f] : faults) server.SetFault(k, f);
  if (auto err = server.Start(listen)) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  const std::string address =
      listen.substr(0, listen.rfind(':')) + ":" + std::to_string(server.Port());
  auto say = [&](const std::string& line) {
    std::lock_guard lk(outMu);
    std::cout << line << std::endl;
  };
  std::mutex serveMu;
  // Detached: it may sit in a read of stdin when a signal ends the program.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string cmd, arg;
      words >> cmd >> arg;
      std::lock_guard lk(serveMu);
      if (cmd == "stop") {
        server.Shutdown();
        say("stopped");
      } else if (cmd == "start") {
        if (auto err = server.Start(address)) say(err.Message());
      } else if ((cmd == "freeze" || cmd == "thaw") && !arg.empty()) {
        bool found = server.Freeze(arg, cmd == "freeze");
        say(found ? (cmd == "freeze" ? "frozen " : "thawed ") + arg : "no member " + arg);
      } else if (!cmd.empty()) {
        say("unknown command " + cmd);
      }
    }
  }).detach();
  stop.Wait();
  std::lock_guard lk(serveMu);
  server.Shutdown();
  // Straight out: the stdin reader may still hold references to this frame.
  std::cout.flush();
  std::_Exit(0);
}
