/*
 * Implements the circuit relay v2 transport: Dial sends a CONNECT over a relay's hop protocol, and
 * a stop-protocol handler accepts CONNECTs that relays forward to this host. Both directions
 * upgrade the relay stream into a secured, muxed connection and wrap it in RelayedConn, which
 * reports whether the relay imposed limits. Transport, its stop handler and the listener share a
 * Shared record; the Inbound it points to bounds concurrent inbound handshakes in total and per
 * relay, and queues finished connections for Accept. Until Listen has opened a listener,
 * HandleStop refuses every CONNECT.
 */
#include "libp2p/protocol/circuitv2/transport.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "libp2p/core/async_signal.h"
#include "libp2p/core/msgio.h"
#include "libp2p/protocol/circuitv2/client.h"
#include "libp2p/protocol/circuitv2/pb.h"
#include "libp2p/logging/subsystem.h"

// GCC 12 flags two coroutines below with -Wmismatched-new-delete once asio's
// frame allocator is inlined into them: the frame comes from aligned_alloc
// and goes back through asio's sized operator delete, which hands it to
// free. A false positive of the inliner's view, so it is silenced for this
// file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace libp2p::protocol::circuitv2 {

namespace {

namespace asio = boost::asio;
using core::Multiaddr;
using core::PeerId;

// Built on first use and shared by every caller.
const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("p2p-circuit");
  return log;
}

// Exactly one length-prefixed message, not a byte more: what follows it on
// the stream is the relayed connection's first bytes.
asio::awaitable<base::Result<std::vector<uint8_t>>> ReadOneMsg(core::ByteStream& s, size_t max) {
  // The length varint is read one byte at a time so nothing past the message is consumed; e.g.
  // bytes 0x96 0x01 give 22 + (1 << 7) = 150.
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    // After nine bytes that all have the continuation bit set, the prefix is rejected.
    if (i == 9) co_return base::New("invalid message length");
    uint8_t b = 0;
    auto n = co_await s.Read(std::span<uint8_t>(&b, 1));
    if (!n.ok())
      co_return (i > 0 && n.error() == core::ErrEOF) ? core::ErrUnexpectedEOF : n.error();
    len |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  // Checked before allocating, so a huge claimed length allocates nothing.
  if (len > max) co_return core::ErrMessageTooLarge;
  std::vector<uint8_t> body(len);
  // A read may return fewer bytes than asked, so this loops until the body is full; EOF anywhere
  // inside it is unexpected.
  for (size_t got = 0; got < len;) {
    auto n = co_await s.Read(std::span<uint8_t>(body).subspan(got));
    if (!n.ok()) co_return n.error() == core::ErrEOF ? core::ErrUnexpectedEOF : n.error();
    got += *n;
  }
  co_return body;
}

asio::awaitable<base::Error> WriteMsg(core::ByteStream& s, const std::vector<uint8_t>& body) {
  core::MsgWriter w(s);
  co_return co_await w.WriteMsg(body);
}

// The upgraded circuit, with the relay's verdict on its limits.
class RelayedConn final : public core::MuxedConn {
 public:
  // Forwards every call to the wrapped connection except Limited, which reports the relay's
  // verdict rather than anything from c_.
  RelayedConn(std::unique_ptr<core::MuxedConn> c, bool limited)
      : c_(std::move(c)), limited_(limited) {}

  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> OpenStream(
      base::Context ctx) override {
    return c_->OpenStream(std::move(ctx));
  }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> AcceptStream() override {
    return c_->AcceptStream();
  }
  asio::awaitable<base::Error> Close() override { return c_->Close(); }
  bool IsClosed() const override { return c_->IsClosed(); }
  const PeerId& RemotePeer() const override { return c_->RemotePeer(); }
  const core::PublicKey& RemotePublicKey() const override { return c_->RemotePublicKey(); }
  const Multiaddr& LocalMultiaddr() const override { return c_->LocalMultiaddr(); }
  const Multiaddr& RemoteMultiaddr() const override { return c_->RemoteMultiaddr(); }
  std::string_view Security() const override { return c_->Security(); }
  std::string_view Muxer() const override { return c_->Muxer(); }
  bool Limited() const override { return limited_; }
  std::chrono::nanoseconds Rtt() const override { return c_->Rtt(); }
  uint64_t BytesReceived() const override { return c_->BytesReceived(); }

