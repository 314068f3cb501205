// Length-prefixed messages over a ByteStream: each message is its length as
// an unsigned varint (varint.h) followed by that many bytes.
//
// MsgReader buffers the stream's input, so once a reader is made every Read
// of the stream must go through it. A length above the reader's maximum fails
// with ErrMessageTooLarge before any of the body is read; the stream is then
// left mid-message and should be closed. MsgWriter sends the prefix and the
// body in one Write, so a muxer below carries a message in one frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"

namespace libp2p::core {

inline constexpr size_t kDefaultMaxMessageSize = 4 * 1024 * 1024;

extern const base::Error ErrMessageTooLarge;  // "message too large"
extern const base::Error ErrUnexpectedEOF;    // "unexpected EOF": the stream ended inside a message

class MsgReader {
 public:
  explicit MsgReader(ByteStream& s, size_t max_size = kDefaultMaxMessageSize, size_t read_size = 16 * 1024);

  // The next message's body; the span stays valid until the next call. ErrEOF
  // when the stream ended cleanly between messages.
  asio::awaitable<base::Result<std::span<const uint8_t>>> ReadMsg();

  size_t MaxSize() const { return max_size_; }

 private:
  asio::awaitable<base::Error> Fill(size_t want);

  ByteStream& s_;
  size_t max_size_;
  size_t read_size_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t consumed_ = 0;  // bytes of the last message to drop on the next call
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
