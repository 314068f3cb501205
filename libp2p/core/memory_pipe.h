// An in-memory connected pair of ByteStreams, the test fixture every layer of
// the stack runs over (transport, security, muxer, protocols, host).
//
// Each direction is a bounded byte buffer: Write waits while the buffer is
// full (so back-pressure behaves as over a socket), Read waits while it is
// empty. CloseWrite makes the other side read ErrEOF after the data;
// Close closes both directions (our further Reads fail with ErrClosed, the
// other side reads ErrEOF after the data and its Writes fail with
// ErrStreamReset, like a TCP peer writing to a closed socket); Reset fails
// everything pending or later on both sides with ErrStreamReset.
//
// Both ends may be used from any thread of the executor's io_context. An end
// may be destroyed while the other is still in use; the survivor then sees
// the destroyed end as reset.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "libp2p/core/byte_stream.h"
#include "libp2p/core/inline_io.h"

namespace libp2p::core {

inline constexpr size_t kDefaultMemoryPipeCapacity = 256 * 1024;

struct MemoryPipeStats {
  size_t writes = 0;         // Write calls that carried data
  size_t bytes_written = 0;  // bytes accepted by Write
};

class MemoryPipeEnd : public ByteStream {
 public:
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override;
  // As much as fits in the buffer now, without waiting.
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override;
  asio::awaitable<base::Error> Close() override;
  void Reset() override;
  asio::any_io_executor GetExecutor() override;
  ~MemoryPipeEnd() override;

  // Counters of this end's writes: lets a test see how an upper layer
  // batches its output.
  MemoryPipeStats Stats() const;

  struct Shared;
  MemoryPipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}

 private:
  std::shared_ptr<Shared> s_;
  int side_;
};

// Two connected ends; what one writes the other reads. capacity bounds the
// bytes buffered in each direction.
std::pair<std::unique_ptr<MemoryPipeEnd>, std::unique_ptr<MemoryPipeEnd>> MemoryPipe(
    asio::any_io_executor ex, size_t capacity = kDefaultMemoryPipeCapacity);

}  // namespace libp2p::core