 private:
  std::unique_ptr<core::MuxedConn> c_;
  bool limited_;
};

// The address a circuit through the relay behind relayConn is known by:
// the relay connection's remote address, /p2p/R, /p2p-circuit.
Multiaddr CircuitVia(const host::Conn& relayConn) {
  auto tail = Multiaddr::FromString("/p2p/" + relayConn.RemotePeer().ToString() + "/p2p-circuit");
  return relayConn.RemoteMultiaddr().Encapsulate(tail.value());
}

// Inbound circuits between the stop handler and the host's accept loop.
// Slots are taken when a relay's CONNECT is accepted and given back when
// the host takes the connection or its handshake fails. One relay holds at
// most perRelay of them; when all are taken, a newcomer takes the slot of
// the oldest unfinished handshake of the relay holding the most.
class Inbound {
 public:
  Inbound(asio::any_io_executor ex, int max, int perRelay)
      : ex_(ex), max_(std::max(max, 1)), perRelay_(std::clamp(perRelay, 1, max_)), readySig_(ex) {
    // closeCtx_ is the parent of every handshake context; stop_ cancels it so Shutdown ends them
    // all at once.
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    closeCtx_ = c;
    stop_ = cancel;
  }

  // A slot id, 0 when refused; displace ends the handshake that gives way.
  uint64_t TryTake(const PeerId& relay, base::CancelFunc displace) {
    // Taken out of the victim slot under the lock and called after it is released.
    base::CancelFunc victimDisplace;
    uint64_t id = 0;
    {
      std::lock_guard l(mu_);
      if (closed_) return 0;
      auto mine = from_.find(relay);
      // A relay already holding perRelay slots is refused, even when total capacity is free.
      if (mine != from_.end() && mine->second >= perRelay_) return 0;
      if (int(slots_.size()) >= max_) {
        auto victim = slots_.end();
        int most = 0;
        // Slots are keyed by increasing id, so the strict > picks the oldest unfinished slot among
        // relays tied for the most; finished slots, already queued for Accept, are never
        // displaced.
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
          if (it->second.finished) continue;
          int n = from_[it->second.relay];
          if (n > most) {
            most = n;
            victim = it;
          }
        }
        // Every slot holds a finished connection waiting for Accept, so nothing can be displaced.
        if (victim == slots_.end()) return 0;
        victimDisplace = std::move(victim->second.displace);
        // The victim's slot is released now; when its handshake later calls Deliver, the id is
        // gone and nothing is released twice.
        ReleaseLocked(victim);
      }
      id = next_++;
      ++from_[relay];
      slots_.emplace(id, Slot{relay, std::move(displace), false});
      ++inflight_;
    }
    // E.g. with max 3, relay A holding two unfinished slots and B one, a newcomer C displaces A's
    // older slot.
    if (victimDisplace) victimDisplace();
    return id;
  }
  // The handshake of a taken slot ended: conn is null when it failed.
  asio::awaitable<void> Deliver(uint64_t id, std::unique_ptr<core::MuxedConn> conn) {
    bool keep = false;
    {
      std::lock_guard l(mu_);
      // Every Deliver ends one handshake, whatever its outcome; Close waits on this count.
      --inflight_;
      auto it = slots_.find(id);
      // Queued only if the handshake succeeded, the listener is still open and the slot was not
      // displaced; the slot stays counted until Accept takes the connection.
      if (conn && !closed_ && it != slots_.end()) {
        it->second.finished = true;
        it->second.displace = nullptr;
        ready_.push_back({id, std::move(conn)});
        keep = true;
      } else if (it != slots_.end()) {
        ReleaseLocked(it);
      }
    }
    // The notify and the close of an unqueued connection both happen outside the lock; a displaced
    // handshake that still succeeded has its connection closed here.
    if (keep) {
      readySig_.Notify();
    } else if (conn) {
      (void)co_await conn->Close();
    }
  }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!ready_.empty()) {
          auto r = std::move(ready_.front());
          ready_.pop_front();
          // Taking a connection frees its slot for new CONNECTs.
          if (auto it = slots_.find(r.id); it != slots_.end()) ReleaseLocked(it);
          co_return std::move(r.conn);
        }
        // Queued connections are handed out before closure is reported.
        if (closed_) co_return core::ErrClosed;
      }
      co_await readySig_.Wait();
    }
  }
  // Ends the handshakes in progress and wakes a pending Accept, without
  // waiting.
  void Shutdown() {
    {
      std::lock_guard l(mu_);
      // A second call does nothing.
      if (closed_) return;
      closed_ = true;
    }
    stop_();
    readySig_.Close();
  }
  // Shutdown, then waits for the handshakes; connections not yet taken are
  // closed.
  asio::awaitable<void> Close() {
    // Polls every 2 ms, since nothing signals when the last handshake ends; each handshake ends
    // through Deliver, which decrements inflight_.
    Shutdown();
    asio::steady_timer t(ex_);
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (inflight_ == 0) break;
      }
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    std::deque<Ready> left;
    {
      std::lock_guard l(mu_);
      // Swapped out under the lock and closed after it, since closing awaits.
      left.swap(ready_);
      slots_.clear();
      from_.clear();
    }
    for (auto& r : left) (void)co_await r.conn->Close();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  const base::Context& CloseCtx() const { return closeCtx_; }

 private:
  struct Slot {
    PeerId relay;
    base::CancelFunc displace;
    bool finished = false;
  };
  struct Ready {
    uint64_t id;
    std::unique_ptr<core::MuxedConn> conn;
  };
  // Caller holds mu_. The relay's counter is erased when it reaches zero, so from_ holds only
  // relays with slots.
  void ReleaseLocked(std::map<uint64_t, Slot>::iterator it) {
    auto f = from_.find(it->second.relay);
    if (f != from_.end() && --f->second <= 0) from_.erase(f);
    slots_.erase(it);
  }

  asio::any_io_executor ex_;
  const int max_, perRelay_;
  core::AsyncSignal readySig_;
  base::Context closeCtx_ = base::Context::Background();
  base::CancelFunc stop_;
  mutable std::mutex mu_;
  std::deque<Ready> ready_;
  uint64_t next_ = 1;
  std::map<uint64_t, Slot> slots_;  // handshakes in progress plus ready connections, oldest first
  std::map<PeerId, int> from_;      // slots per relay
  int inflight_ = 0;                // handshakes in progress
  bool closed_ = false;
};

