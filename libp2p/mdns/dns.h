// The DNS message format as multicast DNS uses it: header, questions and
// resource records, with the record data of PTR, SRV and TXT decoded.
//
// ParseDns takes any datagram: names are followed through compression
// pointers at most kMaxPointerJumps times and may not exceed 255 octets,
// every length is checked against the datagram, and at most kMaxRecords
// records are read; anything else fails with ErrBadDns. EncodeDns writes
// names uncompressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace libp2p::mdns {

enum RrType : uint16_t {
  kTypeA = 1,
  kTypePtr = 12,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeAny = 255
};
inline constexpr uint16_t kClassIn = 1;
// Top bit of a question's class: unicast response wanted; of a record's
// class: cache flush. Neither is part of the class.
inline constexpr uint16_t kClassTopBit = 0x8000;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

inline constexpr size_t kMaxPointerJumps = 32;
inline constexpr size_t kMaxRecords = 256;
inline constexpr size_t kMaxNameLength = 255;

struct Question {
  std::string name;  // dotted, without the trailing dot
  uint16_t type = 0;
  uint16_t klass = kClassIn;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;                   // A and AAAA addresses, and unknown types, as sent
  std::string target;                           // PTR and SRV
  std::vector<std::string> txt;                 // TXT character strings
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

extern const base::Error ErrBadDns;  // "malformed dns message"

base::Result<DnsMessage> ParseDns(std::span<const uint8_t> in);
// Fails only for names or strings that cannot be written (a label over 63
// octets, a name over 255, a TXT string over 255).
base::Result<std::vector<uint8_t>> EncodeDns(const DnsMessage& m);

// Case-insensitive, as DNS names compare.
bool NameEqual(std::string_view a, std::string_view b);

}  // namespace libp2p::mdns
