/*
 * Turns the node configuration into JSON text and back, writes it to its path, and fills unset
 * fields with defaults. ToJSON emits keys in a fixed order, writes empty collections as null,
 * sorts route and log-level keys, then escapes HTML-sensitive characters in the dumped text. Save
 * writes that text to a file only its owner can read or write. DefaultConfig only touches fields
 * that are empty or out of range, and creates a new Ed25519 identity, with its peer id, only when
 * no private key is set.
 */
#include "nexmesh2/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "libp2p/core/base58.h"
#include "libp2p/core/peer_id.h"

#ifndef VZ_PROVIDER_SERVER_DEFAULT
#define VZ_PROVIDER_SERVER_DEFAULT "https://provider.vadarediz.example"
#endif

namespace nexmesh2::config {
namespace {

using Json = nlohmann::ordered_json;

// An invalid prefix is written as an empty string, not dropped.
Json PrefixText(const Prefix& p) { return p.IsValid() ? p.String() : std::string(); }

// An empty vector becomes null, not an empty array.
template <typename T>
Json List(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

Json PeerJSON(const Peer& p) {
  Json j = Json::object();
  j["ID"] = p.ID;
  if (p.Addrs.empty()) {
    j["Addrs"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& pre : p.Addrs) a.push_back(PrefixText(pre));
    j["Addrs"] = std::move(a);
  }
  if (p.Routes.empty()) {
    j["Routes"] = nullptr;
  } else {
    // Routes are emitted sorted by prefix text, then priority, so the output is stable; if two
    // prefixes give the same text (two invalid ones both give ""), the later assignment wins,
    // which after the sort is the larger priority.
    std::vector<std::pair<std::string, unsigned>> routes;
    for (const auto& [pre, prio] : p.Routes) routes.emplace_back(PrefixText(pre).get<std::string>(), prio);
    std::sort(routes.begin(), routes.end());
    Json r = Json::object();
    for (const auto& [k, v] : routes) r[k] = v;
    j["Routes"] = std::move(r);
  }
  return j;
}

// Fields are written in this fixed order; ordered_json keeps insertion order.
Json SinkJSON(const mlog::CoreConfig& c) {
  Json j = Json::object();
  j["OutputType"] = c.OutputType;
  j["OutputPath"] = c.OutputPath;
  j["Level"] = c.Level;
  j["EncodeType"] = c.EncodeType;
  j["EncodeColor"] = c.EncodeColor;
  return j;
}

// JSON texts escape <, > and & (and the two Unicode line separators) so the
// file can be embedded in HTML safely; these only ever occur inside strings.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes that were just replaced.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The raw key bytes as Base58 text.
std::string PrivateKey::MarshalText() const { return libp2p::core::Base58Encode(key); }

// On a decode error the stored key is left unchanged.
base::Error PrivateKey::UnmarshalText(std::string_view text) {
  auto decoded = libp2p::core::Base58Decode(text);
  if (!decoded.ok()) return decoded.error();
  key = std::move(*decoded);
  return {};
}

// Decoded on every call, so a malformed stored key only shows up as an error here.
base::Result<libp2p::core::PrivateKey> PrivateKey::PrivKey() const {
  return libp2p::core::UnmarshalPrivateKey(key);
}

base::Result<std::shared_ptr<PrivateKey>> NewPrivateKey() {
  auto k = libp2p::core::GenerateEd25519Key();
  if (!k.ok()) return k.error();
  return std::make_shared<PrivateKey>(k->Bytes());
}

std::string Config::ToJSON() const {
  Json j = Json::object();
  j["ProviderServers"] = List(ProviderServers);
  j["TUNName"] = TUNName;
  j["MTU"] = MTU;
  j["LocalAddr"] = PrefixText(LocalAddr);
  j["Metric"] = Metric;
  j["EnableBroadcastForward"] = EnableBroadcastForward;
  j["PeerID"] = PeerID;
  // No key is written as null.
  j["PrivateKey"] = PrivateKey ? Json(PrivateKey->MarshalText()) : Json(nullptr);
  j["ListenAddrs"] = List(ListenAddrs);
  j["Bootstraps"] = List(Bootstraps);
  j["Relays"] = List(Relays);
  j["StreamNum"] = StreamNum;
  j["EnableMdns"] = EnableMdns;
  j["EnableNATMap"] = EnableNATMap;
  if (LogLevel.empty()) {
    j["LogLevel"] = nullptr;
  } else {
    Json m = Json::object();
    for (const auto& [k, v] : LogLevel) m[k] = v;  // std::map: sorted
    j["LogLevel"] = std::move(m);
  }
  if (Peers.empty()) {
    j["Peers"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& p : Peers) a.push_back(PeerJSON(p));
    j["Peers"] = std::move(a);
  }
  if (LogConfigs.empty()) {
    j["LogConfigs"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& c : LogConfigs) a.push_back(SinkJSON(c));
    j["LogConfigs"] = std::move(a);
  }
  j["PProf"] = PProf;
  // One tab per level, non-ASCII kept as UTF-8, invalid UTF-8 replaced instead of throwing; the
  // escaping runs over the whole dumped text, and a newline ends the file.
  return EscapeHTML(j.dump(1, '\t', false, Json::error_handler_t::replace)) + "\n";
}

base::Error Config::Save() const {
  const std::string text = ToJSON();
  const std::filesystem::path p(path);
  // A bare file name has no parent, so nothing is created and the file goes in the working
  // directory.
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return base::Errorf("mkdir {}: {}", p.parent_path().string(), ec.message());
  }
  // O_TRUNC replaces any existing content; mode 0600 applies only when the file is created, so an
  // existing file keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string_view rest = text;
  // write may accept only part of the buffer, so it loops until every byte is out, retrying when a
  // signal interrupts the call.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Errorf("write {}: {}", path, std::strerror(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Errors from close are reported as well.
  if (::close(fd) != 0) return base::Errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

std::string DefaultProviderServer() {
  const char* env = std::getenv("VZ_PROVIDER_SERVER");
  // An empty variable counts as unset, so the built-in default applies.
  if (env != nullptr && *env != '\0') return env;
  return VZ_PROVIDER_SERVER_DEFAULT;
}

const std::vector<std::string>& DefaultBootstrapPeers() {
  // Built once, on first call, and shared by every caller.
  static const std::vector<std::string> peers = {
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
      "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
      "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
  };
  return peers;
}

const std::vector<std::string>& DefaultListenAddrs() {
  // Port 0 lets the system choose; wildcard IPv4 and IPv6 addresses over TCP, WebSocket and QUIC.
  static const std::vector<std::string> addrs = {
      "/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0/ws", "/ip4/0.0.0.0/udp/0/quic-v1",
      "/ip6/::/tcp/0",      "/ip6/::/tcp/0/ws",      "/ip6/::/udp/0/quic-v1",
  };
  return addrs;
}

base::Error DefaultConfig(Config& cfg) {
  if (cfg.ProviderServers.empty()) cfg.ProviderServers.push_back(DefaultProviderServer());
  if (cfg.TUNName.empty()) cfg.TUNName = kDefaultTUNName;
  // Catches zero and negative values alike.
  if (cfg.MTU < 1) cfg.MTU = kDefaultMTU;
  if (cfg.StreamNum < 1) cfg.StreamNum = kDefaultStreamNum;
  // Relies on kDefaultLocalAddr parsing, since the result is dereferenced without a check.
  if (!cfg.LocalAddr.IsValid()) cfg.LocalAddr = *Prefix::Parse(kDefaultLocalAddr);
  // PeerID is derived only when the key is generated here; a config that already has a key keeps
  // whatever PeerID it has.
  if (!cfg.PrivateKey) {
    auto key = NewPrivateKey();
    if (!key.ok()) return key.error();
    cfg.PrivateKey = *key;
    auto priv = cfg.PrivateKey->PrivKey();
    if (!priv.ok()) return priv.error();
    cfg.PeerID = libp2p::core::PeerId::FromPublicKey(priv->GetPublic()).ToString();
  }
  if (cfg.Bootstraps.empty()) {
    const auto& b = DefaultBootstrapPeers();
    cfg.Bootstraps.insert(cfg.Bootstraps.end(), b.begin(), b.end());
  }
  // Only when no level is set at all; one entry per logger name.
  if (cfg.LogLevel.empty()) cfg.LogLevel = {{"p2p-holepunch", "debug"}};
  if (cfg.ListenAddrs.empty()) {
    const auto& l = DefaultListenAddrs();
    cfg.ListenAddrs.insert(cfg.ListenAddrs.end(), l.begin(), l.end());
  }
  return {};
}

}  // namespace nexmesh2::config