class CircuitListener final : public transport::Listener {
 public:
  // The address is always /p2p-circuit.
  explicit CircuitListener(std::shared_ptr<Inbound> in)
      : in_(std::move(in)), addr_(CircuitAddr()) {}
  // Close() should have run; a pending Accept ends all the same.
  ~CircuitListener() override { in_->Shutdown(); }

  // The operations hold the inbound side themselves: the listener may be
  // destroyed while they wait.
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() override {
    return AcceptOn(in_);
  }
  const Multiaddr& Addr() const override { return addr_; }
  asio::awaitable<void> Close() override { return CloseOn(in_); }

 private:
  // The shared_ptr is taken by value, so the coroutine frame holds its own reference instead of
  // reaching through this.
  static asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> AcceptOn(
      std::shared_ptr<Inbound> in) {
    co_return co_await in->Accept();
  }
  static asio::awaitable<void> CloseOn(std::shared_ptr<Inbound> in) { co_await in->Close(); }

  std::shared_ptr<Inbound> in_;
  Multiaddr addr_;
};

// What the transport and its stop handler share.
struct Shared {
  asio::any_io_executor ex;
  std::shared_ptr<upgrader::Upgrader> up;
  TransportConfig cfg;
  std::mutex mu;
  std::weak_ptr<Inbound> inbound;  // the listener, while one is open

  // The weak_ptr leaves ownership of Inbound with the listener; null when it is gone or closed.
  std::shared_ptr<Inbound> Listening() {
    std::lock_guard l(mu);
    auto in = inbound.lock();
    return in && !in->Closed() ? in : nullptr;
  }
};

// A write failure is ignored; the caller closes the stream either way.
asio::awaitable<void> AnswerStop(host::Stream& s, pb::Status status) {
  pb::StopMessage m;
  m.type = pb::StopMessage::kStatus;
  m.status = static_cast<uint32_t>(status);
  (void)co_await WriteMsg(s, pb::Encode(m));
}

