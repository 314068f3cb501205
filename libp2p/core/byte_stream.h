// The byte-stream contract every layer of the libp2p stack speaks.
//
// A raw TCP connection, a Noise-secured connection and a yamux stream are all
// ByteStreams; multistream-select, the muxer and the protocols are written
// against this interface only, so each layer can be tested over an in-memory
// pair and stacked in any order the upgrade path needs.
//
// Threading: all operations run as coroutines on the stream's executor (the
// shared io_context of base::Runtime). At most one Read and one Write may be
// outstanding at a time; a Read and a Write may run concurrently.
//
// Errors: Read returns base::Error with ErrEOF (see below) when the remote
// half-closed and everything was read; any other error means the stream is
// unusable. Close, CloseWrite and Reset are idempotent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace libp2p::core {

namespace asio = boost::asio;

// End of stream: the remote closed its writing side and all data was read.
extern const base::Error ErrEOF;
// The stream was reset (by either side).
extern const base::Error ErrStreamReset;
// The stream or connection is closed locally.
extern const base::Error ErrClosed;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte (unless an error is returned) into buf.
  virtual asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data, or fails.
  virtual asio::awaitable<base::Error> Write(std::span<const uint8_t> data) = 0;
  // Writes what the stream takes now, without waiting, on the calling
  // thread: how many bytes (0 when it would wait, or when this stream cannot
  // write that way; then use Write). Never while a Write is in flight. A
  // stream that wraps another passes it on, so that the inline send chain
  // above keeps the socket's non-blocking write (inline_io.h).
  virtual base::Result<size_t> TryWrite(std::span<const uint8_t> data) {
    (void)data;
    return size_t{0};
  }
  // Half-close: no more writes; the remote reads ErrEOF after the data.
  virtual asio::awaitable<base::Error> CloseWrite() = 0;
  // Full close: both directions, gracefully where the layer supports it.
  virtual asio::awaitable<base::Error> Close() = 0;
  // Abortive close; pending operations fail with ErrStreamReset.
  virtual void Reset() = 0;

  virtual asio::any_io_executor GetExecutor() = 0;
};

// Resets s when ctx ends while the guard lives: a read or write blocked on
// the stream then returns, so an operation bounded by ctx cannot hang on a
// silent peer.
class ResetOnDone {
 public:
  ResetOnDone(const base::Context& ctx, ByteStream& s) : sub_(ctx.OnDone([&s] { s.Reset(); })) {}

 private:
  base::Subscription sub_;
};

}  // namespace libp2p::core
