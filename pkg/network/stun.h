// Classic STUN NAT-type discovery (RFC 3489 tests I, II and III with
// CHANGE-REQUEST), and the message codec it needs. The development STUN
// server in tools/devstun speaks the same codec.
//
// Discover is blocking: it runs on one UDP socket for at most four tests of
// about 9.5 s each (a request re-sent up to 9 times, 100 ms, 200 ms, ...
// 1600 ms apart), and ends early when its context ends.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pkg::network::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingResponse = 0x0101;
inline constexpr uint16_t kBindingErrorResponse = 0x0111;

enum Attr : uint16_t {
  kMappedAddress = 0x0001,
  kChangeRequest = 0x0003,
  kSourceAddress = 0x0004,
  kChangedAddress = 0x0005,
  kXorMappedAddress = 0x0020,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
  kResponseOrigin = 0x802B,
  kOtherAddress = 0x802C,
};

inline constexpr uint32_t kChangeIP = 0x04;
inline constexpr uint32_t kChangePort = 0x02;

// Result numbers of the discovery; the API reports them by name.
enum NATType : int {
  NATError = 0,
  NATUnknown = 1,
  NATNone = 2,
  NATBlocked = 3,
  NATFull = 4,
  NATSymmetric = 5,
  NATRestricted = 6,
  NATPortRestricted = 7,
  NATSymmetricUDPFirewall = 8,
};
// "Full cone NAT" etc.; "Unknown" for a number outside the table.
std::string_view NATTypeName(int t);

// A transport address: family 1 for IPv4, 2 for IPv6 (the STUN numbers).
struct Host {
  int family = 1;
  std::string ip;
  uint16_t port = 0;
  friend bool operator==(const Host&, const Host&) = default;
};
std::optional<Host> HostFromSockaddr(const sockaddr_storage& sa);
// Fills sa from h; false when h.ip is not an address of h's family.
bool HostToSockaddr(const Host& h, sockaddr_storage& sa, socklen_t& len);

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct Message {
  uint16_t type = 0;
  TransactionID txid{};
  std::vector<Attribute> attrs;

  const Attribute* Find(uint16_t t) const;
  void AddAddress(uint16_t t, const Host& h);     // plain address attribute
  void AddXorAddress(uint16_t t, const Host& h);  // XOR-MAPPED-ADDRESS form
  void AddString(uint16_t t, std::string_view s);
  void AddUint32(uint16_t t, uint32_t v);
  // Decoded address attributes; nullopt when absent or malformed.
  std::optional<Host> Address(uint16_t t) const;
  std::optional<Host> XorAddress(uint16_t t) const;
};

// Encodes m; with fingerprint, a FINGERPRINT attribute ends the message.
std::vector<uint8_t> Encode(const Message& m, bool fingerprint = true);
// Decodes a datagram. Refuses anything that is not a well-formed STUN
// message with the magic cookie; a FINGERPRINT, when present, must match.
base::Result<Message> Decode(std::span<const uint8_t> b);

struct Options {
  // "host:port"; the port defaults to 3478 when absent.
  std::string server;
  std::string software = "StunClient";
  // The retransmission schedule: the first wait, the cap on the doubling
  // waits, and the number of sends per test.
  std::chrono::milliseconds firstWait{100};
  std::chrono::milliseconds maxWait{1600};
  int sends = 9;
};

struct Discovery {
  NATType nat = NATError;
  std::optional<Host> mapped;  // the mapped address of test I, when any
};

// Runs the discovery from one UDP socket on an ephemeral port of every local
// address. Errors: the server does not resolve, the socket cannot be made,
// a send fails, or the server answers from the wrong address
// ("Server error: response IP/port", "Server error: no changed address.").
base::Result<Discovery> Discover(base::Context ctx, const Options& opts);

}  // namespace pkg::network::stun
