// Streams and connections as the host sees them: reads and writes against
// a stream's buffers and the windows, opening and accepting streams.
#include <algorithm>

#include "libp2p/transport/quic/endpoint.h"

namespace libp2p::transport::quic {

namespace {

// What a stream may always leave pending, whatever the others hold.
constexpr uint64_t kMinStreamRoom = 4 << 10;
// Read bytes after which the reader sends the window update itself.
constexpr size_t kWindowUpdateBytes = 64 << 10;

class QuicStream final : public core::MuxedStream {
 public:
  QuicStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  ~QuicStream() override {
    std::lock_guard lk(mu());
    // A stream let go before both directions ended is aborted; one closed
    // properly finishes sending on its own.
    bool done = (s_->finWanted || s_->werr) && (s_->rfin || s_->readClosed || s_->rerr);
    if (!done && !s_->gone && !c_->closed) {
      ngtcp2_conn_shutdown_stream(c_->conn, s_->id, 0);
      c_->ep->WriteLocked(*c_);
    }
  }

  uint64_t Id() const override { return uint64_t(s_->id); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      {
        std::lock_guard lk(mu());
        StreamState& s = *s_;
        if (s.readClosed) co_return core::ErrClosed;
        if (!s.rbuf.Empty()) {
          size_t n = s.rbuf.Read(buf.data(), buf.size());
          ConsumedLocked(n);
          co_return n;
        }
        if (s.rfin) co_return core::ErrEOF;
        if (s.rerr) co_return s.rerr;
        s.readerWaiting = true;
      }
      co_await s_->readSig.Wait();
    }
  }

  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      {
        std::lock_guard lk(mu());
        StreamState& s = *s_;
        if (base::Error err = WriteErrLocked()) co_return err;
        if (uint64_t room = RoomLocked()) {
          size_t k = size_t(std::min<uint64_t>(data.size(), room));
          s.sbuf.Append(data.data(), k);
          TookLocked(k);
          data = data.subspan(k);
          continue;
        }
        WaitForRoomLocked();
      }
      co_await s_->writeSig.Wait();
    }
    co_return base::Error();
  }

  // The inline chain: src fills the send queue's blocks directly, and the
  // packets leave on the caller's thread.
  base::Result<size_t> WriteInline(core::ByteSource& src) override {
    std::lock_guard lk(mu());
    if (base::Error err = WriteErrLocked()) return err;
    size_t total = 0;
    while (uint64_t room = RoomLocked()) {
      size_t n =
          s_->sbuf.Fill([&](std::span<uint8_t> into) { return src.Fill(into); }, size_t(room));
      if (n == 0) break;
      total += n;
      s_->written += n;
      c_->unsent += n;
      if (n < room) break;  // src has no more now
    }
    if (total > 0) {
      c_->QueueLocked(*s_);
      c_->ep->WriteLocked(*c_);
    }
    return total;
  }
  asio::awaitable<base::Error> WaitWritable() override {
    for (;;) {
      {
        std::lock_guard lk(mu());
        if (base::Error err = WriteErrLocked()) co_return err;
        if (RoomLocked() > 0) co_return base::Error();
        WaitForRoomLocked();
      }
      co_await s_->writeSig.Wait();
    }
  }

  // The receive side: bytes go to the sink as they are read from the
  // socket (OnRecvStreamData), those already buffered first.
  asio::awaitable<base::Error> ReadInline(std::shared_ptr<core::ByteSink> sink) override {
    // The sink is disarmed when this ends, also when its coroutine is
    // destroyed.
    struct Disarm {
      QuicStream* self;
      ~Disarm() {
        std::lock_guard lk(self->mu());
        self->s_->sink.reset();
      }
    } disarm{this};
    bool armed = false;
    for (;;) {
      {
        std::lock_guard lk(mu());
        StreamState& s = *s_;
        if (s.readClosed) co_return core::ErrClosed;
        // Disarmed by a delivery that paused: the caller comes back.
        if (armed && !s.sink) co_return base::Error();
        while (!s.rbuf.Empty()) {
          ngtcp2_vec v[1];
          s.rbuf.Spans(s.rbuf.Head(), v, 1);
          const auto taken = sink->Deliver(std::span<const uint8_t>(v[0].base, v[0].len));
          const size_t n = std::min(taken.n, v[0].len);
          s.rbuf.Drop(n);
          ConsumedLocked(n);
          if (taken.pause || n < v[0].len) {
            s.sink.reset();
            co_return base::Error();
          }
        }
        if (s.rfin) co_return core::ErrEOF;
        if (s.rerr) co_return s.rerr;
        if (!armed) {
          s.sink = sink;
          armed = true;
        }
        s.readerWaiting = true;
      }
      co_await s_->readSig.Wait();
    }
  }

  asio::awaitable<base::Error> CloseWrite() override {
    std::lock_guard lk(mu());
    StreamState& s = *s_;
    if (s.finWanted) co_return base::Error();
    if (s.werr) co_return s.werr;
    if (s.gone || c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
    s.finWanted = true;
    c_->QueueLocked(s);
    c_->ep->WriteLocked(*c_);
    co_return base::Error();
  }

  void CloseRead() override {
    std::lock_guard lk(mu());
    StreamState& s = *s_;
    if (s.readClosed) return;
    s.readClosed = true;
    s.rbuf.Clear();
    if (!s.rfin && !s.gone && !c_->closed) {
      ngtcp2_conn_shutdown_stream_read(c_->conn, s.id, 0);
      c_->ep->WriteLocked(*c_);
    }
    s.readSig.Notify();
  }

  asio::awaitable<base::Error> Close() override {
    base::Error err = co_await CloseWrite();
    CloseRead();
    co_return err;
  }

  void Reset() override {
    std::lock_guard lk(mu());
    StreamState& s = *s_;
    if (!s.gone && !c_->closed) {
      ngtcp2_conn_shutdown_stream(c_->conn, s.id, 0);
      c_->ep->WriteLocked(*c_);
    }
    if (!s.rerr) s.rerr = core::ErrStreamReset;
    if (!s.werr) s.werr = core::ErrStreamReset;
    c_->ReleaseUnsentLocked(s);
    c_->WakeWritersLocked();
    s.rbuf.Clear();
    s.readSig.Notify();
    s.writeSig.Notify();
  }

  asio::any_io_executor GetExecutor() override { return c_->ep->ex_; }

 private:
  std::mutex& mu() { return c_->ep->mu_; }

  base::Error WriteErrLocked() const {
    const StreamState& s = *s_;
    if (s.werr) return s.werr;
    if (s.finWanted) return core::ErrClosed;
    if (s.gone || c_->closed) return c_->err ? c_->err : ErrConnClosed;
    return {};
  }
  // What a write may copy now. Bytes are copied only up to the bounds on
  // what QUIC has not taken yet; what it has taken stays until
  // acknowledged, which the congestion window and the peer's flow control
  // bound. A stream with next to nothing pending may always go on, so that
  // streams a peer leaves unread do not hold up the others.
  uint64_t RoomLocked() const {
    const uint64_t streamLimit = c_->ep->Cfg().streamSendBuffer;
    const uint64_t connLimit = c_->ep->Cfg().connSendBuffer;
    const uint64_t pending = s_->written - s_->handed;
    if (pending >= streamLimit) return 0;
    if (c_->unsent >= connLimit) return pending < kMinStreamRoom ? kMinStreamRoom - pending : 0;
    return std::min(streamLimit - pending, std::max(connLimit - c_->unsent, kMinStreamRoom));
  }
  // k bytes were appended to the send queue: QUIC is given them.
  void TookLocked(size_t k) {
    s_->written += k;
    c_->unsent += k;
    c_->QueueLocked(*s_);
    c_->ep->WriteLocked(*c_);
  }
  void WaitForRoomLocked() {
    if (s_->writerWaiting) return;
    s_->writerWaiting = true;
    c_->waitingWriters.push_back(s_);
  }
  // n bytes were read: the windows move on at once. The update leaves
  // with the next packet, or now when the reader has caught up or a good
  // part of the window was read (a sender may be waiting for it). The
  // connection's window moves on also for a stream QUIC has already
  // forgotten: its last bytes are read after it ended.
  void ConsumedLocked(size_t n) {
    StreamState& s = *s_;
    if (c_->closed || n == 0) return;
    if (!s.gone) ngtcp2_conn_extend_max_stream_offset(c_->conn, s.id, n);
    ngtcp2_conn_extend_max_offset(c_->conn, n);
    s.consumed += n;
    if (s.rbuf.Empty() || s.consumed >= kWindowUpdateBytes) {
      s.consumed = 0;
      c_->ep->WriteLocked(*c_);
    }
  }

  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
};

