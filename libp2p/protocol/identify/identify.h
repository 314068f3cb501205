// identify (/ipfs/id/1.0.0) and identify push (/ipfs/id/push/1.0.0): the
// message, its protobuf codec, and sending/receiving it on a stream. The host
// decides when to run them and what to do with the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::protocol::identify {

namespace asio = boost::asio;

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
// Largest identify message we read (signed records and many addresses fit).
inline constexpr size_t kMaxMessageSize = 64 * 1024;

struct Message {
  std::optional<std::string> protocolVersion;
  std::optional<std::string> agentVersion;
  std::optional<core::PublicKey> publicKey;
  std::vector<core::Multiaddr> listenAddrs;
  std::optional<core::Multiaddr> observedAddr;
  std::vector<std::string> protocols;
  std::vector<uint8_t> signedPeerRecord;  // kept opaque
};

std::vector<uint8_t> Encode(const Message& m);
// Unparseable addresses and keys are dropped, as peers send what they like;
// a malformed protobuf is an error.
base::Result<Message> Decode(std::span<const uint8_t> data);

// One length-prefixed message, then the write side is closed.
asio::awaitable<base::Error> Send(core::ByteStream& s, const Message& m);
// Reads the one message the remote sends (until its end of stream).
asio::awaitable<base::Result<Message>> Receive(core::ByteStream& s);

}  // namespace libp2p::protocol::identify
