// The record that configures one daemon, its per-peer route entries, the
// defaults filled into unset fields, and the node's identity key with its
// text form.
//
// The control-plane client builds a Config for every join and hands it to
// the daemon, which calls DefaultConfig first and keeps the record for its
// lifetime. The private key is shared: the client puts the same key into
// every Config it builds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "libp2p/core/key.h"
#include "nexmesh2/mlog/mlog.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::config {

using protocol::Prefix;

// The node's identity: the libp2p protobuf serialisation of its private key
// (for Ed25519, 68 bytes beginning 08 01 12 40). Its text form is the
// base58 (Bitcoin alphabet) of those bytes, 93 characters for Ed25519.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::vector<uint8_t> serialized) : key(std::move(serialized)) {}

  // The private-key text.
  std::string MarshalText() const;
  // Base58-decodes text into the key. Only the base58 form is checked (a
  // usable key shows at PrivKey); on error the key is unchanged. Errors:
  // "zero length string", "high-bit set on invalid digit",
  // "invalid base58 digit ('c')".
  base::Error UnmarshalText(std::string_view text);
  // Parses the bytes with the libp2p key deserialiser: any key type it
  // knows (Ed25519, also in its older 96-byte form, secp256k1, ECDSA, RSA).
  base::Result<libp2p::core::PrivateKey> PrivKey() const;

  const std::vector<uint8_t>& Bytes() const { return key; }

 private:
  std::vector<uint8_t> key;
};

// A new Ed25519 key from the system's cryptographic random source.
base::Result<std::shared_ptr<PrivateKey>> NewPrivateKey();

// One peer's route entry.
struct Peer {
  std::string ID;                             // libp2p peer id, base58 text
  std::vector<Prefix> Addrs;                  // the peer's own overlay addresses (/32)
  std::unordered_map<Prefix, uint8_t> Routes;  // subnets routed through the peer, with priority
};

class Config {
 public:
  // Base addresses of the provider rendezvous service, tried in order.
  std::vector<std::string> ProviderServers;
  // Name of the TUN interface to create.
  std::string TUNName;
  int MTU = 0;
  // The node's overlay address with its network's prefix length.
  Prefix LocalAddr;
  // Metric of every kernel route the daemon adds.
  uint32_t Metric = 0;
  // Copy broadcast and multicast packets to every known peer.
  bool EnableBroadcastForward = false;
  // Peer id text of PrivateKey; carried, not read by the daemon.
  std::string PeerID;
  std::shared_ptr<::nexmesh2::config::PrivateKey> PrivateKey;
  // Multiaddresses the libp2p host listens on.
  std::vector<std::string> ListenAddrs;
  // Bootstrap and static relay peers, multiaddresses ending in /p2p/<id>.
  std::vector<std::string> Bootstraps;
  std::vector<std::string> Relays;
  // Streams per peer the caller asks for; carried, not read by the daemon.
  int StreamNum = 0;
  bool EnableMdns = false;
  bool EnableNATMap = false;
  // libp2p subsystem name to level name.
  std::map<std::string, std::string> LogLevel;
  // Route entries of the network's peers.
  std::vector<Peer> Peers;
  // Log sinks the daemon adds to the process-wide sink list.
  std::vector<mlog::CoreConfig> LogConfigs;
  // Listen address of the profiling endpoint; empty means off.
  std::string PProf;
  // Carried, read by nothing; not part of the JSON form.
  int TUNFileDescriptor = 0;

  // The file Save writes.
  const std::string& Path() const { return path; }
  void SetPath(std::string p) { path = std::move(p); }

  // The JSON form: fields in declaration order under their own names,
  // prefixes as text, the key as its text (null when absent), map keys
  // sorted, empty lists and maps as null; indented with tabs.
  std::string ToJSON() const;

  // Writes ToJSON() to Path(), creating the parent directory when missing.
  // The file is readable by its owner only: it holds the private key.
  base::Error Save() const;

 private:
  std::string path;
};

// Defaults, each used only when its field is unset.
inline constexpr std::string_view kDefaultTUNName = "zav2e0";
inline constexpr int kDefaultMTU = 1420;
inline constexpr int kDefaultStreamNum = 5;
inline constexpr std::string_view kDefaultLocalAddr = "172.16.0.1/32";

// The built-in provider service address: the build-time setting
// VZ_PROVIDER_SERVER, overridden at run time by the environment variable
// of the same name when it is set and not empty.
std::string DefaultProviderServer();
// The libp2p DHT's standard public bootstrap peers, in order.
const std::vector<std::string>& DefaultBootstrapPeers();
// The six listen addresses of a record that names none.
const std::vector<std::string>& DefaultListenAddrs();

// Fills the unset fields of cfg in place: provider servers, TUN name, MTU,
// stream count, local address, key (generated, with its peer id), bootstrap
// peers, log levels ("p2p-holepunch" to "debug"), listen addresses. Present
// values are not checked. Only key generation can fail; fields set before
// the failure stay set.
base::Error DefaultConfig(Config& cfg);

}  // namespace nexmesh2::config