class QuicConn final : public core::MuxedConn {
 public:
  explicit QuicConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  ~QuicConn() override { CloseNow(); }

  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> OpenStream(
      base::Context ctx) override {
    for (;;) {
      auto sig = std::make_shared<core::AsyncSignal>(c_->ep->ex_);
      {
        std::lock_guard lk(c_->ep->mu_);
        if (c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
        if (ctx.Done()) co_return ctx.Err();
        auto s = std::make_shared<StreamState>(0, c_->ep->ex_);
        int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &id, s.get());
        if (rv == 0) {
          s->id = id;
          c_->streams[id] = s;
          co_return std::unique_ptr<core::MuxedStream>(new QuicStream(c_, std::move(s)));
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return LibError(rv, "open stream");
        c_->openWaiters.push_back(sig);
      }
      // The peer's stream limit: wait for it to grant more, or ctx.
      auto sub = ctx.OnDone([sig] { sig->Notify(); });
      co_await sig->Wait();
    }
  }

  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> AcceptStream() override {
    for (;;) {
      {
        std::lock_guard lk(c_->ep->mu_);
        if (!c_->incoming.empty()) {
          auto s = std::move(c_->incoming.front());
          c_->incoming.pop_front();
          co_return std::unique_ptr<core::MuxedStream>(new QuicStream(c_, std::move(s)));
        }
        if (c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
      }
      co_await c_->acceptSig.Wait();
    }
  }

  asio::awaitable<base::Error> Close() override {
    CloseNow();
    co_return base::Error();
  }

  bool IsClosed() const override {
    std::lock_guard lk(c_->ep->mu_);
    return c_->closed;
  }

  const core::PeerId& RemotePeer() const override { return c_->remotePeer; }
  const core::PublicKey& RemotePublicKey() const override { return *c_->user.remoteKey; }
  const Multiaddr& LocalMultiaddr() const override { return c_->localAddr; }
  const Multiaddr& RemoteMultiaddr() const override { return c_->remoteAddr; }
  std::string_view Security() const override { return kSecurity; }
  std::string_view Muxer() const override { return kMuxer; }
  std::chrono::nanoseconds Rtt() const override {
    std::lock_guard lk(c_->ep->mu_);
    if (c_->closed) return std::chrono::nanoseconds(0);
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c_->conn, &st);
    return std::chrono::nanoseconds(st.smoothed_rtt);
  }
  uint64_t BytesReceived() const override {
    std::lock_guard lk(c_->ep->mu_);
    return c_->bytesReceived;
  }

 private:
  void CloseNow() {
    std::lock_guard lk(c_->ep->mu_);
    c_->ep->CloseLocked(*c_, ErrConnClosed, true);
  }
  std::shared_ptr<ConnState> c_;
};

}  // namespace

std::unique_ptr<core::MuxedConn> NewQuicConn(std::shared_ptr<ConnState> c) {
  return std::make_unique<QuicConn>(std::move(c));
}

}  // namespace libp2p::transport::quic
