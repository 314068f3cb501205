/*
 * Upgrades raw byte streams into authenticated, multiplexed connections. Multistream picks a
 * security protocol from the configured list, that protocol's handshake runs over a SharedStream,
 * then multistream picks yamux and YamuxConn wraps the resulting session. Outbound upgrades are
 * bounded only by the caller's context, while inbound ones also run each step under its own
 * deadline that resets the raw stream. UpgradedListener accepts raw connections in a loop, admits
 * each into an Upgrader slot that caps handshakes in total and per source, upgrades it in its own
 * coroutine and queues the result for Accept, which releases the slot. Finished connections not
 * yet taken count toward AtCap, which pauses accepting.
 */
#include "libp2p/upgrader/upgrader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "libp2p/core/async_signal.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/security/noise/noise.h"
#include "libp2p/security/tls/tls.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::upgrader {

namespace yamux = muxer::yamux;

namespace {

// Built once on first call and shared afterwards.
const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("upgrader");
  return log;
}

// Adapts the Noise handshake to SecurityProtocol, packing its result into a SecureConn.
class NoiseProtocol final : public SecurityProtocol {
 public:
  std::string_view Id() const override { return security::noise::kProtocolId; }
  asio::awaitable<base::Result<SecureConn>> SecureOutbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& identity,
      std::optional<PeerId> expected) override {
    auto c = co_await security::noise::NoiseConn::SecureOutbound(std::move(raw), identity,
                                                                 std::move(expected));
    if (!c) co_return c.error();
    // Peer and key are read from *c before *c is moved into conn, which is why conn starts as null
    // and is filled on the next line.
    SecureConn out{nullptr, (*c)->RemotePeer(), (*c)->RemotePublicKey()};
    out.conn = std::move(*c);
    co_return out;
  }
  asio::awaitable<base::Result<SecureConn>> SecureInbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& identity) override {
    auto c = co_await security::noise::NoiseConn::SecureInbound(std::move(raw), identity);
    if (!c) co_return c.error();
    SecureConn out{nullptr, (*c)->RemotePeer(), (*c)->RemotePublicKey()};
    out.conn = std::move(*c);
    co_return out;
  }
};

// Adapts the TLS handshake, using the one certificate identity made from the key given to
// TlsSecurity.
class TlsProtocol final : public SecurityProtocol {
 public:
  explicit TlsProtocol(std::shared_ptr<const security::tls::Identity> id) : id_(std::move(id)) {}
  std::string_view Id() const override { return security::tls::kProtocolId; }
  // The certificate proves the key it was made for; another identity would
  // need a certificate of its own.
  asio::awaitable<base::Result<SecureConn>> SecureOutbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& identity,
      std::optional<PeerId> expected) override {
    // A key whose peer id differs from the certificate's fails before any byte is exchanged.
    if (PeerId::FromPublicKey(identity.GetPublic()) != id_->Id())
      co_return base::New("tls: identity without a certificate");
    auto c =
        co_await security::tls::TlsConn::SecureOutbound(std::move(raw), id_, std::move(expected));
    if (!c) co_return c.error();
    SecureConn out{nullptr, (*c)->RemotePeer(), (*c)->RemotePublicKey()};
    out.conn = std::move(*c);
    co_return out;
  }
  asio::awaitable<base::Result<SecureConn>> SecureInbound(
      std::unique_ptr<core::ByteStream> raw, const core::PrivateKey& identity) override {
    if (PeerId::FromPublicKey(identity.GetPublic()) != id_->Id())
      co_return base::New("tls: identity without a certificate");
    auto c = co_await security::tls::TlsConn::SecureInbound(std::move(raw), id_);
    if (!c) co_return c.error();
    SecureConn out{nullptr, (*c)->RemotePeer(), (*c)->RemotePublicKey()};
    out.conn = std::move(*c);
    co_return out;
  }

 private:
  // Shared by every handshake this protocol runs.
  std::shared_ptr<const security::tls::Identity> id_;
};

