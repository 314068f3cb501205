// The I/O half of a yamux session (the state machine is session_state.cpp):
// the read loop, both write paths (the write loop and the inline writer that
// frames straight into the secure channel's buffer), keep-alive, and the
// Stream and Session methods over them. Longer than our usual file on
// purpose: all of it works under one mutex and one shared state record, and
// the rules for that lock (who may write, who may wait, in what order frames
// leave) are easier to check when they read in one place.

#include "libp2p/muxer/yamux/session.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "libp2p/core/async_signal.h"

namespace libp2p::muxer::yamux {

using core::AsyncSignal;

namespace detail {

struct StreamWaiters {
  explicit StreamWaiters(const asio::any_io_executor& ex) : read(ex), write(ex) {}
  AsyncSignal read;
  AsyncSignal write;
};

// Everything the loops, the Session and its Streams share. Held by
// shared_ptr so that a Stream (or a loop) still running after the Session's
// destruction finds valid state that says "shut down".
// Bytes that grow without being zero-filled first; the unsent part starts
// at an offset so that a partial send costs no move.
class WireBuf {
 public:
  uint8_t* data() { return buf_.get(); }
  size_t size() const { return size_; }
  // n more bytes at the end; earlier pointers may be invalidated.
  size_t Grow(size_t n) {
    if (size_ + n > cap_) {
      size_t cap = std::max<size_t>({cap_ * 2, size_ + n, 64 * 1024});
      auto b = std::make_unique_for_overwrite<uint8_t[]>(cap);
      if (size_ > off_) std::memcpy(b.get() + off_, buf_.get() + off_, size_ - off_);
      buf_ = std::move(b);
      cap_ = cap;
    }
    size_t at = size_;
    size_ += n;
    return at;
  }
  void Shrink(size_t to) { size_ = to; }
  std::span<const uint8_t> Unsent() const { return {buf_.get() + off_, size_ - off_}; }
  void Consume(size_t n) {
    off_ += n;
    if (off_ >= size_) off_ = size_ = 0;
  }
  void Clear() { off_ = size_ = 0; }
  void Swap(WireBuf& o) {
    std::swap(buf_, o.buf_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(off_, o.off_);
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0, cap_ = 0, off_ = 0;
};

// A connection without framing of its own, as a SealedWire: frames are plain
// bytes.
class PlainWire final : public core::SealedWire {
 public:
  explicit PlainWire(core::ByteStream& c) : c_(c) {}
  size_t FrameHeadroom() const override { return 0; }
  size_t FrameTailroom() const override { return 0; }
  size_t MaxFramePlaintext() const override { return 256 * 1024; }
  base::Error SealFrame(std::span<uint8_t>) override { return {}; }
  base::Result<size_t> TrySendSealed(std::span<const uint8_t> wire) override {
    return c_.TryWrite(wire);
  }
  asio::awaitable<base::Error> SendSealed(std::span<const uint8_t> wire) override {
    return c_.Write(wire);
  }

 private:
  core::ByteStream& c_;
};

// Everything on its way to the wire, in order: sealed frames not yet sent,
// then the open frame that frames are still being added to.
class SendChain {
 public:
  explicit SendChain(core::SealedWire& w)
      : wire_(w),
        head_(w.FrameHeadroom()),
        tail_(w.FrameTailroom()),
        max_pt_(w.MaxFramePlaintext()) {}

  // Plaintext room left in the open frame (0 when none is open).
  size_t Room() const { return open_ == kNone ? 0 : max_pt_ - (pending_.size() - open_ - head_); }
  // An open frame with at least n bytes of room (n <= the largest frame).
  base::Error Ensure(size_t n) {
    if (Room() >= n) return {};
    if (auto err = Seal()) return err;
    open_ = pending_.Grow(head_);
    return {};
  }
  base::Error AppendPlain(std::span<const uint8_t> src) {
    while (!src.empty()) {
      if (auto err = Ensure(1)) return err;
      const size_t n = std::min(Room(), src.size());
      const size_t at = pending_.Grow(n);
      std::memcpy(pending_.data() + at, src.data(), n);
      src = src.subspan(n);
    }
    return {};
  }
  // Seals the open frame, if it holds anything.
  base::Error Seal() {
    if (open_ == kNone) return {};
    const size_t at = open_;
    open_ = kNone;
    const size_t pt = pending_.size() - at - head_;
    if (pt == 0) {
      pending_.Shrink(at);
      return {};
    }
    pending_.Grow(tail_);
    return wire_.SealFrame(std::span<uint8_t>(pending_.data() + at, head_ + pt + tail_));
  }
  // Sends what is sealed without waiting, unless the write loop is writing
  // (whatever comes later must follow its bytes). Seal first.
  base::Error Push() {
    while (!writing && pending_.Unsent().size() > 0) {
      auto r = wire_.TrySendSealed(pending_.Unsent());
      if (!r.ok()) return r.error();
      if (*r == 0) break;
      pending_.Consume(*r);
    }
    return {};
  }
  // Bytes on their way: unsent and in the write loop's hands.
  size_t Queued() const { return pending_.Unsent().size() + inflight_.Unsent().size(); }
  bool HasUnsent() const { return pending_.Unsent().size() > 0; }
  // The write loop takes every sealed byte (Seal first) to write it itself.
  std::span<const uint8_t> TakeForWrite() {
    inflight_.Clear();
    inflight_.Swap(pending_);
    writing = true;
    return inflight_.Unsent();
  }
  void WriteDone() {
    writing = false;
    inflight_.Clear();
  }
  WireBuf& Buffer() { return pending_; }

  bool writing = false;  // the write loop's write is in flight

 private:
  static constexpr size_t kNone = ~size_t{0};
  core::SealedWire& wire_;
  const size_t head_, tail_, max_pt_;
  WireBuf pending_, inflight_;
  size_t open_ = kNone;
};

core::SealedWire* SealedOf(core::ByteStream& c) { return dynamic_cast<core::SealedWire*>(&c); }

struct Shared final : Events {
  Shared(std::unique_ptr<core::ByteStream> c, Role role, const Config& cfg)
      : conn(std::move(c)),
        ex(conn->GetExecutor()),
        config(cfg),
        plain(*conn),
        wire(SealedOf(*conn) ? *SealedOf(*conn) : static_cast<core::SealedWire&>(plain)),
        chain(wire),
        st(role, cfg, *this),
        write_sig(ex),
        ka_sig(ex),
        read_sig(ex) {}

  // Events: called by st with mu held; they only wake waiters.
  void StreamChanged(uint32_t id) override {
    auto it = waiters.find(id);
    if (it == waiters.end()) return;
    it->second->read.Notify();
    it->second->write.Notify();
  }
  void SessionChanged() override {
    for (AsyncSignal* s : session_waiters) s->Notify();
    write_sig.Notify();
    ka_sig.Notify();
    read_sig.Notify();
  }
  void OutputReady() override { write_sig.Notify(); }

  void LoopDone() {
    std::lock_guard lk(mu);
    if (--loops == 0) {
      ended = true;
      for (AsyncSignal* s : session_waiters) s->Notify();
    }
  }

  // Moves the state machine's queued frames into the chain (send_mu held).
  base::Error TakeQueued() BASE_REQUIRES(send_mu) {
    bool have;
    {
      std::lock_guard lk(mu);
      have = st.TakeOutput(queued);
    }
    if (!have) return {};
    return chain.AppendPlain(queued);
  }
  // Streams waiting for room in the chain: woken once it has room again.
  void AddChainWaiter(uint32_t id) BASE_REQUIRES(send_mu) {
    if (std::find(chain_waiters.begin(), chain_waiters.end(), id) == chain_waiters.end())
      chain_waiters.push_back(id);
  }
  void WakeChainWaiters() BASE_REQUIRES(send_mu) {
    if (chain_waiters.empty()) return;
    std::lock_guard lk(mu);
    for (uint32_t id : chain_waiters) StreamChanged(id);
    chain_waiters.clear();
  }

  const std::unique_ptr<core::ByteStream> conn;  // used by the loops only
  const asio::any_io_executor ex;
  const Config config;

  // Taken before mu, never the other way round.
  std::mutex send_mu;
  PlainWire plain;
  core::SealedWire& wire;  // the connection itself, or plain over it
  SendChain chain BASE_GUARDED_BY(send_mu);
  std::vector<uint8_t> queued BASE_GUARDED_BY(send_mu);  // TakeOutput's buffer
  std::vector<uint32_t> chain_waiters BASE_GUARDED_BY(send_mu);
  // The chain failed: the session ends with this.
  base::Error send_err BASE_GUARDED_BY(send_mu);

  mutable std::mutex mu;
  SessionState st BASE_GUARDED_BY(mu);
  std::unordered_map<uint32_t, std::unique_ptr<StreamWaiters>> waiters BASE_GUARDED_BY(mu);
  std::vector<AsyncSignal*> session_waiters BASE_GUARDED_BY(mu);
  int loops BASE_GUARDED_BY(mu) = 0;
  bool ended BASE_GUARDED_BY(mu) = false;
  AsyncSignal write_sig;
  AsyncSignal ka_sig;    // the keep-alive loop: a pong, the shutdown or its timer
  AsyncSignal read_sig;  // the read loop holding a new stream back: an Accept or the shutdown
  // Completed writes of the connection; a write deadline that finds the
  // count unchanged knows the write it guarded is still stuck.
  std::atomic<uint64_t> writes_done{0};
  // Bytes read off the connection (Session::BytesReceived).
  std::atomic<uint64_t> bytes_received{0};
};

namespace {

// A signal that SessionChanged wakes, registered for its lifetime.
class SessionWaiter {
 public:
  explicit SessionWaiter(Shared& s) : s_(s), sig_(s.ex) {
    std::lock_guard lk(s_.mu);
    s_.session_waiters.push_back(&sig_);
  }
  ~SessionWaiter() {
    std::lock_guard lk(s_.mu);
    auto& v = s_.session_waiters;
    v.erase(std::find(v.begin(), v.end(), &sig_));
  }
  asio::awaitable<bool> Wait() { return sig_.Wait(); }

 private:
  Shared& s_;
  AsyncSignal sig_;
};

TimePoint Now() { return std::chrono::steady_clock::now(); }

// Bytes of one read of the connection: several Noise frames, which the
// secure channel then decrypts straight into the frame reader's buffer.
constexpr size_t kReadSize = 256 * 1024;

// Hands one read's payload to the inline readers it belongs to, in order; a
// stream whose sink paused gets the rest of its payload buffered.
void Deliver(Shared& s, std::vector<SessionState::Delivery>& deliveries) {
  struct Outcome {
    size_t taken;
    std::span<const uint8_t> rest;
    bool pause;
  };
  // Usually one or a few streams per read: a linear scan is enough.
  thread_local std::vector<Outcome> outcomes;
  thread_local std::vector<uint32_t> paused;
  outcomes.clear();
  paused.clear();
  for (auto& d : deliveries) {
    const bool was_paused = std::find(paused.begin(), paused.end(), d.id) != paused.end();
    core::ByteSink::Taken t;
    if (!was_paused) t = d.sink->Deliver(d.data);
    t.n = std::min(t.n, d.data.size());
    const auto rest = d.data.subspan(t.n);
    const bool pause = was_paused || t.pause || !rest.empty();
    if (pause && !was_paused) paused.push_back(d.id);
    outcomes.push_back(Outcome{t.n, rest, pause});
  }
  {
    std::lock_guard lk(s.mu);
    const TimePoint now = Now();
    for (size_t i = 0; i < deliveries.size(); ++i)
      s.st.Delivered(deliveries[i].id, outcomes[i].taken, outcomes[i].rest, outcomes[i].pause,
                     now);
    for (const auto& d : deliveries) s.st.DeliveriesDone(d.id);
  }
  deliveries.clear();
}

asio::awaitable<void> ReadLoop(std::shared_ptr<Shared> s) {
  FrameReader reader(kReadSize);
  std::vector<SessionState::Delivery> deliveries;
  asio::steady_timer timer(s->ex);
  // Since when a new stream waits for room in the accept backlog.
  std::optional<TimePoint> held_since;
  bool hold = false;
  for (;;) {
    if (hold) {
      // Wait for an Accept, a stream's end (or the session's), at most until
      // the wait runs out; then the stream is taken in, and refused if still no room.
      timer.expires_at(*held_since + s->config.accept_backlog_wait);
      timer.async_wait([s](const boost::system::error_code& ec) {
        if (!ec) s->read_sig.Notify();
      });
      co_await s->read_sig.Wait();
      timer.cancel();
    } else {
      auto r = co_await s->conn->Read(reader.Writable());
      if (r.ok()) s->bytes_received.fetch_add(*r, std::memory_order_relaxed);
      std::lock_guard lk(s->mu);
      if (s->st.IsShutdown()) break;
      if (!r.ok()) {
        s->st.Shutdown(base::Is(r.error(), core::ErrEOF)
                           ? base::Wrap(r.error(), "yamux: connection closed by remote")
                           : base::Wrap(r.error(), "yamux: read"));
        break;
      }
      reader.Commit(*r);
    }
    bool stop = false;
    {
    std::lock_guard lk(s->mu);
    if (s->st.IsShutdown()) break;
    const TimePoint now = Now();
    hold = false;
    for (;;) {
      // A new stream beyond the accept backlog or the live-stream bound
      // waits: the acceptor or streams that are ending (a burst right after
      // another, whose streams are still being closed) make room.
      if (auto h = reader.PeekHeader();
          h && (h->flags & flags::kSyn) && !s->st.IsShutdown() && !s->st.RoomForInbound()) {
        if (!held_since) held_since = now;
        if (now < *held_since + s->config.accept_backlog_wait) {
          hold = true;
          break;
        }
      } else if (h && (h->flags & flags::kSyn)) {
        held_since.reset();
      }
      auto p = reader.Next();
      if (!p.ok()) {
        s->st.OnMalformed(p.error());
        stop = true;
        break;
      }
      if (!*p) break;
      if (s->st.OnPiece(**p, now)) {
        stop = true;
        break;
      }
    }
    s->st.TakeDeliveries(deliveries);
    }
    // Inline readers take their payload here, outside the lock (it stays in
    // the reader's buffer until the next read).
    if (!deliveries.empty()) Deliver(*s, deliveries);
    if (stop) break;
  }
  s->LoopDone();
}

// Ends the session because the peer is gone, failing whatever waits on the
// connection.
void Abandon(Shared& s, const base::Error& why) {
  {
    std::lock_guard lk(s.mu);
    s.st.Shutdown(why);
  }
  s.conn->Reset();
}

// Bytes of one write of the connection: one write deadline's worth even on a
// slow uplink (256 KiB take 4 s at 512 kbit/s).
constexpr size_t kWriteSlice = 256 * 1024;

asio::awaitable<void> WriteLoop(std::shared_ptr<Shared> s) {
  bool failed = false;
  // A remote that stops reading leaves our write hanging once the transport's
  // buffers are full; the deadline turns that into the session's end.
  asio::steady_timer deadline(s->ex);
  const auto timeout = s->config.connection_write_timeout;
  for (;;) {
    bool shut, busy = false;
    base::Error err;
    std::span<const uint8_t> out;
    {
      std::lock_guard sl(s->send_mu);
      err = s->send_err;
      if (!err) err = s->TakeQueued();
      if (!err) err = s->chain.Seal();
      // What the socket takes at once costs no wait; the rest is ours.
      if (!err) err = s->chain.Push();
      if (!err && s->chain.HasUnsent()) out = s->chain.TakeForWrite();
      if (!err && s->chain.Queued() < s->config.max_pending_output) s->WakeChainWaiters();
      {
        std::lock_guard lk(s->mu);
        shut = s->st.IsShutdown();
        busy = s->st.HasOutput();
      }
    }
    // In slices, so that the deadline measures progress: a large batch on
    // a slow uplink is not a dead peer.
    for (size_t at = 0; at < out.size() && !err; at += kWriteSlice) {
      if (timeout.count() > 0) {
        deadline.expires_after(timeout);
        deadline.async_wait(
            [s, started = s->writes_done.load()](const boost::system::error_code& ec) {
              if (!ec && s->writes_done.load() == started) Abandon(*s, ErrWriteTimeout);
            });
      }
      err = co_await s->wire.SendSealed(out.subspan(at, std::min(kWriteSlice, out.size() - at)));
      s->writes_done.fetch_add(1);
      if (timeout.count() > 0) deadline.cancel();
    }
    if (!out.empty()) {
      std::lock_guard sl(s->send_mu);
      s->chain.WriteDone();
      if (err && !s->send_err) s->send_err = err;
      s->WakeChainWaiters();
    }
    if (err) {
      std::lock_guard lk(s->mu);
      s->st.Shutdown(base::Wrap(err, "yamux: write"));
      failed = true;
      break;
    }
    if (!out.empty() || busy) continue;
    if (shut) break;
    co_await s->write_sig.Wait();
  }
  {
    // Streams waiting for room learn of the end.
    std::lock_guard sl(s->send_mu);
    s->WakeChainWaiters();
  }
  if (failed) {
    s->conn->Reset();
  } else {
    (void)co_await s->conn->Close();
  }
  s->LoopDone();
}

// A ping every keep_alive_interval; one not answered within the write
// timeout means the peer is gone (frozen, unplugged, or its host died
// without a word), which nothing else would tell us.
asio::awaitable<void> KeepAliveLoop(std::shared_ptr<Shared> s) {
  asio::steady_timer timer(s->ex);
  const auto interval = s->config.keep_alive_interval;
  const auto timeout = s->config.connection_write_timeout;
  // Wakes at `when` unless the session changes first; the loop re-checks.
  auto wait_until = [&](TimePoint when) -> asio::awaitable<void> {
    timer.expires_at(when);
    timer.async_wait([s](const boost::system::error_code& ec) {
      if (!ec) s->ka_sig.Notify();
    });
    co_await s->ka_sig.Wait();
    timer.cancel();
  };
  for (bool done = false; !done;) {
    const TimePoint ping_at = Now() + interval;
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (s->st.IsShutdown()) done = true;
      }
      if (done || Now() >= ping_at) break;
      co_await wait_until(ping_at);
    }
    if (done) break;
    uint32_t opaque;
    {
      std::lock_guard lk(s->mu);
      if (s->st.IsShutdown()) break;
      opaque = s->st.StartPing(Now());
    }
    const TimePoint give_up = Now() + timeout;
    for (;;) {
      bool answered = false;
      {
        std::lock_guard lk(s->mu);
        if (s->st.IsShutdown()) {
          s->st.ForgetPing(opaque);
          done = true;
        } else {
          answered = s->st.PingResult(opaque).has_value();
          if (!answered && timeout.count() > 0 && Now() >= give_up) {
            s->st.ForgetPing(opaque);
            done = true;
          }
        }
      }
      if (answered) break;
      if (done) {
        bool timed_out;
        {
          std::lock_guard lk(s->mu);
          timed_out = !s->st.IsShutdown();
        }
        if (timed_out) Abandon(*s, ErrKeepAliveTimeout);
        break;
      }
      co_await wait_until(timeout.count() > 0 ? give_up : TimePoint::max());
    }
  }
  s->LoopDone();
}

asio::awaitable<base::Result<Duration>> DoPing(std::shared_ptr<Shared> s) {
  SessionWaiter w(*s);
  uint32_t opaque;
  {
    std::lock_guard lk(s->mu);
    if (s->st.IsShutdown()) co_return s->st.ShutdownError();
    opaque = s->st.StartPing(Now());
  }
  for (;;) {
    {
      std::lock_guard lk(s->mu);
      if (auto rtt = s->st.PingResult(opaque)) co_return *rtt;
      if (s->st.IsShutdown()) {
        s->st.ForgetPing(opaque);
        co_return s->st.ShutdownError();
      }
    }
    co_await w.Wait();
  }
}

}  // namespace
}  // namespace detail

// ---- Stream

Stream::Stream(std::shared_ptr<detail::Shared> s, uint32_t id) : s_(std::move(s)), id_(id) {}

Stream::~Stream() {
  std::lock_guard lk(s_->mu);
  s_->st.Release(id_);
  s_->waiters.erase(id_);
}

asio::awaitable<base::Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  detail::StreamWaiters* w;
  {
    std::lock_guard lk(s_->mu);
    w = s_->waiters.at(id_).get();
  }
  // While this Read waits, the read loop may copy payload straight into buf;
  // the post ends with the Read, also when its coroutine is destroyed.
  struct Post {
    std::shared_ptr<detail::Shared> s;
    uint32_t id;
    bool active = false;
    ~Post() {
      if (!active) return;
      std::lock_guard lk(s->mu);
      s->st.TakePosted(id, detail::Now());
    }
  } post{s_, id_};
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      if (post.active) {
        post.active = false;
        if (size_t n = s_->st.TakePosted(id_, detail::Now()); n > 0) co_return n;
      }
      auto r = s_->st.Read(id_, buf, detail::Now());
      if (!r.ok() || *r > 0) co_return r;
      s_->st.PostRead(id_, buf);
      post.active = true;
    }
    co_await w->read.Wait();
  }
}

