// A secured, multiplexed connection to one peer and its streams: what every
// transport hands the host, whether the streams come from yamux over a
// secured byte stream (TCP, WebSocket) or natively from the transport (QUIC).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/inline_io.h"
#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::core {

// One stream of a MuxedConn. Read/Write/CloseWrite/Close/Reset as for any
// ByteStream; Reset is abortive and reaches the remote.
class MuxedStream : public ByteStream {
 public:
  // Unique among the streams of its connection.
  virtual uint64_t Id() const = 0;
  // No more reads: a pending Read fails with ErrClosed; later data is dropped.
  virtual void CloseRead() = 0;

  // The inline send chain (inline_io.h), which every stream has: writes
  // what src gives on the calling thread, as far as the send window and the
  // connection's send room allow, and never waits; the bytes taken from src
  // (0: blocked, see WaitWritable). One writer at a time, as for Write, and
  // not while a Write of the same stream is in flight.
  virtual base::Result<size_t> WriteInline(ByteSource& src) = 0;
  // Until an inline write can make progress; the stream's error once it
  // never will.
  virtual asio::awaitable<base::Error> WaitWritable() = 0;

  // The receive side of the chain: arriving bytes go to sink on the thread
  // that read them, bytes already buffered first, until the sink pauses
  // (then no error) or the stream ends (ErrEOF after the remote's FIN and
  // every byte, or the stream's error). Not mixed with a Read in flight.
  virtual asio::awaitable<base::Error> ReadInline(std::shared_ptr<ByteSink> sink) = 0;
};

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;

  // A new outbound stream; fails once the connection has ended or ctx is done.
  virtual asio::awaitable<base::Result<std::unique_ptr<MuxedStream>>> OpenStream(
      base::Context ctx) = 0;
  // The next inbound stream; fails once the connection has ended.
  virtual asio::awaitable<base::Result<std::unique_ptr<MuxedStream>>> AcceptStream() = 0;
  // Closes the connection and every stream on it. Idempotent.
  virtual asio::awaitable<base::Error> Close() = 0;
  virtual bool IsClosed() const = 0;

  virtual const PeerId& RemotePeer() const = 0;
  virtual const PublicKey& RemotePublicKey() const = 0;
  virtual const Multiaddr& LocalMultiaddr() const = 0;
  virtual const Multiaddr& RemoteMultiaddr() const = 0;

  // The negotiated security and muxer protocol ids ("/noise", "/yamux/1.0.0";
  // a transport with both built in names its own).
  virtual std::string_view Security() const = 0;
  virtual std::string_view Muxer() const = 0;
  // Relayed with data or time limits.
  virtual bool Limited() const { return false; }
  // The last measured round-trip time; zero when unknown.
  virtual std::chrono::nanoseconds Rtt() const { return std::chrono::nanoseconds(0); }
  // Bytes that have arrived from the remote so far (frames or packets as
  // read off the wire, before anything is delivered to a stream): it grows
  // while the remote is sending anything at all. Zero when not counted.
  virtual uint64_t BytesReceived() const { return 0; }
};

}  // namespace libp2p::core
