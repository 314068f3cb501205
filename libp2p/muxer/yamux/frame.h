// yamux (/yamux/1.0.0) wire format: the 12-byte frame header and an
// incremental frame reader. Pure functions over byte spans; no I/O.
//
//   version:8 type:8 flags:16 stream_id:32 length:32   (big endian)
//
// length is the payload size for Data frames, the window delta for Window
// Update, the opaque value for Ping and the error code for Go Away. Only
// Data frames carry a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace libp2p::muxer::yamux {

inline constexpr char kProtocolId[] = "/yamux/1.0.0";
inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flags {
inline constexpr uint16_t kSyn = 0x1;
inline constexpr uint16_t kAck = 0x2;
inline constexpr uint16_t kFin = 0x4;
inline constexpr uint16_t kRst = 0x8;
}  // namespace flags

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

// Malformed input. Each ends the session with a protocol-error Go Away.
extern const base::Error ErrInvalidVersion;  // "yamux: invalid protocol version"
extern const base::Error ErrInvalidType;     // "yamux: invalid frame type"
extern const base::Error ErrFrameTooLarge;   // "yamux: frame payload too large"

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
void AppendHeader(std::vector<uint8_t>& out, const Header& h);
// Decodes and checks version and type; in must hold at least kHeaderSize bytes.
base::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

std::string DescribeHeader(const Header& h);

// One decoded frame. payload points into the reader's buffer and stays valid
// until the next call that changes the reader.
struct Frame {
  Header header;
  std::span<const uint8_t> payload;
};

// Reassembles frames from a byte stream that arrives in arbitrary pieces.
// Usage: read into Writable(), Commit(n), then call Next() until it gives
// nullopt. Memory is bounded by kHeaderSize + max_payload plus one read.
class FrameReader {
 public:
  // Data frames longer than max_payload are rejected (ErrFrameTooLarge)
  // before their payload is buffered.
  explicit FrameReader(uint32_t max_payload, size_t read_size = 64 * 1024);

  // Room for at least one read; valid until the next Commit or Next.
  std::span<uint8_t> Writable();
  void Commit(size_t n);

  // The next complete frame, nullopt when more bytes are needed, or an error
  // for malformed input (after which the reader must not be used).
  base::Result<std::optional<Frame>> Next();

  // Bytes received and not yet returned as frames.
  size_t Buffered() const { return end_ - begin_; }

 private:
  uint32_t max_payload_;
  size_t read_size_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;  // first byte not yet consumed
  size_t end_ = 0;    // one past the last received byte
};

}  // namespace libp2p::muxer::yamux
