// libp2p::muxer::yamux — the /yamux/1.0.0 stream multiplexer.
//
// Session runs the pure SessionState (session_state.h) over a connection
// (any core::ByteStream: TCP, Noise, a MemoryPipe): one read loop feeds
// frames in, one write loop sends every frame queued since its last write in
// a single Write of the connection, so a burst of small stream writes costs
// one write (and one Noise frame) instead of one each. A stream whose reader
// is slow stalls only itself: its window closes while the others go on.
//
// Lifetime: Start() once; Close() sends a normal Go Away, flushes, closes the
// connection and waits for both loops (a write already in flight is waited
// for: a remote that never reads holds Close until its transport gives up).
// Destroying the Session without Close()
// shuts it down without waiting (the loops end on their own). Streams may
// outlive the Session; their operations then fail with ErrSessionShutdown.
//
// Sending: every byte for the wire goes through one send chain, which holds
// the frames in the connection's own framing (Noise frames, sealed in place,
// when the connection is a core::SealedWire) and sends them with a
// non-blocking write where the connection has one (its TryWrite); the
// write loop takes over only what the socket would not take at once. A
// stream's WriteInline runs that chain on its caller's thread.
//
// Threading: everything may be called from any thread of the executor's
// io_context. One mutex guards the state machine and is never held across
// I/O or a wait; a second one (taken first) orders the send chain and is
// held only while frames are built, sealed and sent without waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/inline_io.h"
#include "libp2p/muxer/yamux/frame.h"
#include "libp2p/muxer/yamux/session_state.h"

namespace libp2p::muxer::yamux {

namespace asio = boost::asio;

namespace detail {
struct Shared;
}

// One multiplexed stream; a ByteStream with an id.
class Stream : public core::ByteStream {
 public:
  Stream(std::shared_ptr<detail::Shared> s, uint32_t id);
  // Resets the stream unless it was closed for writing.
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t Id() const { return id_; }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override;
  // CloseWrite and CloseRead.
  asio::awaitable<base::Error> Close() override;
  void Reset() override;
  asio::any_io_executor GetExecutor() override;
  // No more reads: a pending Read fails with ErrClosed; later data is dropped.
  void CloseRead();

  // The inline send chain: frames what src gives straight into the
  // connection's wire buffer (sealed in place by a secure channel below) and
  // sends it without waiting, on the calling thread; the bytes taken from
  // src, 0 when the send window or the connection's send room is full (then
  // WaitWritable). Data frames of up to max_frame_data, each inside one
  // frame of the channel. Not mixed with a Write in flight on this stream.
  base::Result<size_t> WriteInline(core::ByteSource& src);
  // Until WriteInline can take bytes again; the stream's error once it never will.
  asio::awaitable<base::Error> WaitWritable();
  // The receive side: payload goes to sink on the read loop's thread, without
  // being buffered in the stream, until the sink pauses (no error) or the
  // stream ends (ErrEOF after the remote's FIN, or the stream's error).
  asio::awaitable<base::Error> ReadInline(std::shared_ptr<core::ByteSink> sink);

 private:
  std::shared_ptr<detail::Shared> s_;
  uint32_t id_;
};

class Session {
 public:
  Session(std::unique_ptr<core::ByteStream> conn, Role role, const Config& cfg = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the read and write loops and measures the round-trip time once.
  void Start();

  // A new outbound stream; waits while the remote has 256 of ours
  // unacknowledged. Fails after a Go Away either way or the session's end.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> OpenStream();
  // The next inbound stream; fails once the session has ended.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> AcceptStream();
  // One ping exchange: the round-trip time.
  asio::awaitable<base::Result<Duration>> Ping();
  // Normal Go Away, flush, close the connection, join the loops. Idempotent.
  asio::awaitable<base::Error> Close();
  // Waits until the session has ended; gives the reason (ErrSessionShutdown
  // after a local Close).
  asio::awaitable<base::Error> Wait();

  bool IsClosed() const;
  // The remote sent Go Away: it takes no new streams; those open run on.
  bool RemoteGoneAway() const;
  // Why the session ended; nil while it runs.
  base::Error Err() const;
  size_t NumStreams() const;
  Duration Rtt() const;
  // Bytes read off the connection so far, frames of every kind.
  uint64_t BytesReceived() const;
  Role GetRole() const { return role_; }
  asio::any_io_executor GetExecutor() const;

 private:
  std::shared_ptr<detail::Shared> s_;
  Role role_;
  bool started_ = false;
};

}  // namespace libp2p::muxer::yamux
