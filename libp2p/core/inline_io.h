// The inline send chain: interfaces that let a stream's bytes go from their
// producer to the socket on the producer's own thread, through the muxer's
// framing and the secure channel's in-place encryption, without a hand-off
// to another coroutine per frame.
//
//   producer (ByteSource) ──Fill──▶ muxer frame in the wire buffer
//     ──SealFrame (in place)──▶ TrySendSealed (one non-blocking send)
//
// Only when the socket would block does the muxer's own writer take the rest
// and write it asynchronously. The non-blocking send is every byte stream's
// TryWrite (byte_stream.h), passed on by each layer that wraps one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace libp2p::core {

namespace asio = boost::asio;

// Produces stream bytes into the room it is given; how many it wrote (0:
// nothing to give now). It may stop anywhere, also inside one of its own
// messages: the next call goes on from there.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Fill(std::span<uint8_t> room) = 0;
};

// Takes stream bytes on the thread that read them from the connection (the
// receive side of the chain: read, decrypt in place, demultiplex, Deliver).
class ByteSink {
 public:
  struct Taken {
    size_t n = 0;        // bytes taken
    bool pause = false;  // give no more for now
  };
  virtual ~ByteSink() = default;
  // Takes up to data.size() bytes. A pause (or taking fewer than given)
  // stops the deliveries: the rest, and what follows, waits in the stream
  // until its reader comes back.
  virtual Taken Deliver(std::span<const uint8_t> data) = 0;
};

// The connection under a muxer, as the muxer's send chain sees it: frames
// are built in the muxer's own buffer with room around each frame's
// plaintext, sealed there, and sent as they are.
class SealedWire {
 public:
  virtual ~SealedWire() = default;
  // Bytes in front of and behind each frame's plaintext.
  virtual size_t FrameHeadroom() const = 0;
  virtual size_t FrameTailroom() const = 0;
  // Largest plaintext of one frame.
  virtual size_t MaxFramePlaintext() const = 0;
  // Seals one frame in place: frame is headroom + plaintext + tailroom bytes.
  // Frames must be sent in the order they were sealed.
  virtual base::Error SealFrame(std::span<uint8_t> frame) = 0;
  // Sealed bytes without waiting: how many the connection took now.
  virtual base::Result<size_t> TrySendSealed(std::span<const uint8_t> wire) = 0;
  // Sealed bytes, all of them, waiting as needed.
  virtual asio::awaitable<base::Error> SendSealed(std::span<const uint8_t> wire) = 0;
};

}  // namespace libp2p::core