asio::awaitable<void> HandleStop(std::shared_ptr<Shared> sh, std::unique_ptr<host::Stream> s) {
  const Multiaddr relayAddr = s->RemoteMultiaddr();
  const PeerId relay = s->RemotePeer();
  // Placeholder, always overwritten by the read.
  base::Result<std::vector<uint8_t>> body = base::New("unset");
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), sh->cfg.stopTimeout);
    // On stopTimeout the stream is reset, which fails the pending read; the subscription is
    // dropped before cancel() so a successful read is not followed by a reset.
    base::Subscription sub = ctx.OnDone([&s] { s->Reset(); });
    body = co_await ReadOneMsg(*s, pb::kMaxMessageSize);
    sub.Reset();
    cancel();
  }
  // The request could not be read, so no status reply is sent.
  if (!body.ok()) {
    Log().Debugf("stop from {}: {}", relay.ToString(), body.error().Message());
    s->Reset();
    co_return;
  }
  auto refuse = [&](pb::Status status, std::string why) -> asio::awaitable<void> {
    Log().Debugf("stop from {} refused: {}", relay.ToString(), why);
    co_await AnswerStop(*s, status);
    (void)co_await s->Close();
  };
  auto msg = pb::DecodeStop(*body);
  if (!msg.ok()) co_return co_await refuse(pb::Status::kMalformedMessage, msg.error().Message());
  // kConnect is 0, so a missing type defaults to ~0u and is refused instead of passing as CONNECT.
  if (msg->type.value_or(~0u) != pb::StopMessage::kConnect)
    co_return co_await refuse(pb::Status::kUnexpectedMessage, "not a CONNECT");
  if (!msg->peer) co_return co_await refuse(pb::Status::kMalformedMessage, "no peer");
  auto src = PeerId::FromBytes(msg->peer->id);
  if (!src.ok()) co_return co_await refuse(pb::Status::kMalformedMessage, "bad peer id");
  // A CONNECT that arrives over a connection that is itself a circuit is refused.
  if (core::IsRelayAddr(relayAddr) || s->GetConn().Limited())
    co_return co_await refuse(pb::Status::kPermissionDenied, "stop over a relayed connection");
  auto in = sh->Listening();
  if (!in) co_return co_await refuse(pb::Status::kConnectionFailed, "not listening for circuits");
  // The handshake ends on handshakeTimeout or on listener shutdown; its cancel is also how another
  // relay's newcomer displaces it.
  auto [ctx, cancel] = base::WithTimeout(in->CloseCtx(), sh->cfg.handshakeTimeout);
  const uint64_t slot = in->TryTake(relay, cancel);
  if (!slot) {
    // Refused, so the timeout context is released at once.
    cancel();
    co_return co_await refuse(pb::Status::kResourceLimitExceeded, "too many inbound circuits");
  }
  // The limit comes from the relay's CONNECT message.
  const bool limited = msg->limit && pb::ToLimit(*msg->limit).Limited();

  // From here on the slot is ours and goes back through Deliver.
  std::unique_ptr<core::MuxedConn> conn;
  {
    pb::StopMessage ok;
    ok.type = pb::StopMessage::kStatus;
    ok.status = static_cast<uint32_t>(pb::Status::kOk);
    // If the context ends during the OK write, the stream is reset so the write fails.
    base::Subscription sub = ctx.OnDone([&s] { s->Reset(); });
    auto err = co_await WriteMsg(*s, pb::Encode(ok));
    // Dropped before s is moved into the upgrader; afterwards the callback would reach a
    // moved-from pointer.
    sub.Reset();
    if (!err) {
      const Multiaddr local = s->GetConn().LocalMultiaddr();
      const Multiaddr remote = CircuitVia(s->GetConn());
      // s is moved here; from this point only the upgraded connection is used.
      auto up = co_await sh->up->UpgradeInbound(ctx, std::move(s), local, remote);
      if (!up.ok()) {
        Log().Debugf("inbound circuit from {} via {}: {}", src->ToString(), relay.ToString(),
                     up.error().Message());
      } else if ((*up)->RemotePeer() != *src) {
        // The relay named one peer, the handshake proved another: the
        // circuit is not the connection it was announced as.
        Log().Debugf("inbound circuit via {}: announced {}, authenticated {}", relay.ToString(),
                     src->ToString(), (*up)->RemotePeer().ToString());
        (void)co_await (*up)->Close();
      } else {
        conn = std::make_unique<RelayedConn>(std::move(*up), limited);
      }
    } else {
      // The OK could not be written, so the circuit is abandoned.
      s->Reset();
    }
  }
  // Deliver runs on every path after TryTake succeeds, with a null conn on failure, so the slot
  // and inflight_ always balance.
  cancel();
  co_await in->Deliver(slot, std::move(conn));
}

