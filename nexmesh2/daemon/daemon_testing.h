// For tests only: daemons on loopback with in-memory TUN devices, their
// configuration, packets to feed them and their log file to read.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/core/peer_id.h"
#include "nexmesh2/config/config.h"
#include "nexmesh2/daemon/daemon_impl.h"
#include "nexmesh2/daemon/tun_testing.h"

namespace nexmesh2::daemon::testing {

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "daemon-test-XXXXXX").string();
  return mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Waits until the file holds needle at least n times.
inline bool WaitLog(const std::string& path, const std::string& needle, size_t n = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Count(ReadFile(path), needle) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

struct Identity {
  std::shared_ptr<config::PrivateKey> key;
  std::string id;
};
inline Identity NewIdentity() {
  auto k = config::NewPrivateKey();
  auto priv = (*k)->PrivKey();
  return {*k, libp2p::core::PeerId::FromPublicKey(priv->GetPublic()).ToString()};
}

// A peer id nobody runs.
inline std::string StrangerID() { return NewIdentity().id; }

// A configuration that stays on loopback: a listener on 127.0.0.1, one
// bootstrap that refuses at once, the given provider servers (never the
// built-in one) and a debug log file of its own.
inline std::shared_ptr<config::Config> LoopbackConfig(const std::string& localAddr,
                                                      std::vector<std::string> providers,
                                                      const std::string& logPath,
                                                      Identity ident = NewIdentity()) {
  auto cfg = std::make_shared<config::Config>();
  cfg->PrivateKey = ident.key;
  cfg->TUNName = "faketun";
  cfg->LocalAddr = *protocol::Prefix::Parse(localAddr);
  cfg->ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  cfg->Bootstraps = {"/ip4/127.0.0.1/tcp/1/p2p/" + StrangerID()};
  cfg->ProviderServers =
      providers.empty() ? std::vector<std::string>{"http://127.0.0.1:1"} : std::move(providers);
  cfg->LogConfigs = {mlog::CoreConfig{"file", logPath, "debug", "console", false}};
  cfg->Metric = 500;
  return cfg;
}

struct Node {
  std::unique_ptr<core::Daemon> d;
  FakeTUN* tun = nullptr;  // owned by d
  std::string log;
  Daemon* impl() { return static_cast<Daemon*>(d.get()); }
};

inline base::Result<Node> MakeNode(std::shared_ptr<config::Config> cfg, int batch = 1,
                                   base::Clock* clock = nullptr,
                                   std::vector<libp2p::host::TransportConstructor> transports = {}) {
  Node n;
  n.log = cfg->LogConfigs.empty() ? "" : cfg->LogConfigs[0].OutputPath;
  Deps deps;
  deps.clock = clock;
  deps.transports = std::move(transports);
  deps.createTUN = [&n, batch](const std::string& name,
                               int) -> base::Result<std::unique_ptr<device::Device>> {
    auto t = std::make_unique<FakeTUN>(name, batch);
    n.tun = t.get();
    return std::unique_ptr<device::Device>(std::move(t));
  };
  auto d = NewWithDeps(std::move(cfg), deps);
  if (!d.ok()) return d.error();
  n.d = std::move(*d);
  return n;
}

// An IPv4 packet of total length n (at least 20) from src to dst; the bytes
// after the header count up so a packet is recognisable.
inline std::vector<uint8_t> IPv4(const std::string& src, const std::string& dst, size_t n = 60,
                                 uint8_t proto = 1) {
  std::vector<uint8_t> p(n);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  p[8] = 64;
  p[9] = proto;
  auto s = *protocol::Addr::Parse(src), d = *protocol::Addr::Parse(dst);
  std::memcpy(&p[12], s.Bytes().data(), 4);
  std::memcpy(&p[16], d.Bytes().data(), 4);
  for (size_t i = 20; i < n; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

inline std::vector<uint8_t> IPv6(const std::string& src, const std::string& dst, size_t n = 80) {
  std::vector<uint8_t> p(n);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((n - 40) >> 8);
  p[5] = static_cast<uint8_t>(n - 40);
  p[6] = 58;
  p[7] = 64;
  auto s = *protocol::Addr::Parse(src), d = *protocol::Addr::Parse(dst);
  std::memcpy(&p[8], s.Bytes().data(), 16);
  std::memcpy(&p[24], d.Bytes().data(), 16);
  for (size_t i = 40; i < n; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

inline protocol::Prefix P(const std::string& s) { return *protocol::Prefix::Parse(s); }

}  // namespace nexmesh2::daemon::testing
