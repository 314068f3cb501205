// The circuit relay v2 wire messages (hop and stop), length-prefixed
// protobuf on their streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "libp2p/protocol/circuitv2/reservation.h"

namespace libp2p::protocol::circuitv2::pb {

// Bigger than any message a relay has a reason to send (a reservation with a
// few addresses and a voucher); anything longer is refused before it is read.
inline constexpr size_t kMaxMessageSize = 4096;

enum class Status : uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
const char* StatusName(uint32_t s);

struct Peer {
  std::vector<uint8_t> id;
  std::vector<std::vector<uint8_t>> addrs;
};

struct ReservationMsg {
  std::optional<uint64_t> expire;  // Unix seconds
  std::vector<std::vector<uint8_t>> addrs;
  std::optional<std::vector<uint8_t>> voucher;
};

struct LimitMsg {
  std::optional<uint32_t> duration;  // seconds
  std::optional<uint64_t> data;      // bytes
};

struct HopMessage {
  enum Type : uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
  std::optional<uint32_t> type;
  std::optional<Peer> peer;
  std::optional<ReservationMsg> reservation;
  std::optional<LimitMsg> limit;
  std::optional<uint32_t> status;
};

struct StopMessage {
  enum Type : uint32_t { kConnect = 0, kStatus = 1 };
  std::optional<uint32_t> type;
  std::optional<Peer> peer;
  std::optional<LimitMsg> limit;
  std::optional<uint32_t> status;
};

std::vector<uint8_t> Encode(const HopMessage& m);
std::vector<uint8_t> Encode(const StopMessage& m);
base::Result<HopMessage> DecodeHop(std::span<const uint8_t> in);
base::Result<StopMessage> DecodeStop(std::span<const uint8_t> in);

// The limit as the rest of the stack uses it.
Limit ToLimit(const LimitMsg& l);

}  // namespace libp2p::protocol::circuitv2::pb
