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
#include <memory>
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

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
void AppendHeader(std::vector<uint8_t>& out, const Header& h);
// Decodes and checks version and type; in must hold at least kHeaderSize bytes.
base::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in);

std::string DescribeHeader(const Header& h);

// One piece of the input: a frame's header, or a run of a Data frame's
// payload as it arrived. A frame is its header piece (starts) followed, for
// Data with a payload, by one or more payload pieces; the last piece of a
// frame has ends set (a frame without payload is one piece with both).
// data points into the reader's buffer and stays valid until the next call
// that changes the reader.
struct Piece {
  Header header;                  // of the frame the piece belongs to
  std::span<const uint8_t> data;  // payload bytes; empty in a header piece
  bool starts = false;
  bool ends = false;
};

// Splits a byte stream that arrives in arbitrary pieces into frame pieces.
// Usage: read into Writable(), Commit(n), then call Next() until it gives
// nullopt. A payload is handed on as it arrives, never gathered: the buffer
// stays at kHeaderSize + read_size whatever a header claims, so the receiver
// checks a Data header against its window before any of the payload counts.
class FrameReader {
 public:
  explicit FrameReader(size_t read_size = 64 * 1024);

  // Room for one read (at least read_size bytes once Next() gave nullopt);
  // valid until the next Commit or Next.
  std::span<uint8_t> Writable();
  void Commit(size_t n);

  // The next piece, nullopt when more bytes are needed, or an error for
  // malformed input (after which the reader must not be used).
  base::Result<std::optional<Piece>> Next();

  // The header Next() would return, when the next piece is a complete,
  // well-formed header; lets the caller hold a frame back.
  std::optional<Header> PeekHeader() const;

  // Bytes received and not yet returned as pieces.
  size_t Buffered() const { return end_ - begin_; }
  // Inside a Data frame's payload.
  bool InPayload() const { return remaining_ > 0; }

 private:
  size_t read_size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t begin_ = 0;        // first byte not yet consumed
  size_t end_ = 0;          // one past the last received byte
  Header cur_;              // the frame whose payload is being passed on
  uint32_t remaining_ = 0;  // of that payload
};

}  // namespace libp2p::muxer::yamux