class Transport final : public transport::Transport {
 public:
  Transport(const host::TransportEnv& env, TransportConfig cfg)
      : h_(*env.host), sh_(std::make_shared<Shared>()) {
    sh_->ex = env.ex;
    sh_->up = env.upgrader;
    sh_->cfg = cfg;
    // The handler holds its own shared_ptr to Shared, so the record lives as long as the handler
    // stays registered.
    h_.SetStreamHandler(std::string(kStopProtocol),
                        [sh = sh_](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                          return HandleStop(sh, std::move(s));
                        });
  }

  bool CanDial(const Multiaddr& a) const override { return ParseCircuitAddr(a).ok(); }
  // Only the bare /p2p-circuit address is listened on.
  bool CanListen(const Multiaddr& a) const override { return a == CircuitAddr(); }
  std::vector<uint32_t> Protocols() const override { return {core::kP2pCircuit}; }

  base::Result<std::unique_ptr<transport::Listener>> Listen(const Multiaddr& a) override {
    if (!CanListen(a)) return base::Errorf("relay transport cannot listen on {}", a.ToString());
    // Under sh_->mu only one open listener exists; a closed one is replaced.
    std::lock_guard l(sh_->mu);
    if (auto cur = sh_->inbound.lock(); cur && !cur->Closed())
      return base::New("already listening for circuits");
    auto in = std::make_shared<Inbound>(sh_->ex, sh_->cfg.maxInbound, sh_->cfg.maxInboundPerRelay);
    sh_->inbound = in;
    return std::unique_ptr<transport::Listener>(std::make_unique<CircuitListener>(in));
  }

  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const PeerId* expected) override {
    auto target = ParseCircuitAddr(addr);
    if (!target.ok()) co_return target.error();
    // The destination comes from the address or from expected; when both are given they must
    // agree.
    if (target->dest && expected && *target->dest != *expected)
      co_return base::Errorf("circuit address {} names another peer than {}", addr.ToString(),
                             expected->ToString());
    if (!target->dest && !expected)
      co_return base::Errorf("circuit address {} names no destination", addr.ToString());
    const PeerId dest = target->dest ? *target->dest : *expected;
    const PeerId relay = target->relay.ID;
    // Refuses circuits to the relay itself, to this host, or through this host as relay.
    if (dest == relay || dest == h_.ID() || relay == h_.ID())
      co_return base::Errorf("circuit address {} loops", addr.ToString());

    if (auto err = co_await h_.Connect(ctx, target->relay))
      co_return base::Wrap(err, "failed to dial relay");
    // A limited connection to the relay is itself a circuit: no stream.
    std::vector<std::string> protos(1, std::string(kHopProtocol));
    auto s = co_await h_.NewStream(ctx, relay, protos);
    if (!s.ok()) co_return base::Wrap(s.error(), "error opening hop stream to relay");
    auto& hop = **s;

    base::Result<std::vector<uint8_t>> body = base::New("unset");
    {
      // connectTimeout bounds both the write and the read, inside ctx; expiry resets the hop
      // stream so either one fails.
      auto [tctx, cancel] = base::WithTimeout(ctx, sh_->cfg.connectTimeout);
      base::Subscription sub = tctx.OnDone([&hop] { hop.Reset(); });
      pb::HopMessage req;
      req.type = pb::HopMessage::kConnect;
      req.peer = pb::Peer{dest.Bytes(), {}};
      auto err = co_await WriteMsg(hop, pb::Encode(req));
      // gcc 12 mis-destroys temporaries of a co_await inside ?:.
      if (err)
        body = err;
      else
        body = co_await ReadOneMsg(hop, pb::kMaxMessageSize);
      sub.Reset();
      // When the timeout caused the failure, its error is reported rather than the reset's.
      if (!body.ok() && tctx.Done()) body = tctx.Err();
      cancel();
    }
    if (!body.ok()) {
      hop.Reset();
      co_return base::Wrap(body.error(), "error reading relay response");
    }
    auto msg = pb::DecodeHop(*body);
    if (!msg.ok()) {
      hop.Reset();
      co_return base::Wrap(msg.error(), "error reading relay response");
    }
    // kReserve is 0, so a missing type defaults to ~0u instead.
    if (msg->type.value_or(~0u) != pb::HopMessage::kStatus) {
      hop.Reset();
      co_return base::Errorf("unexpected relay response: not a status message ({})",
                             msg->type.value_or(~0u));
    }
    // A missing status reads as 0 (UNUSED), which is not OK and ends the dial.
    uint32_t status = msg->status.value_or(0);
    if (status != static_cast<uint32_t>(pb::Status::kOk)) {
      (void)co_await hop.Close();
      // ReservationError carries the numeric status alongside the text, e.g. "NO_RESERVATION
      // (204)".
      co_return base::Make<ReservationError>(
          status,
          fmt::format("error opening relay circuit: {} ({})", pb::StatusName(status), status));
    }
    // Here the limit comes from the relay's STATUS reply.
    const bool limited = msg->limit && pb::ToLimit(*msg->limit).Limited();
    const Multiaddr local = hop.GetConn().LocalMultiaddr();
    const Multiaddr remote = CircuitVia(hop.GetConn());
    // The hop stream is moved into the upgrader, with dest passed as the peer expected.
    auto up = co_await sh_->up->UpgradeOutbound(ctx, std::move(*s), local, remote, &dest);
    if (!up.ok()) co_return up.error();
    co_return std::unique_ptr<core::MuxedConn>(
        std::make_unique<RelayedConn>(std::move(*up), limited));
  }

 private:
  host::Host& h_;
  std::shared_ptr<Shared> sh_;
};

}  // namespace

