// AutoNAT v1 messages: DIAL (the addresses to dial us back at) and
// DIAL_RESPONSE (status, text, the address that worked).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::protocol::autonat::pb {

enum class MessageType : uint32_t { kDial = 0, kDialResponse = 1 };
enum class Status : uint32_t {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

// Addresses read from one DIAL; the rest are ignored.
inline constexpr size_t kMaxAddrs = 32;

struct Dial {
  std::vector<uint8_t> peerId;
  std::vector<core::Multiaddr> addrs;  // unparseable ones dropped
};
struct DialResponse {
  Status status = Status::kOk;
  std::string statusText;
  std::optional<core::Multiaddr> addr;
};
struct Message {
  MessageType type = MessageType::kDial;
  std::optional<Dial> dial;
  std::optional<DialResponse> dialResponse;
};

std::vector<uint8_t> Encode(const Message& m);
base::Result<Message> Decode(std::span<const uint8_t> in);

}  // namespace libp2p::protocol::autonat::pb
