// overlaynode: runs one overlay daemon until SIGINT or SIGTERM.
//
//   overlaynode --config node.json
//   overlaynode --tun vz0 --local 10.77.0.1/24 --listen /ip4/0.0.0.0/tcp/4001
//       --provider http://10.99.0.1:8700 --bootstrap /ip4/10.99.0.2/tcp/4001/p2p/12D3...
//       --peer 12D3...=10.77.0.2/32 --key-file node.key
//
// The JSON file uses the field names of the daemon configuration's JSON form
// (TUNName, MTU, LocalAddr, Metric, ListenAddrs, Bootstraps, Relays,
// ProviderServers, PProf, EnableBroadcastForward, PrivateKey as its text, and
// Peers as [{"ID": ..., "Addrs": [...], "Routes": {"prefix": priority}}]);
// flags given beside it win. Prints {"peerId": ...} once the daemon is built.
// Without a key a new one is made (and written to --key-file when given).
// --print-id prints {"peerId": ...} of the key and exits without building a
// daemon, so that scripts can name each node to the other before starting.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "libp2p/core/peer_id.h"
#include "nexmesh2/daemon/daemon.h"

using nexmesh2::config::Config;
using nexmesh2::protocol::Prefix;

namespace {

// Writes the message to stderr with the tool's name in front and returns 1, so every caller can
// end main with `return Fail(...)` and exit with status 1.
int Fail(const std::string& msg) {
  std::cerr << "overlaynode: " << msg << std::endl;
  return 1;
}

// Sets only the fields that are present and have the expected JSON type. A field of any other type
// is skipped and keeps what cfg held. The first bad prefix or key text is returned as its own
// error. nlohmann exceptions, such as a non-string element in Addrs or a Peers entry that is not
// an object (value() throws on those), become one error that names the file.
base::Error LoadJSON(const std::string& path, Config& cfg) {
  std::ifstream in(path);
  if (!in) return base::Errorf("cannot read {}", path);
  // Passing allow_exceptions=false makes a syntax error return a discarded value instead of
  // throwing, so it is reported through the same "not a JSON object" error.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("{}: not a JSON object", path);
  try {
    // Replaces the whole vector rather than appending, so a JSON list fully defines that setting
    // unless a flag overrides it later.
    auto list = [&](const char* k, std::vector<std::string>& out) {
      if (j.contains(k) && j[k].is_array()) out = j[k].get<std::vector<std::string>>();
    };
    if (j.contains("TUNName") && j["TUNName"].is_string()) cfg.TUNName = j["TUNName"];
    if (j.contains("MTU") && j["MTU"].is_number()) cfg.MTU = j["MTU"];
    if (j.contains("Metric") && j["Metric"].is_number()) cfg.Metric = j["Metric"];
    if (j.contains("PProf") && j["PProf"].is_string()) cfg.PProf = j["PProf"];
    if (j.contains("EnableBroadcastForward") && j["EnableBroadcastForward"].is_boolean())
      cfg.EnableBroadcastForward = j["EnableBroadcastForward"];
    if (j.contains("LocalAddr") && j["LocalAddr"].is_string()) {
      auto p = Prefix::Parse(j["LocalAddr"].get<std::string>());
      if (!p.ok()) return p.error();
      cfg.LocalAddr = *p;
    }
    list("ListenAddrs", cfg.ListenAddrs);
    list("Bootstraps", cfg.Bootstraps);
    list("Relays", cfg.Relays);
    list("ProviderServers", cfg.ProviderServers);
    if (j.contains("PrivateKey") && j["PrivateKey"].is_string()) {
      auto k = std::make_shared<nexmesh2::config::PrivateKey>();
      if (auto err = k->UnmarshalText(j["PrivateKey"].get<std::string>())) return err;
      cfg.PrivateKey = k;
    }
    if (j.contains("Peers") && j["Peers"].is_array()) {
      for (const auto& e : j["Peers"]) {
        nexmesh2::config::Peer p;
        // A peer entry without "ID" gets an empty ID here; nothing in this function rejects it.
        p.ID = e.value("ID", "");
        if (e.contains("Addrs") && e["Addrs"].is_array()) {
          for (const auto& a : e["Addrs"]) {
            auto x = Prefix::Parse(a.get<std::string>());
            if (!x.ok()) return x.error();
            p.Addrs.push_back(*x);
          }
        }
        if (e.contains("Routes") && e["Routes"].is_object()) {
          for (const auto& [k, v] : e["Routes"].items()) {
            auto x = Prefix::Parse(k);
            if (!x.ok()) return x.error();
            p.Routes[*x] = v.get<uint8_t>();
          }
        }
        cfg.Peers.push_back(std::move(p));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // Catches json type errors from get<>() and value() anywhere in the block above and prefixes
    // them with the file path.
    return base::Errorf("{}: {}", path, e.what());
  }
  return {};
}

}  // namespace

// Order matters: the JSON is loaded first, flags then override it field by field, the key is
// settled next, and only then does the code either print the ID or build the daemon.
int main(int argc, char** argv) {
  CLI::App app{"one overlay daemon"};
  std::string configPath, tun, local, keyFile, pprof, logLevel = "info";
  std::vector<std::string> listen, bootstrap, provider, relay, peers;
  int mtu = 0;
  bool printID = false;
  uint32_t metric = 0;
  app.add_option("--config", configPath, "daemon configuration as JSON");
  app.add_option("--tun", tun, "TUN interface name");
  app.add_option("--local", local, "overlay address with prefix length");
  app.add_option("--mtu", mtu, "TUN MTU");
  app.add_option("--metric", metric, "metric of the kernel routes");
  app.add_option("--listen", listen, "listen multiaddress (repeatable)");
  app.add_option("--bootstrap", bootstrap, "bootstrap peer, .../p2p/<id> (repeatable)");
  app.add_option("--provider", provider, "provider service base URL (repeatable)");
  app.add_option("--relay", relay, "static relay, .../p2p/<id> (repeatable)");
  app.add_option("--peer", peers,
                 "<id>=<prefix>[,<prefix>...]: a peer's own addresses (repeatable)");
  app.add_option("--key-file", keyFile, "private-key text file (made when missing)");
  app.add_option("--pprof", pprof, "profiling listener address");
  app.add_option("--log-level", logLevel, "console log level");
  app.add_flag("--print-id", printID, "print the key's peer id and exit");
  CLI11_PARSE(app, argc, argv);

  auto cfg = std::make_shared<Config>();
  if (!configPath.empty()) {
    if (auto err = LoadJSON(configPath, *cfg)) return Fail(err.Message());
  }
  if (!tun.empty()) cfg->TUNName = tun;
  // Zero means the flag was not given, so neither --mtu nor --metric can set its value back to 0
  // over the JSON.
  if (mtu) cfg->MTU = mtu;
  if (metric) cfg->Metric = metric;
  if (!pprof.empty()) cfg->PProf = pprof;
  if (!local.empty()) {
    auto p = Prefix::Parse(local);
    if (!p.ok()) return Fail("--local: " + p.error().Message());
    cfg->LocalAddr = *p;
  }
  // A non-empty list flag replaces the JSON list rather than adding to it.
  if (!listen.empty()) cfg->ListenAddrs = listen;
  if (!bootstrap.empty()) cfg->Bootstraps = bootstrap;
  if (!provider.empty()) cfg->ProviderServers = provider;
  if (!relay.empty()) cfg->Relays = relay;
  for (const auto& spec : peers) {
    auto eq = spec.find('=');
    if (eq == std::string::npos) return Fail("--peer " + spec + ": want <id>=<prefix>[,...]");
    nexmesh2::config::Peer p{spec.substr(0, eq), {}, {}};
    std::stringstream ss(spec.substr(eq + 1));
    for (std::string item; std::getline(ss, item, ',');) {
      auto x = Prefix::Parse(item);
      if (!x.ok()) return Fail("--peer " + spec + ": " + x.error().Message());
      p.Addrs.push_back(*x);
    }
    cfg->Peers.push_back(std::move(p));
  }
  // The key file is consulted only when the JSON gave no PrivateKey. Only its first line is read.
  // A missing, unreadable or blank file leads to a new key that is saved there.
  if (!keyFile.empty() && !cfg->PrivateKey) {
    std::ifstream in(keyFile);
    std::string text;
    if (in && std::getline(in, text) && !text.empty()) {
      auto k = std::make_shared<nexmesh2::config::PrivateKey>();
      if (auto err = k->UnmarshalText(text)) return Fail(keyFile + ": " + err.Message());
      cfg->PrivateKey = k;
    } else {
      auto k = nexmesh2::config::NewPrivateKey();
      if (!k.ok()) return Fail(k.error().Message());
      cfg->PrivateKey = *k;
      // The key is the node's identity: readable by its owner only.
      mode_t old = umask(077);
      std::ofstream out(keyFile);
      out << (*k)->MarshalText() << "\n";
      out.close();
      umask(old);
      // The stream state is checked after close(), so a failed open or a failed flush of the key
      // both end the run here.
      if (!out) return Fail("cannot write " + keyFile);
    }
  }
  // This runs after the key is settled, so a key freshly made for --key-file is already saved and
  // a later daemon run with the same file keeps the printed ID.
  if (printID) {
    if (!cfg->PrivateKey)
      return Fail("--print-id needs a key (--key-file or the JSON's PrivateKey)");
    auto k = cfg->PrivateKey->PrivKey();
    if (!k.ok()) return Fail(k.error().Message());
    std::cout << nlohmann::json{{"peerId",
                                 libp2p::core::PeerId::FromPublicKey(k->GetPublic()).ToString()}}
                     .dump()
              << std::endl;
    return 0;
  }
  cfg->LogConfigs.push_back({"console", "stderr", logLevel, "console", false});

  // {"peerId": ...} reaches stdout only after New succeeds, so a script that reads it knows the
  // daemon was built.
  auto d = nexmesh2::daemon::New(cfg);
  if (!d.ok()) return Fail(d.error().Message());
  std::cout << nlohmann::json{{"peerId", (*d)->LocalID()}}.dump() << std::endl;
  (void)(*d)->Run();
  // Run's result is discarded, so an ordinary return from Run exits with status 0.
  return 0;
}