Multiaddr CircuitAddr() { return Multiaddr::FromString("/p2p-circuit").value(); }

base::Result<CircuitTarget> ParseCircuitAddr(const Multiaddr& a) {
  auto comps = a.Components();
  size_t at = comps.size();
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i].Code() != core::kP2pCircuit) continue;
    if (at != comps.size()) return base::Errorf("{}: more than one circuit", a.ToString());
    at = i;
  }
  if (at == comps.size()) return base::Errorf("{}: not a circuit address", a.ToString());
  if (at == 0 || comps[at - 1].Code() != core::kP2p)
    return base::Errorf("{}: no relay peer before the circuit", a.ToString());
  const size_t after = comps.size() - at - 1;
  if (after > 1 || (after == 1 && comps.back().Code() != core::kP2p))
    return base::Errorf("{}: only a peer may follow the circuit", a.ToString());
  // Exactly one circuit component exists here, so relayPart is everything before it, ending in
  // /p2p/R.
  Multiaddr relayPart = a.Decapsulate(CircuitAddr());
  auto relayId = relayPart.GetPeerId();
  if (!relayId) return base::Errorf("{}: bad relay peer id", a.ToString());
  CircuitTarget t;
  t.relay.ID = *relayId;
  Multiaddr relayAddr = relayPart.DecapsulateCode(core::kP2p);
  if (!relayAddr.Empty()) t.relay.Addrs.push_back(std::move(relayAddr));
  if (after == 1) {
    // The address ends in /p2p/D, so this reads the destination.
    auto dest = a.GetPeerId();
    if (!dest) return base::Errorf("{}: bad destination peer id", a.ToString());
    t.dest = *dest;
  }
  return t;
}

host::TransportConstructor RelayTransport(TransportConfig cfg) {
  return [cfg](const host::TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    // Without a host there is nowhere to register the stop handler, so no transport is built.
    if (!env.host) return nullptr;
    return std::make_unique<Transport>(env, cfg);
  };
}

}  // namespace libp2p::protocol::circuitv2
