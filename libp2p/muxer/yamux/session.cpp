#include "libp2p/muxer/yamux/session.h"

#include <algorithm>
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
struct Shared final : Events {
  Shared(std::unique_ptr<core::ByteStream> c, Role role, const Config& cfg)
      : conn(std::move(c)),
        ex(conn->GetExecutor()),
        config(cfg),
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

  const std::unique_ptr<core::ByteStream> conn;  // used by the loops only
  const asio::any_io_executor ex;
  const Config config;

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

asio::awaitable<void> ReadLoop(std::shared_ptr<Shared> s) {
  FrameReader reader(kReadSize);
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
    std::lock_guard lk(s->mu);
    if (s->st.IsShutdown()) break;
    const TimePoint now = Now();
    bool stop = false;
    hold = false;
    for (;;) {
      // A new stream beyond the accept backlog or the live-stream bound
      // waits: the acceptor or streams that are ending (a burst right after
      // another, whose streams are still being closed) make room.
      if (auto h = reader.PeekHeader(); h && (h->flags & flags::kSyn) && !s->st.IsShutdown() &&
                                        (s->st.AcceptQueueSize() >= s->config.accept_backlog ||
                                         s->st.InboundStreams() >= s->config.max_inbound_streams)) {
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
  std::vector<uint8_t> buf;
  bool failed = false;
  // A remote that stops reading leaves our write hanging once the transport's
  // buffers are full; the deadline turns that into the session's end.
  asio::steady_timer deadline(s->ex);
  const auto timeout = s->config.connection_write_timeout;
  for (;;) {
    bool have, shut;
    {
      std::lock_guard lk(s->mu);
      have = s->st.TakeOutput(buf);
      shut = s->st.IsShutdown();
    }
    if (have) {
      base::Error err;
      // In slices, so that the deadline measures progress: a large batch on
      // a slow uplink is not a dead peer.
      for (size_t at = 0; at < buf.size() && !err; at += kWriteSlice) {
        if (timeout.count() > 0) {
          deadline.expires_after(timeout);
          deadline.async_wait(
              [s, started = s->writes_done.load()](const boost::system::error_code& ec) {
                if (!ec && s->writes_done.load() == started) Abandon(*s, ErrWriteTimeout);
              });
        }
        err = co_await s->conn->Write(
            std::span<const uint8_t>(buf).subspan(at, std::min(kWriteSlice, buf.size() - at)));
        s->writes_done.fetch_add(1);
        if (timeout.count() > 0) deadline.cancel();
      }
      if (err) {
        std::lock_guard lk(s->mu);
        s->st.Shutdown(base::Wrap(err, "yamux: write"));
        failed = true;
        break;
      }
      continue;
    }
    if (shut) break;
    co_await s->write_sig.Wait();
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
  // One ping up front gives the window auto-tuning its round-trip time.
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

asio::any_io_executor Session::GetExecutor() const { return s_->ex; }

}  // namespace libp2p::muxer::yamux
