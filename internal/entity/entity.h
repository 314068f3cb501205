// The records the repository hands up to the local API and the command line:
// member rows, the connection state and the control-plane link state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace internal::entity {

// The agent's connection state.
enum Status : uint32_t {
  kIdle = 0,
  kJoining = 1,
  kJoined = 2,
  kClosing = 3,
};

// Unix seconds of the zero time (0001-01-01 UTC): the start time before the
// first successful join, which the API reports as this number.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// One member row.
struct ClientInfo {
  std::string OsName;  // "OsName"
  std::string IP;      // "ip", overlay address without prefix length
  std::string Mode;    // "mode": "p2p", "relay", "Not Connected", "frozen", "" (own row)
  std::string Name;    // "name"
  int64_t Rtt = 0;     // "rtt", whole milliseconds
  std::string Status;  // "status": "已连接", "未连接", "已冻结", "" (own row)

  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// {"OsName","ip","mode","name","rtt","status"} in that order.
nlohmann::ordered_json ToJSON(const ClientInfo& c);

struct GrpcStatus {
  bool GrpcStatus = false;    // "grpc_status": the gRPC connection is ready
  bool StreamStatus = false;  // "stream_status": the membership stream is open
};

nlohmann::ordered_json ToJSON(const GrpcStatus& s);

// The state and the time of the last successful join (Unix seconds,
// kZeroTimeUnix before the first one; a close does not clear it).
struct ConnStatus {
  uint32_t Status = kIdle;
  int64_t StartTime = kZeroTimeUnix;
};

}  // namespace internal::entity