// The raw stream shared between the security layer (which owns it from the
// handshake on) and the upgrade's deadline, which may reset it from another
// thread at any moment, also after a failed handshake dropped its reference.
class SharedStream final : public core::ByteStream {
 public:
  // Each call forwards to the shared stream. Holding a shared_ptr keeps the stream alive for as
  // long as either this wrapper or the deadline's reset callback refers to it.
  explicit SharedStream(std::shared_ptr<core::ByteStream> s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    return s_->Write(data);
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    return s_->TryWrite(data);
  }
  asio::awaitable<base::Error> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<base::Error> Close() override { return s_->Close(); }
  void Reset() override { s_->Reset(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }

 private:
  std::shared_ptr<core::ByteStream> s_;
};

// Exposes a yamux stream as a MuxedStream by forwarding every call.
class YamuxStream final : public core::MuxedStream {
 public:
  explicit YamuxStream(std::unique_ptr<yamux::Stream> s) : s_(std::move(s)) {}
  uint64_t Id() const override { return s_->Id(); }
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    return s_->Write(data);
  }
  asio::awaitable<base::Error> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<base::Error> Close() override { return s_->Close(); }
  void Reset() override { s_->Reset(); }
  void CloseRead() override { s_->CloseRead(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  base::Result<size_t> WriteInline(core::ByteSource& src) override { return s_->WriteInline(src); }
  asio::awaitable<base::Error> WaitWritable() override { return s_->WaitWritable(); }
  asio::awaitable<base::Error> ReadInline(std::shared_ptr<core::ByteSink> sink) override {
    return s_->ReadInline(std::move(sink));
  }

 private:
  std::unique_ptr<yamux::Stream> s_;
};

// Holds the connection's fixed facts beside the yamux session, which owns the secured stream.
class YamuxConn final : public core::MuxedConn {
 public:
  // Members initialize in declaration order, so the peer and key leave sc before sc.conn is moved
  // into session_, which is declared last.
  YamuxConn(SecureConn sc, std::string security, yamux::Role role, const yamux::Config& cfg,
            Multiaddr local, Multiaddr remote)
      : peer_(std::move(sc.remotePeer)),
        key_(std::move(sc.remoteKey)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        security_(std::move(security)),
        session_(std::move(sc.conn), role, cfg) {
    // Started only once every field is set.
    session_.Start();
  }

  // Waits only while the remote has our unacknowledged streams at its cap.
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> OpenStream(
      base::Context ctx) override {
    // A context that is already done fails at once; the context is not passed on to the session's
    // wait.
    if (ctx.Done()) co_return ctx.Err();
    auto s = co_await session_.OpenStream();
    if (!s) co_return s.error();
    co_return std::make_unique<YamuxStream>(std::move(*s));
  }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> AcceptStream() override {
    auto s = co_await session_.AcceptStream();
    if (!s) co_return s.error();
    co_return std::make_unique<YamuxStream>(std::move(*s));
  }
  asio::awaitable<base::Error> Close() override { return session_.Close(); }
  // A session whose remote sent Go Away takes no new streams: it is on its
  // way out, and nothing should choose it for new work.
  bool IsClosed() const override { return session_.IsClosed() || session_.RemoteGoneAway(); }
  const PeerId& RemotePeer() const override { return peer_; }
  const core::PublicKey& RemotePublicKey() const override { return key_; }
  const Multiaddr& LocalMultiaddr() const override { return local_; }
  const Multiaddr& RemoteMultiaddr() const override { return remote_; }
  std::string_view Security() const override { return security_; }
  std::string_view Muxer() const override { return kYamuxId; }
  std::chrono::nanoseconds Rtt() const override { return session_.Rtt(); }
  uint64_t BytesReceived() const override { return session_.BytesReceived(); }

 private:
  PeerId peer_;
  core::PublicKey key_;
  Multiaddr local_, remote_;
  std::string security_;
  yamux::Session session_;
};

// One step of an inbound handshake: the stream is reset when it outlasts
// its deadline (or its parent context ends).
class StepDeadline {
 public:
  // The timeout context derives from the parent, so either the deadline or the parent ending
  // resets the stream.
  StepDeadline(const base::Context& parent, std::chrono::nanoseconds d,
               std::shared_ptr<core::ByteStream> s) {
    auto [c, cancel] = base::WithTimeout(parent, d);
    ctx_ = c;
    cancel_ = cancel;
    sub_ = ctx_.OnDone([s = std::move(s)] { s->Reset(); });
  }
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  // Dropping the subscription before cancelling keeps cancel_ from firing the reset on a stream
  // the next step still uses.
  ~StepDeadline() {
    sub_.Reset();
    cancel_();
  }
  bool Expired() const { return ctx_.Done(); }
  base::Error Err() const { return ctx_.Err(); }

 private:
  // Starts as Background because the constructor assigns it in its body.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Subscription sub_;
};

}  // namespace

std::shared_ptr<SecurityProtocol> NoiseSecurity() { return std::make_shared<NoiseProtocol>(); }

// Fails when no certificate identity can be made from the key; otherwise every TLS handshake
// reuses that one identity.
base::Result<std::shared_ptr<SecurityProtocol>> TlsSecurity(const core::PrivateKey& identity) {
  auto id = security::tls::Identity::New(identity);
  if (!id) return id.error();
  return std::shared_ptr<SecurityProtocol>(std::make_shared<TlsProtocol>(std::move(*id)));
}

std::string IpOf(const Multiaddr& a) {
  auto f = a.First();
  if (!f || (f->Code() != core::kIp4 && f->Code() != core::kIp6)) return "";
  return f->ValueString();
}

Upgrader::Upgrader(core::PrivateKey identity, Config cfg)
    : identity_(std::move(identity)), cfg_(std::move(cfg)) {
  // With no configured protocol, Noise is offered.
  if (cfg_.security.empty()) cfg_.security.push_back(NoiseSecurity());
  // Caps below 1 would make Admit refuse every inbound connection, since a source with 0 slots
  // already meets a cap of 0.
  cfg_.maxInboundUpgrades = std::max(cfg_.maxInboundUpgrades, 1);
  cfg_.maxInboundUpgradesPerIP = std::max(cfg_.maxInboundUpgradesPerIP, 1);
}

// Kept in configuration order, which is the order offered when dialing.
std::vector<std::string> Upgrader::SecurityIds() const {
  std::vector<std::string> ids;
  for (const auto& s : cfg_.security) ids.emplace_back(s->Id());
  return ids;
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Upgrader::UpgradeOutbound(
    base::Context ctx, std::unique_ptr<core::ByteStream> raw, Multiaddr local, Multiaddr remote,
    const PeerId* expected) {
  // Shared so the context's callback can reset the stream even after it has been handed to the
  // security layer.
  std::shared_ptr<core::ByteStream> bottom(std::move(raw));
  base::Subscription sub = ctx.OnDone([bottom] { bottom->Reset(); });
  // Prefers the context's error, because a reset caused by cancellation would otherwise surface as
  // a plain I/O error.
  auto fail = [&ctx](const base::Error& e, std::string_view what) {
    return base::Wrapf(ctx.Err() ? ctx.Err() : e, "failed to negotiate {}", what);
  };
  const auto ids = SecurityIds();
  auto sec = co_await multistream::SelectOneOf(*bottom, ids);
  if (!sec) co_return fail(sec.error(), "security protocol");
  // Maps the negotiated id back to its protocol; SelectOneOf is offered only ids taken from
  // cfg_.security.
  std::shared_ptr<SecurityProtocol> proto;
  for (const auto& s : cfg_.security)
    if (s->Id() == *sec) proto = s;
  std::optional<PeerId> want;
  if (expected) want = *expected;
  // The security layer takes a unique wrapper while bottom stays shared with the subscription.
  auto secured = co_await proto->SecureOutbound(std::make_unique<SharedStream>(bottom), identity_,
                                                std::move(want));
  if (!secured) co_return fail(secured.error(), "security protocol");
  const std::vector<std::string> muxers(1, std::string(kYamuxId));
  auto mux = co_await multistream::SelectOneOf(*secured->conn, muxers);
  if (!mux) co_return fail(mux.error(), "stream multiplexer");
  // Unsubscribing before returning stops a later cancellation from resetting the stream the
  // connection now uses; the check after it catches a context that ended just before.
  sub.Reset();
  if (ctx.Done()) co_return base::Wrap(ctx.Err(), "upgrade");
  co_return std::make_unique<YamuxConn>(std::move(*secured), *sec, yamux::Role::kClient, cfg_.yamux,
                                        std::move(local), std::move(remote));
}

// Like UpgradeOutbound, except that the remote proposes and each of the three steps runs under its
// own inboundStepTimeout.
asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Upgrader::UpgradeInbound(
    base::Context ctx, std::unique_ptr<core::ByteStream> raw, Multiaddr local, Multiaddr remote) {
  std::shared_ptr<core::ByteStream> bottom(std::move(raw));
  base::Subscription sub = ctx.OnDone([bottom] { bottom->Reset(); });
  std::optional<StepDeadline> step;
  // Reports the context's error first, then an expired step deadline, and only otherwise the error
  // the step itself returned.
  auto fail = [&ctx, &step](const base::Error& e, std::string_view what) {
    base::Error why = ctx.Err() ? ctx.Err() : e;
    if (!ctx.Err() && step && step->Expired()) why = base::Wrap(step->Err(), "step");
    return base::Wrapf(why, "{} negotiation failed", what);
  };
  const auto ids = SecurityIds();
  // Accepts any configured security id and lists all of them when asked.
  multistream::Handlers secHandlers{
      [&ids](std::string_view p) { return std::find(ids.begin(), ids.end(), p) != ids.end(); },
      [&ids] { return ids; }};
  // Each emplace destroys the previous deadline, disarming it, and arms a fresh one for the next
  // step.
  step.emplace(ctx, cfg_.inboundStepTimeout, bottom);
  auto sec = co_await multistream::Negotiate(*bottom, secHandlers);
  if (!sec) co_return fail(sec.error(), "security");
  std::shared_ptr<SecurityProtocol> proto;
  for (const auto& s : cfg_.security)
    if (s->Id() == *sec) proto = s;
  step.emplace(ctx, cfg_.inboundStepTimeout, bottom);
  auto secured = co_await proto->SecureInbound(std::make_unique<SharedStream>(bottom), identity_);
  if (!secured) co_return fail(secured.error(), "security handshake");
  const std::vector<std::string> muxers(1, std::string(kYamuxId));
  multistream::Handlers muxHandlers{[](std::string_view p) { return p == kYamuxId; },
                                    [&muxers] { return muxers; }};
  step.emplace(ctx, cfg_.inboundStepTimeout, bottom);
  auto mux = co_await multistream::Negotiate(*secured->conn, muxHandlers);
  if (!mux) co_return fail(mux.error(), "muxer");
  // The muxer step can complete just as its deadline fires and resets the stream; such a
  // connection is refused.
  bool late = step->Expired();
  // The deadline and subscription are dropped before the final checks, so neither can reset the
  // stream handed to YamuxConn.
  step.reset();
  sub.Reset();
  if (ctx.Done()) co_return base::Wrap(ctx.Err(), "upgrade");
  if (late) co_return base::New("upgrade: muxer negotiation took too long");
  co_return std::make_unique<YamuxConn>(std::move(*secured), *sec, yamux::Role::kServer, cfg_.yamux,
                                        std::move(local), std::move(remote));
}

// Keys inbound connections by source for the per-source cap. An IPv4 address stands alone, an IPv6
// address is grouped by its /64, and an unparsable IPv6 value is used as given;
// 2001:db8:0:0:1:2:3:4 becomes 2001:db8::/64. Any other first component gives the empty key,
// shared by all such connections.
std::string SourceOf(const Multiaddr& a) {
  auto f = a.First();
  if (!f) return "";
  if (f->Code() == core::kIp4) return f->ValueString();
  if (f->Code() != core::kIp6) return "";
  boost::system::error_code ec;
  auto v6 = asio::ip::make_address_v6(f->ValueString(), ec);
  if (ec) return f->ValueString();
  auto b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

// finished_ counts handshakes that completed but are not yet released, that is, connections queued
// for Accept.
bool Upgrader::AtCap() const {
  std::lock_guard l(mu_);
  return finished_ >= cfg_.maxInboundUpgrades;
}

// Returns a slot id, or 0 when refused. displace is called if a later newcomer takes this slot
// while its handshake is still running.
uint64_t Upgrader::Admit(const std::string& source, std::function<void()> displace) {
  std::function<void()> victimDisplace;
  uint64_t id = 0;
  {
    std::lock_guard l(mu_);
    // operator[] creates a zero entry for a new source, which the refusal paths remove again.
    int& from = slotsFrom_[source];
    if (from >= cfg_.maxInboundUpgradesPerIP) return 0;
    // With every slot taken, a newcomer can still enter by displacing an unfinished handshake. For
    // example, with 64 slots where one source holds 16 and the others fewer, the oldest unfinished
    // handshake of the 16 gives way.
    if (int(slots_.size()) >= cfg_.maxInboundUpgrades) {
      // The oldest unfinished handshake of the source holding the most
      // slots gives way; slots_ is ordered oldest first.
      auto victim = slots_.end();
      int most = 0;
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second.finished) continue;
        int n = slotsFrom_[it->second.source];
        // Strict comparison keeps the first, and so the oldest, among sources tied for most.
        if (n > most) {
          most = n;
          victim = it;
        }
      }
      // Every slot holds a finished handshake, so nothing can give way.
      if (victim == slots_.end()) {
        if (from == 0) slotsFrom_.erase(source);
        return 0;
      }
      // The victim's callback is moved out here and run only after mu_ is released.
      victimDisplace = std::move(victim->second.displace);
      auto vf = slotsFrom_.find(victim->second.source);
      if (--vf->second <= 0) slotsFrom_.erase(vf);
      slots_.erase(victim);
    }
    id = nextSlot_++;
    ++slotsFrom_[source];
    slots_.emplace(id, Slot{source, std::move(displace), false});
  }
  if (victimDisplace) victimDisplace();
  return id;
}

// Marks a slot finished once its connection is queued, after which it can no longer be displaced;
// repeated or unknown ids are ignored.
void Upgrader::Finished(uint64_t slot) {
  std::lock_guard l(mu_);
  auto it = slots_.find(slot);
  if (it == slots_.end() || it->second.finished) return;
  it->second.finished = true;
  it->second.displace = nullptr;
  ++finished_;
}

// Frees a slot once its connection is taken, dropped or refused; a finished slot also leaves the
// finished_ count.
void Upgrader::Release(uint64_t slot) {
  std::lock_guard l(mu_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return;  // displaced before
  if (it->second.finished) --finished_;
  auto f = slotsFrom_.find(it->second.source);
  if (f != slotsFrom_.end() && --f->second <= 0) slotsFrom_.erase(f);
  slots_.erase(it);
}

// ---- the listener

class UpgradedListener final : public transport::Listener {
 public:
  // The accept loop starts right away and shares State with every call that follows.
  UpgradedListener(asio::any_io_executor ex, std::shared_ptr<Upgrader> up,
                   std::unique_ptr<RawListener> raw)
      : st_(std::make_shared<State>(ex, std::move(up), std::move(raw))) {
    asio::co_spawn(ex, AcceptLoop(st_), asio::detached);
  }
  ~UpgradedListener() override {
    // Close() should have run; make sure the loops end on their own.
    st_->Shutdown();
  }

  // The operations hold the state themselves, from the call on: the
  // listener may be destroyed while they wait (its destructor wakes them).
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() override {
    return AcceptFrom(st_);
  }
  const Multiaddr& Addr() const override { return st_->raw->Addr(); }

  asio::awaitable<void> Close() override { return CloseState(st_); }

 private:
  // A finished connection waiting for Accept, together with the slot it still occupies.
  struct Ready {
    std::unique_ptr<core::MuxedConn> conn;
    uint64_t slot;
  };
  struct State {
    State(asio::any_io_executor e, std::shared_ptr<Upgrader> u, std::unique_ptr<RawListener> r)
        : ex(e), up(std::move(u)), raw(std::move(r)), readySig(e) {
      auto [c, cancel] = base::WithCancel(base::Context::Background());
      closeCtx = c;
      stop = cancel;
    }
    // Takes effect only once. Ending closeCtx ends every handshake context derived from it and the
    // loop's pause, closing raw ends the pending raw Accept, and closing the signal wakes waiting
    // Accept callers.
    void Shutdown() {
      {
        std::lock_guard l(mu);
        if (closed) return;
        closed = true;
      }
      stop();
      raw->Close();
      readySig.Close();
    }
    asio::any_io_executor ex;
    std::shared_ptr<Upgrader> up;
    std::unique_ptr<RawListener> raw;
    core::AsyncSignal readySig;
    base::Context closeCtx = base::Context::Background();
    base::CancelFunc stop;
    std::mutex mu;
    std::deque<Ready> ready;
    // loopDone and inflight tell CloseState when no coroutine can still add to ready.
    bool closed = false, loopDone = false;
    int inflight = 0;
  };

  // Queued connections are handed out before closure is reported, and a slot is released only when
  // its connection leaves the queue.
  static asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> AcceptFrom(
      std::shared_ptr<State> st) {
    for (;;) {
      {
        std::unique_lock l(st->mu);
        if (!st->ready.empty()) {
          auto r = std::move(st->ready.front());
          st->ready.pop_front();
          l.unlock();
          st->up->Release(r.slot);
          co_return std::move(r.conn);
        }
        if (st->closed) co_return core::ErrClosed;
      }
      co_await st->readySig.Wait();
    }
  }

  // Polls every 2 ms until the accept loop has ended and no upgrade is running, then closes
  // whatever is still queued and frees its slots.
  static asio::awaitable<void> CloseState(std::shared_ptr<State> st) {
    st->Shutdown();
    asio::steady_timer t(st->ex);
    for (;;) {
      {
        std::lock_guard l(st->mu);
        if (st->loopDone && st->inflight == 0) break;
      }
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    std::deque<Ready> left;
    {
      std::lock_guard l(st->mu);
      left.swap(st->ready);
    }
    for (auto& r : left) {
      st->up->Release(r.slot);
      (void)co_await r.conn->Close();
    }
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> st) {
    asio::steady_timer pause(st->ex);
    for (;;) {
      // When every slot holds a finished handshake the host has not taken
      // yet, leave the next connections in the kernel's listen queue.
      while (st->up->AtCap() && !st->closeCtx.Done()) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto c = co_await st->raw->Accept();
      if (!c) break;
      // The handshake's context is a child of closeCtx with an overall timeout; its cancel doubles
      // as the displace callback, so being displaced ends the handshake.
      auto [ctx, cancel] = base::WithTimeout(st->closeCtx, st->up->cfg_.inboundHandshakeTimeout);
      const uint64_t slot = st->up->Admit(SourceOf(c->remote), cancel);
      // Refused by the per-source cap or by a full set of finished slots; the raw stream is reset
      // and the loop goes on.
      if (!slot) {
        cancel();
        Log().Debugf("inbound {}: too many handshakes from this source, closed",
                     c->remote.ToString());
        c->stream->Reset();
        continue;
      }
      {
        std::lock_guard l(st->mu);
        // Checked under the same lock as inflight, so once closed is set no new upgrade is started
        // or counted.
        if (st->closed) {
          st->up->Release(slot);
          cancel();
          break;
        }
        ++st->inflight;
      }
      asio::co_spawn(st->ex, Upgrade(st, std::move(*c), slot, ctx, cancel), asio::detached);
    }
    std::lock_guard l(st->mu);
    st->loopDone = true;
  }

  // Runs the transport's Prepare under a step deadline, then the inbound upgrade. The result is
  // either queued for Accept or closed, and the slot is released on every path except queuing.
  static asio::awaitable<void> Upgrade(std::shared_ptr<State> st, RawConn c, uint64_t slot,
                                       base::Context ctx, base::CancelFunc cancel) {
    Multiaddr remote = c.remote;
    base::Error prep;
    {
      core::ByteStream* s = c.stream.get();
      auto [stepCtx, stepCancel] = base::WithTimeout(ctx, st->up->cfg_.inboundStepTimeout);
      {
        // Scoped so the subscription ends before stepCancel, which would otherwise reset a
        // prepared stream.
        base::Subscription sub = stepCtx.OnDone([s] { s->Reset(); });
        prep = co_await st->raw->Prepare(c);
      }
      stepCancel();
    }
    // Holds Prepare's error when there is one; only a clean Prepare goes on to the upgrade.
    base::Result<std::unique_ptr<core::MuxedConn>> conn = prep;
    if (!prep)
      conn = co_await st->up->UpgradeInbound(ctx, std::move(c.stream), std::move(c.local),
                                             std::move(c.remote));
    // Ends the per-handshake timeout whatever the outcome.
    cancel();
    bool queued = false;
    if (conn) {
      std::lock_guard l(st->mu);
      if (!st->closed) {
        // Marked finished before queueing, so the queued connection counts toward AtCap until
        // Accept releases it.
        st->up->Finished(slot);
        st->ready.push_back({std::move(*conn), slot});
        queued = true;
      }
    } else {
      Log().Debugf("inbound {}: {}", remote.ToString(), conn.error().Message());
    }
    if (queued) {
      st->readySig.Notify();
    } else {
      // A connection that arrives after close is closed here rather than queued.
      if (conn) (void)co_await (*conn)->Close();
      st->up->Release(slot);
    }
    // Decremented last, after every touch of ready, so CloseState's drain cannot miss a late
    // entry.
    std::lock_guard l(st->mu);
    --st->inflight;
  }

  std::shared_ptr<State> st_;
};

// shared_from_this requires this Upgrader to be owned by a shared_ptr; the listener's State keeps
// it alive.
std::unique_ptr<transport::Listener> Upgrader::WrapListener(asio::any_io_executor ex,
                                                            std::unique_ptr<RawListener> raw) {
  return std::make_unique<UpgradedListener>(ex, shared_from_this(), std::move(raw));
}

}  // namespace libp2p::upgrader