asio::awaitable<base::Error> Stream::Write(std::span<const uint8_t> data) {
  detail::StreamWaiters* w;
  {
    std::lock_guard lk(s_->mu);
    w = s_->waiters.at(id_).get();
  }
  while (!data.empty()) {
    {
      std::lock_guard lk(s_->mu);
      auto r = s_->st.Write(id_, data);
      if (!r.ok()) co_return r.error();
      if (*r > 0) {
        data = data.subspan(*r);
        continue;
      }
    }
    co_await w->write.Wait();
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Stream::CloseWrite() {
  std::lock_guard lk(s_->mu);
  co_return s_->st.CloseWrite(id_);
}

asio::awaitable<base::Error> Stream::Close() {
  std::lock_guard lk(s_->mu);
  base::Error err = s_->st.CloseWrite(id_);
  s_->st.CloseRead(id_);
  co_return err;
}

void Stream::Reset() {
  std::lock_guard lk(s_->mu);
  s_->st.Reset(id_);
}

base::Result<size_t> Stream::WriteInline(core::ByteSource& src) {
  detail::Shared& s = *s_;
  const size_t limit = s.config.max_pending_output;
  const uint32_t max_frame = s.config.max_frame_data;
  std::lock_guard sl(s.send_mu);
  if (s.send_err) return s.send_err;
  // Frames the state machine queued first (this stream's own among them:
  // its data must not overtake them).
  base::Error err = s.TakeQueued();
  uint32_t budget = 0;
  size_t total = 0;
  base::Error stream_err;
  if (!err) {
    std::lock_guard lk(s.mu);
    auto r = s.st.ReserveSend(id_, static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
    if (r.ok()) {
      budget = *r;
    } else {
      stream_err = r.error();
    }
  }
  if (!err && budget > 0 && s.chain.Queued() >= limit) {
    s.AddChainWaiter(id_);
  } else {
    while (!err && budget > 0) {
      err = s.chain.Ensure(kHeaderSize + 1);
      if (err) break;
      const size_t room = std::min<size_t>({budget, max_frame, s.chain.Room() - kHeaderSize});
      detail::WireBuf& b = s.chain.Buffer();
      const size_t hdr = b.Grow(kHeaderSize + room);
      const size_t n = src.Fill(std::span<uint8_t>(b.data() + hdr + kHeaderSize, room));
      if (n == 0) {
        b.Shrink(hdr);
        break;
      }
      b.Shrink(hdr + kHeaderSize + n);
      EncodeHeader(Header{kVersion, FrameType::kData, 0, id_, static_cast<uint32_t>(n)},
                   std::span<uint8_t, kHeaderSize>(b.data() + hdr, kHeaderSize));
      budget -= static_cast<uint32_t>(n);
      total += n;
      if (n < room || s.chain.Queued() >= limit) break;  // dry, or enough on its way
    }
  }
  {
    std::lock_guard lk(s.mu);
    s.st.ReturnSend(id_, budget);
  }
  if (!err) err = s.chain.Seal();
  if (!err) err = s.chain.Push();
  if (err) {
    if (!s.send_err) s.send_err = err;
    s.write_sig.Notify();
    return err;
  }
  // What the socket did not take is the write loop's.
  if (s.chain.HasUnsent() && !s.chain.writing) s.write_sig.Notify();
  if (s.chain.Queued() < limit) s.WakeChainWaiters();
  if (stream_err) return stream_err;
  return total;
}

asio::awaitable<base::Error> Stream::WaitWritable() {
  detail::StreamWaiters* w;
  {
    std::lock_guard lk(s_->mu);
    w = s_->waiters.at(id_).get();
  }
  for (;;) {
    {
      std::lock_guard sl(s_->send_mu);
      if (s_->send_err) co_return s_->send_err;
      std::lock_guard lk(s_->mu);
      auto r = s_->st.CanSend(id_);
      if (!r.ok()) co_return r.error();
      if (*r) {
        if (s_->chain.Queued() < s_->config.max_pending_output) co_return base::Error();
        s_->AddChainWaiter(id_);
      }
    }
    co_await w->write.Wait();
  }
}

asio::awaitable<base::Error> Stream::ReadInline(std::shared_ptr<core::ByteSink> sink) {
  detail::StreamWaiters* w;
  {
    std::lock_guard lk(s_->mu);
    w = s_->waiters.at(id_).get();
  }
  // The sink is disarmed when this ends, also when its coroutine is destroyed.
  struct Arm {
    std::shared_ptr<detail::Shared> s;
    uint32_t id;
    ~Arm() {
      std::lock_guard lk(s->mu);
      s->st.DisarmSink(id);
    }
  } arm{s_, id_};
  bool armed = false;
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      if (!s_->st.SinkBusy(id_)) {
        // Paused by the read loop: the caller comes back once it has room.
        if (armed && !s_->st.SinkArmed(id_)) co_return base::Error();
        const TimePoint now = detail::Now();
        auto drained = s_->st.DrainToSink(id_, *sink, now);
        if (!drained.ok()) co_return drained.error();
        if (*drained) co_return base::Error();
        // Nothing buffered now: the end of the stream, or wait for more.
        auto end = s_->st.Read(id_, {}, now);
        if (!end.ok()) co_return end.error();
        if (!armed) {
          if (auto err = s_->st.ArmSink(id_, sink)) co_return err;
          armed = true;
        }
      }
    }
    co_await w->read.Wait();
  }
}

void Stream::CloseRead() {
  std::lock_guard lk(s_->mu);
  s_->st.CloseRead(id_);
}

asio::any_io_executor Stream::GetExecutor() { return s_->ex; }

// ---- Session

Session::Session(std::unique_ptr<core::ByteStream> conn, Role role, const Config& cfg)
    : s_(std::make_shared<detail::Shared>(std::move(conn), role, cfg)), role_(role) {}

Session::~Session() {
  std::lock_guard lk(s_->mu);
  s_->st.Shutdown(ErrSessionShutdown);
}

void Session::Start() {
  if (started_) return;
  started_ = true;
  const bool keep_alive = s_->config.keep_alive_interval.count() > 0;
  {
    std::lock_guard lk(s_->mu);
    s_->loops = keep_alive ? 3 : 2;
  }
  asio::co_spawn(s_->ex, detail::ReadLoop(s_), asio::detached);
  asio::co_spawn(s_->ex, detail::WriteLoop(s_), asio::detached);
  if (keep_alive) asio::co_spawn(s_->ex, detail::KeepAliveLoop(s_), asio::detached);
  // One ping up front, so that Rtt() has a figure from the start.
  asio::co_spawn(
      s_->ex, [s = s_]() -> asio::awaitable<void> { (void)co_await detail::DoPing(s); },
      asio::detached);
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> Session::OpenStream() {
  detail::SessionWaiter w(*s_);
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      auto r = s_->st.Open();
      if (!r.ok()) co_return r.error();
      if (r->has_value()) {
        uint32_t id = **r;
        s_->waiters.emplace(id, std::make_unique<detail::StreamWaiters>(s_->ex));
        co_return std::make_unique<Stream>(s_, id);
      }
    }
    co_await w.Wait();
  }
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> Session::AcceptStream() {
  detail::SessionWaiter w(*s_);
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      auto r = s_->st.Accept();
      if (!r.ok()) co_return r.error();
      if (r->has_value()) {
        uint32_t id = **r;
        s_->read_sig.Notify();  // room in the backlog for a stream held back
        s_->waiters.emplace(id, std::make_unique<detail::StreamWaiters>(s_->ex));
        co_return std::make_unique<Stream>(s_, id);
      }
    }
    co_await w.Wait();
  }
}

