// The "/ipfs/kad/1.0.0" wire message (dht.pb.Message), each sent as one
// varint length-prefixed protobuf.
//
// Decoding keeps what a hostile sender can inflate within fixed bounds:
// peers beyond kMaxPeersPerList and addresses beyond kMaxAddrsPerPeer are
// dropped, as are entries whose id or address does not parse; the record
// field is kept as its raw bytes and not interpreted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::kad {

inline constexpr char kProtocolId[] = "/ipfs/kad/1.0.0";
inline constexpr size_t kMaxPeersPerList = 64;
inline constexpr size_t kMaxAddrsPerPeer = 32;
// Largest message read or written on a DHT stream: an answer. It lists at
// most 2 x 20 peers (closer peers and providers) with their addresses; a
// binary multiaddr takes 8 (IPv4 and TCP) to about 100 bytes (a circuit or
// WebTransport address), so even 64 peers of 32 addresses each fit in a
// quarter of it. The other implementations allow 4 MiB; nobody sends that.
inline constexpr size_t kMaxMessageSize = 1024 * 1024;
// Largest request the server reads: a key of at most 256 bytes and, in
// ADD_PROVIDER, the sender's own record, whose 32 addresses we keep fit in
// 9 KiB even as DNS names of 255 characters. With the per-peer stream share
// this bounds what one peer's unfinished requests hold.
inline constexpr size_t kMaxRequestSize = 16 * 1024;

enum class MessageType : int32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : int32_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct PeerInfo {
  core::PeerId id;
  std::vector<core::Multiaddr> addrs;
  ConnectionType connection = ConnectionType::kNotConnected;
};

struct Message {
  MessageType type = MessageType::kPutValue;
  int32_t clusterLevelRaw = 0;
  std::vector<uint8_t> key;
  std::vector<uint8_t> record;  // encoded record.pb.Record, opaque here
  std::vector<PeerInfo> closerPeers;
  std::vector<PeerInfo> providerPeers;
};

std::vector<uint8_t> Encode(const Message& m);
base::Result<Message> Decode(std::span<const uint8_t> in);

extern const base::Error ErrBadMessage;  // "malformed dht message"

}  // namespace libp2p::kad
