// Length-prefixed messages over a ByteStream: each message is its length as
// an unsigned varint (varint.h) followed by that many bytes.
//
// MsgReader buffers the stream's input, so once a reader is made every Read
// of the stream must go through it. A length above the reader's maximum fails
// with ErrMessageTooLarge before any of the body is read; the stream is then
// left mid-message and should be closed. The buffer grows with the bytes that
// actually arrived (never to what a prefix merely claims) and is kept for the
// next messages; it is given back after a long run of small ones.
// MsgWriter sends a message of up to kMsgWriterCopyLimit bytes in one Write
// (prefix and body together, so a muxer below carries it in one frame); a
// larger body is written straight from the caller's buffer after its prefix.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"

namespace libp2p::core {

inline constexpr size_t kDefaultMaxMessageSize = 4 * 1024 * 1024;
inline constexpr size_t kMsgWriterCopyLimit = 64 * 1024;

extern const base::Error ErrMessageTooLarge;  // "message too large"
extern const base::Error ErrUnexpectedEOF;    // "unexpected EOF": the stream ended inside a message

class MsgReader {
 public:
  explicit MsgReader(ByteStream& s, size_t max_size = kDefaultMaxMessageSize,
                     size_t read_size = 16 * 1024);

  // The next message's body; the span stays valid until the next call. ErrEOF
  // when the stream ended cleanly between messages.
  asio::awaitable<base::Result<std::span<const uint8_t>>> ReadMsg();

  size_t MaxSize() const { return max_size_; }

 private:
  asio::awaitable<base::Error> Fill(size_t want);
  void Grow(size_t cap);

  ByteStream& s_;
  size_t max_size_;
  size_t read_size_;
  std::unique_ptr<uint8_t[]> buf_;  // not zero-filled: every byte used was read first
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t consumed_ = 0;     // bytes of the last message to drop on the next call
  unsigned small_run_ = 0;  // messages in a row that fitted in read_size
};

class MsgWriter {
 public:
  explicit MsgWriter(ByteStream& s) : s_(s) {}
  asio::awaitable<base::Error> WriteMsg(std::span<const uint8_t> body);

 private:
  ByteStream& s_;
  std::vector<uint8_t> buf_;
};

// Pure parse of one message at the start of in (used by the reader and the
// fuzz target): where the body starts and its length (the body may not have
// arrived yet); nullopt while the length prefix is incomplete.
struct MsgBounds {
  size_t offset;
  size_t length;
};
base::Result<std::optional<MsgBounds>> ParseMsg(std::span<const uint8_t> in, size_t max_size);

}  // namespace libp2p::core