asio::awaitable<base::Result<Duration>> Session::Ping() { return detail::DoPing(s_); }

asio::awaitable<base::Error> Session::Close() {
  {
    std::lock_guard lk(s_->mu);
    s_->st.GoAway(GoAwayCode::kNormal);
    s_->st.Shutdown(ErrSessionShutdown);
  }
  if (!started_) {
    co_return co_await s_->conn->Close();
  }
  (void)co_await Wait();
  co_return base::Error();
}

asio::awaitable<base::Error> Session::Wait() {
  detail::SessionWaiter w(*s_);
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->ended || (!started_ && s_->st.IsShutdown())) co_return s_->st.ShutdownError();
    }
    co_await w.Wait();
  }
}

bool Session::IsClosed() const {
  std::lock_guard lk(s_->mu);
  return s_->st.IsShutdown();
}

bool Session::RemoteGoneAway() const {
  std::lock_guard lk(s_->mu);
  return s_->st.RemoteGoneAway();
}

base::Error Session::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->st.ShutdownError();
}

size_t Session::NumStreams() const {
  std::lock_guard lk(s_->mu);
  return s_->st.NumStreams();
}

Duration Session::Rtt() const {
  std::lock_guard lk(s_->mu);
  return s_->st.Rtt();
}

uint64_t Session::BytesReceived() const {
  return s_->bytes_received.load(std::memory_order_relaxed);
}

asio::any_io_executor Session::GetExecutor() const { return s_->ex; }

}  // namespace libp2p::muxer::yamux
