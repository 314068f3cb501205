#include "libp2p/host/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/core/msgio.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/protocol/ping/ping.h"
#include "libp2p/security/noise/noise.h"
#include "libp2p/transport/quic/quic.h"
#include "libp2p/transport/websocket/websocket.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::host {

namespace identify = protocol::identify;
namespace ping = protocol::ping;
using std::chrono::steady_clock;

const base::Error ErrNoConnection = base::New("no connection to peer");
const base::Error ErrDialBackoff = base::New("dial backoff");
const base::Error ErrDialToSelf = base::New("dial to self attempted");
const base::Error ErrNoAddresses = base::New("no addresses");
const base::Error ErrLimitedConn = base::New("limited connection");
const base::Error ErrHostClosed = base::New("host is closed");

namespace {

constexpr int kMaxBackoffFactor = 16;

// The dials of one Connect, started one after another in rank order: the
// next starts when every one started so far has failed, or kDialStagger
// after the previous one began. A QUIC address with nothing behind it gives
// no answer at all (the ICMP error does not reach an unconnected socket), so
// waiting for each attempt to end would cost a whole handshake time-out.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

struct DialRace {
  explicit DialRace(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::mutex mu;  // guards everything but wake
  size_t started = 0, finished = 0;
  bool won = false;
  bool staggerDue = false;
  uint64_t staggerGen = 0;
  std::vector<base::Error> errs;
  core::AsyncSignal wake;
};

const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("basichost");
  return log;
}

const libp2p::logging::Logger& IdLog() {
  static const auto log = libp2p::logging::Subsystem("net/identify");
  return log;
}

std::vector<std::string> One(std::string_view p) {
  return std::vector<std::string>(1, std::string(p));
}

}  // namespace

std::string_view ToString(Connectedness c) {
  switch (c) {
    case Connectedness::kNotConnected:
      return "NotConnected";
    case Connectedness::kConnected:
      return "Connected";
    case Connectedness::kLimited:
      return "Limited";
  }
  return "?";
}

TransportConstructor TcpTransport() {
  return [](const TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    return std::make_unique<transport::tcp::Transport>(
        env.ex, env.upgrader, transport::tcp::Config{env.dialTimeout, env.reusePort});
  };
}

std::vector<std::shared_ptr<upgrader::SecurityProtocol>> DefaultSecurity(
    const core::PrivateKey& identity) {
  std::vector<std::shared_ptr<upgrader::SecurityProtocol>> out{upgrader::NoiseSecurity()};
  auto tls = upgrader::TlsSecurity(identity);
  if (tls)
    out.push_back(std::move(*tls));
  else
    Log().Warnf("no TLS security: {}", tls.error().Message());
  return out;
}

TransportConstructor WebSocketTransport() {
  return [](const TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    return std::make_unique<transport::websocket::Transport>(
        env.ex, env.upgrader, transport::tcp::Config{env.dialTimeout, env.reusePort});
  };
}

TransportConstructor QuicTransport() {
  return [](const TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    return std::make_unique<transport::quic::QuicTransport>(env.ex, env.identity);
  };
}

std::vector<TransportConstructor> DefaultTransports() {
  return {TcpTransport(), QuicTransport(), WebSocketTransport()};
}

void RankDialAddrs(std::vector<Multiaddr>& addrs) {
  auto rank = [](const Multiaddr& m) {
    int where = core::IsLoopback(m) ? 0 : core::IsPrivate(m) ? 1 : 2;
    if (core::IsRelayAddr(m)) where += 3;
    int how = m.HasProtocol(core::kQuicV1) ? 0
              : m.HasProtocol(core::kWs)   ? 2
              : m.HasProtocol(core::kTcp)  ? 1
                                           : 3;
    return where * 4 + how;
  };
  std::stable_sort(addrs.begin(), addrs.end(),
                   [&](const Multiaddr& x, const Multiaddr& y) { return rank(x) < rank(y); });
}

Host::Host(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      opts_(std::move(opts)),
      id_(PeerId::FromPublicKey(opts_.identity.GetPublic())),
      upgrader_(std::make_shared<upgrader::Upgrader>(
          opts_.identity, upgrader::Config{opts_.security.empty() ? DefaultSecurity(opts_.identity)
                                                                  : opts_.security,
                                           opts_.yamux, opts_.dialTimeout, opts_.maxInboundUpgrades,
                                           opts_.maxInboundUpgradesPerIP})),
      dns_(opts_.dns ? opts_.dns : std::shared_ptr<core::DnsLookup>(core::NewCaresLookup())),
      cm_(opts_.connManager),
      obs_(*opts_.clock, opts_.observedAddrs),
      trimWake_(std::make_shared<core::AsyncSignal>(ex)) {
  (void)ps_.AddPubKey(id_, opts_.identity.GetPublic());
  auto ctors = opts_.transports.empty() ? DefaultTransports() : opts_.transports;
  TransportEnv env{ex_, opts_.identity, upgrader_, opts_.dialTimeout, opts_.reusePort, this};
  for (auto& make : ctors)
    if (auto t = make(env)) transports_.push_back(std::move(t));
}

transport::Transport* Host::TransportFor(const Multiaddr& a, bool listen) const {
  for (const auto& t : transports_)
    if (listen ? t->CanListen(a) : t->CanDial(a)) return t.get();
  return nullptr;
}

base::Result<std::unique_ptr<Host>> Host::New(asio::any_io_executor ex, Options opts) {
  std::unique_ptr<Host> h(new Host(ex, std::move(opts)));
  for (const auto& a : h->opts_.listenAddrs) {
    auto* t = h->TransportFor(a, true);
    if (!t) return base::Wrapf(transport::ErrNoTransport, "failed to listen on {}", a.ToString());
    auto l = t->Listen(a);
    if (!l) return base::Wrap(l.error(), "failed to listen");
    h->listeners_.push_back(std::move(*l));
  }
  Host* self = h.get();
  h->SetStreamHandler(std::string(identify::kProtocolId),
                      [self](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
                        auto msg = self->IdentifyMessageFor(s->GetConn());
                        core::MsgWriter w(*s);
                        (void)co_await w.WriteMsg(msg);
                        (void)co_await s->Close();
                      });
  h->SetStreamHandler(std::string(identify::kPushProtocolId),
                      [self](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
                        auto m = co_await identify::Receive(*s);
                        if (m) {
                          auto conn = self->BestConn(s->RemotePeer(), true);
                          if (conn) self->ApplyIdentify(conn, *m, true);
                        }
                        (void)co_await s->Close();
                      });
  h->SetStreamHandler(
      std::string(ping::kProtocolId),
      [](std::unique_ptr<Stream> s) -> asio::awaitable<void> { co_await ping::Serve(*s); });
  h->lastAddrs_ = h->Addrs();
  for (auto& l : h->listeners_) {
    for (auto* n : h->NotifieesCopy()) n->Listen(l->Addr());
    h->Spawn(h->AcceptLoop(l.get()));
  }
  if (h->opts_.connManager.trim_interval.count() > 0) h->Spawn(h->TrimLoop());
  return h;
}

Host::~Host() {
  // Close() must have run; the listeners stop on their own when destroyed.
  std::lock_guard l(mu_);
  closed_ = true;
}

void Host::Spawn(asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) { tasks_.fetch_sub(1); });
}

std::vector<Multiaddr> Host::ListenAddresses() const {
  std::lock_guard l(mu_);
  std::vector<Multiaddr> out;
  for (const auto& ls : listeners_) out.push_back(ls->Addr());
  return out;
}

std::vector<Multiaddr> Host::AllAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : ListenAddresses()) {
    if (core::IsRelayAddr(a)) continue;
    for (auto& e : transport::tcp::ExpandUnspecified(a))
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  for (auto& o : obs_.AddrsFor(out))
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  return out;
}

std::vector<Multiaddr> Host::ObservedAddrs() const { return obs_.Addrs(); }

std::vector<Multiaddr> Host::Addrs() const {
  AddrsFactory f;
  {
    std::lock_guard l(mu_);
    f = opts_.addrsFactory;
  }
  auto all = AllAddrs();
  return f ? f(std::move(all)) : all;
}

void Host::SetAddrsFactory(AddrsFactory f) {
  std::lock_guard l(mu_);
  opts_.addrsFactory = std::move(f);
}

AddrsFactory Host::GetAddrsFactory() const {
  std::lock_guard l(mu_);
  return opts_.addrsFactory;
}

void Host::SignalAddressChange() {
  auto now = Addrs();
  std::vector<Multiaddr> removed;
  {
    std::lock_guard l(mu_);
    if (now == lastAddrs_ || closed_) return;
    for (const auto& a : lastAddrs_)
      if (std::find(now.begin(), now.end(), a) == now.end()) removed.push_back(a);
    lastAddrs_ = now;
  }
  Emit(EvtLocalAddressesUpdated{now, removed});
  for (const auto& c : Conns()) Spawn(PushIdentify(c));
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler h) {
  std::lock_guard l(mu_);
  handlers_[protocol] = std::move(h);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard l(mu_);
  handlers_.erase(protocol);
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Host::Notify(Notifiee* n) {
  std::lock_guard l(mu_);
  notifiees_.push_back(n);
}

void Host::StopNotify(Notifiee* n) {
  std::lock_guard l(mu_);
  std::erase(notifiees_, n);
}

std::vector<Notifiee*> Host::NotifieesCopy() const {
  std::lock_guard l(mu_);
  return notifiees_;
}

uint64_t Host::Subscribe(std::string name, EventHandler h) {
  std::lock_guard l(mu_);
  uint64_t t = nextId_++;
  subscribers_[t] = {std::move(name), std::move(h)};
  return t;
}

void Host::Unsubscribe(uint64_t token) {
  std::lock_guard l(mu_);
  subscribers_.erase(token);
}

void Host::Emit(const Event& e) {
  std::vector<EventHandler> hs;
  {
    std::lock_guard l(mu_);
    for (const auto& [t, s] : subscribers_) hs.push_back(s.second);
  }
  for (auto& h : hs) h(e);
  std::visit(
      [this](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, EvtLocalAddressesUpdated>) {
          bus_.Emit(eventbus::EvtLocalAddressesUpdated{ev.current, ev.removed});
        } else if constexpr (std::is_same_v<T, EvtPeerConnectednessChanged>) {
          bus_.Emit(eventbus::EvtPeerConnectednessChanged{
              ev.peer, eventbus::Connectedness(int(ev.connectedness))});
        } else if constexpr (std::is_same_v<T, EvtPeerIdentificationCompleted>) {
          bus_.Emit(eventbus::EvtPeerIdentificationCompleted{ev.peer, ev.protocols, ev.listenAddrs,
                                                             ev.observedAddr, ev.agentVersion});
        } else {
          bus_.Emit(eventbus::EvtPeerIdentificationFailed{ev.peer, ev.reason});
        }
      },
      e);
}

void Host::TrimConnections() {
  std::vector<connmgr::ConnInfo> infos;
  std::vector<std::shared_ptr<Conn>> all = Conns();
  if (all.size() <= cm_.GetConfig().high_water) return;
  for (const auto& c : all)
    infos.push_back({c->Id(), c->RemotePeer(), c->Opened(), cm_.IsProtected(c->RemotePeer()),
                     cm_.PeerValue(c->RemotePeer())});
  auto victims = cm_.TrimCandidates(std::move(infos), steady_clock::now());
  for (const auto& c : all) {
    if (std::find(victims.begin(), victims.end(), c->Id()) == victims.end()) continue;
    Spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<void> { (void)co_await c->Close(); }(c));
  }
}

namespace {
Connectedness ConnectednessOf(const std::vector<std::shared_ptr<Conn>>& conns) {
  if (conns.empty()) return Connectedness::kNotConnected;
  for (const auto& c : conns)
    if (!c->Limited()) return Connectedness::kConnected;
  return Connectedness::kLimited;
}
}  // namespace

Connectedness Host::ConnectednessTo(const PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return Connectedness::kNotConnected;
  return ConnectednessOf(it->second);
}

std::vector<std::shared_ptr<Conn>> Host::ConnsToPeer(const PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return {};
  return it->second;
}

std::vector<std::shared_ptr<Conn>> Host::Conns() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Conn>> out;
  for (const auto& [p, cs] : conns_) out.insert(out.end(), cs.begin(), cs.end());
  return out;
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard l(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, cs] : conns_)
    if (!cs.empty()) out.push_back(p);
  return out;
}

std::shared_ptr<Conn> Host::BestConn(const PeerId& p, bool allowLimited) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return nullptr;
  // Direct, then relayed without limits, then limited.
  std::shared_ptr<Conn> relayed, limited;
  for (const auto& c : it->second) {
    if (c->IsClosed()) continue;
    if (c->Limited()) {
      limited = c;
    } else if (core::IsRelayAddr(c->RemoteMultiaddr())) {
      relayed = c;
    } else {
      return c;
    }
  }
  if (relayed) return relayed;
  return allowLimited ? limited : nullptr;
}

// ---- peer book

void Host::AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                    std::chrono::nanoseconds ttl) {
  std::vector<Multiaddr> clean;
  for (const auto& a : addrs) {
    Multiaddr m = a;
    if (auto id = a.GetPeerId(); id && *id == p) m = a.DecapsulateCode(core::kP2p);
    if (!m.Empty()) clean.push_back(std::move(m));
  }
  ps_.AddAddrs(p, clean, ttl);
}

std::vector<Multiaddr> Host::PeerAddrs(const PeerId& p) const { return ps_.Addrs(p); }

std::vector<std::string> Host::PeerProtocols(const PeerId& p) const { return ps_.GetProtocols(p); }

std::vector<std::string> Host::SupportsProtocols(const PeerId& p,
                                                 const std::vector<std::string>& protocols) const {
  return ps_.SupportsProtocols(p, protocols);
}

std::string Host::AgentVersion(const PeerId& p) const { return ps_.AgentVersion(p); }

std::optional<core::PublicKey> Host::PeerPublicKey(const PeerId& p) const {
  if (auto k = ps_.PubKey(p)) return k;
  return p.ExtractPublicKey();
}

void Host::Protect(const PeerId& p, const std::string& tag) {
  cm_.Protect(p, tag);
  ps_.SetProtected(p, true);
}

bool Host::Unprotect(const PeerId& p, const std::string& tag) {
  bool still = cm_.Unprotect(p, tag);
  ps_.SetProtected(p, cm_.IsProtected(p));
  return still;
}

bool Host::IsProtected(const PeerId& p, const std::string& tag) const {
  return cm_.IsProtected(p, tag);
}

// ---- connections

std::shared_ptr<Conn> Host::AddConn(std::unique_ptr<core::MuxedConn> mc, Direction dir) {
  auto c = std::make_shared<Conn>(std::move(mc), dir);
  const PeerId peer = c->RemotePeer();
  Connectedness before, after;
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      Spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<void> { (void)co_await c->Close(); }(c));
      return nullptr;
    }
    c->id_ = nextId_++;
    auto& list = conns_[peer];
    before = ConnectednessOf(list);
    list.push_back(c);
    after = ConnectednessOf(list);
    first = list.size() == 1;
    backoff_.erase(peer);
  }
  // A connected peer is never forgotten by the peerstore's bound.
  if (first) ps_.Pin(peer);
  (void)ps_.AddPubKey(peer, c->RemotePublicKey());
  // While connected, the address we reached the peer at stays known.
  if (dir == Direction::kOutbound)
    ps_.AddAddr(peer, c->RemoteMultiaddr(), peerstore::kConnectedAddrTTL);
  Log().Debugf("connected to {} at {} ({})", peer.ToString(), c->RemoteMultiaddr().ToString(),
               dir == Direction::kInbound ? "inbound" : "outbound");
  for (auto* n : NotifieesCopy()) n->Connected(c);
  if (before != after) Emit(EvtPeerConnectednessChanged{peer, after});
  Spawn(ConnLoop(c));
  Spawn(RunIdentify(c));
  TrimConnections();
  return c;
}

asio::awaitable<void> Host::ConnLoop(std::shared_ptr<Conn> c) {
  for (;;) {
    auto s = co_await c->mc_->AcceptStream();
    if (!s) break;
    Spawn(HandleInbound(c, std::move(*s)));
  }
  (void)co_await c->mc_->Close();
  bool last = false;
  Connectedness before = Connectedness::kNotConnected, after = before;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(c->RemotePeer());
    if (it != conns_.end()) {
      before = ConnectednessOf(it->second);
      std::erase(it->second, c);
      after = ConnectednessOf(it->second);
      if (it->second.empty()) {
        conns_.erase(it);
        lastPush_.erase(c->RemotePeer());
        last = true;
      }
    }
  }
  Log().Debugf("disconnected from {} at {}", c->RemotePeer().ToString(),
               c->RemoteMultiaddr().ToString());
  if (last) {
    ps_.UpdateAddrs(c->RemotePeer(), peerstore::kConnectedAddrTTL,
                    peerstore::kRecentlyConnectedAddrTTL);
    ps_.Unpin(c->RemotePeer());
  }
  for (auto* n : NotifieesCopy()) n->Disconnected(c);
  if (before != after) Emit(EvtPeerConnectednessChanged{c->RemotePeer(), after});
}

asio::awaitable<void> Host::HandleInbound(std::shared_ptr<Conn> c,
                                          std::unique_ptr<core::MuxedStream> s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.negotiationTimeout);
  base::Result<std::string> proto = base::New("unset");
  {
    core::ResetOnDone guard(ctx, *s);
    multistream::Handlers hs{[this](std::string_view p) {
                               std::lock_guard l(mu_);
                               return handlers_.count(std::string(p)) > 0;
                             },
                             [this] { return Protocols(); }};
    proto = co_await multistream::Negotiate(*s, hs);
  }
  cancel();
  if (!proto) {
    s->Reset();
    co_return;
  }
  StreamHandler h;
  {
    std::lock_guard l(mu_);
    auto it = handlers_.find(*proto);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    s->Reset();
    co_return;
  }
  co_await h(std::make_unique<Stream>(std::move(s), c, *proto));
}

std::vector<uint8_t> Host::IdentifyMessageFor(const Conn& c) const {
  identify::Message m;
  m.protocolVersion = "";
  m.agentVersion = opts_.agentVersion;
  m.publicKey = opts_.identity.GetPublic();
  m.listenAddrs = Addrs();
  m.protocols = Protocols();
  if (!c.RemoteMultiaddr().Empty()) m.observedAddr = c.RemoteMultiaddr();
  return identify::Encode(m);
}

void Host::ApplyIdentify(const std::shared_ptr<Conn>& c, const identify::Message& m, bool push,
                         uint64_t askedAt) {
  const PeerId& p = c->RemotePeer();
  if (m.publicKey && PeerId::FromPublicKey(*m.publicKey) != p) return;  // not the peer we talk to
  // Addresses change only by push; an answer asked for before the latest
  // push may predate it and must not bring back what the push removed.
  bool staleAddrs = false;
  {
    std::lock_guard l(mu_);
    if (push) {
      lastPush_[p] = ++pushesApplied_;
    } else if (auto it = lastPush_.find(p); it != lastPush_.end()) {
      staleAddrs = it->second > askedAt;
    }
  }
  EvtPeerIdentificationCompleted ev{p, m.protocols, m.listenAddrs, m.observedAddr,
                                    m.agentVersion.value_or("")};
  (void)ps_.SetProtocols(p, m.protocols);
  if (m.observedAddr && obs_.Record(c->LocalMultiaddr(), c->RemoteMultiaddr(), *m.observedAddr))
    SignalAddressChange();
  if (m.agentVersion) ps_.SetAgentVersion(p, *m.agentVersion);
  if (m.protocolVersion) ps_.Put(p, peerstore::kProtocolVersionKey, *m.protocolVersion);
  if (!staleAddrs) {
    // What the peer says about its addresses replaces what it said before
    // (a push after an address change); they stay while it is connected.
    // Only the first addresses the peerstore keeps per peer count, so the
    // work is bounded whatever the message holds.
    std::span<const Multiaddr> listed(m.listenAddrs);
    listed = listed.first(std::min(listed.size(), peerstore::kMaxAddrsPerPeer));
    if (push) {
      std::vector<Multiaddr> gone;
      for (const auto& old : ps_.Addrs(p)) {
        bool kept = old == c->RemoteMultiaddr() ||
                    std::find(listed.begin(), listed.end(), old) != listed.end();
        if (!kept) gone.push_back(old);
      }
      if (!gone.empty()) ps_.SetAddrs(p, gone, peerstore::Duration(0));
    }
    ps_.SetAddrs(p, listed, peerstore::kConnectedAddrTTL);
  }
  Emit(ev);
}

asio::awaitable<void> Host::RunIdentify(std::shared_ptr<Conn> c) {
  uint64_t askedAt;
  {
    std::lock_guard l(mu_);
    askedAt = pushesApplied_;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.negotiationTimeout);
  auto s = co_await NewStream(ctx, c->RemotePeer(), One(identify::kProtocolId), true);
  if (!s) {
    cancel();
    IdLog().Debugf("identify {} failed: {}", c->RemotePeer().ToString(), s.error().Message());
    Emit(EvtPeerIdentificationFailed{c->RemotePeer(), s.error()});
    co_return;
  }
  base::Result<identify::Message> m = base::New("unset");
  {
    core::ResetOnDone guard(ctx, **s);
    m = co_await identify::Receive(**s);
  }
  cancel();
  (void)co_await (*s)->Close();
  if (!m) {
    IdLog().Debugf("identify {} failed: {}", c->RemotePeer().ToString(), m.error().Message());
    Emit(EvtPeerIdentificationFailed{c->RemotePeer(), m.error()});
    co_return;
  }
  ApplyIdentify(c, *m, false, askedAt);
}

asio::awaitable<void> Host::PushIdentify(std::shared_ptr<Conn> c) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.negotiationTimeout);
  auto s = co_await NewStream(ctx, c->RemotePeer(), One(identify::kPushProtocolId), true);
  if (s) {
    core::ResetOnDone guard(ctx, **s);
    core::MsgWriter w(**s);
    (void)co_await w.WriteMsg(IdentifyMessageFor(*c));
    (void)co_await (*s)->Close();
  }
  cancel();
}

asio::awaitable<void> Host::TrimLoop() {
  asio::steady_timer t(ex_);
  for (;;) {
    t.expires_after(opts_.connManager.trim_interval);
    t.async_wait([wake = trimWake_](const boost::system::error_code& ec) {
      if (!ec) wake->Notify();
    });
    co_await trimWake_->Wait();
    t.cancel();
    {
      std::lock_guard l(mu_);
      if (closed_) co_return;
    }
    TrimConnections();
  }
}

asio::awaitable<void> Host::AcceptLoop(transport::Listener* l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) break;
    AddConn(std::move(*c), Direction::kInbound);
  }
  for (auto* n : NotifieesCopy()) n->ListenClose(l->Addr());
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Host::DialAddr(
    base::Context parent, PeerId p, Multiaddr addr, std::optional<bool> simultaneousClient,
    bool freshPort) {
  auto* t = TransportFor(addr, false);
  if (!t) co_return transport::NoTransportFor(addr);
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.dialTimeout);
  base::Result<std::unique_ptr<core::MuxedConn>> mc = ErrNoConnection;
  if (simultaneousClient)
    mc = co_await t->DialSimultaneous(ctx, addr, &p, *simultaneousClient);
  else if (freshPort)
    mc = co_await t->DialFromFreshPort(ctx, addr, &p);
  else
    mc = co_await t->Dial(ctx, addr, &p);
  cancel();
  if (!mc) co_return mc.error();
  // Whatever the transport checked, a connection to someone else is no
  // connection to p.
  if ((*mc)->RemotePeer() != p) {
    PeerId got = (*mc)->RemotePeer();
    (void)co_await (*mc)->Close();
    co_return base::Errorf("dial {}: peer id mismatch: expected {}, got {}", addr.ToString(),
                           p.ToString(), got.ToString());
  }
  auto c = AddConn(std::move(*mc), Direction::kOutbound);
  if (!c) co_return ErrHostClosed;
  co_return c;
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> Host::Resolve(base::Context ctx,
                                                                    Multiaddr a) {
  if (!core::IsDnsAddr(a)) co_return std::vector<Multiaddr>{a};
  // c-ares lookups block; run them on a thread of their own.
  asio::thread_pool pool(1);
  auto dns = dns_;
  // A named local, not a temporary inside the co_await: GCC 12 destroys a
  // capturing lambda passed as a temporary there twice (a double free of the
  // captured address, seen with every /dnsaddr/ bootstrap).
  auto fn = [ctx, dns,
             a]() -> asio::awaitable<std::optional<base::Result<std::vector<Multiaddr>>>> {
    co_return core::ResolveMultiaddr(ctx, *dns, a);
  };
  auto r = co_await asio::co_spawn(pool, std::move(fn), asio::use_awaitable);
  pool.join();
  co_return std::move(*r);
}

asio::awaitable<base::Error> Host::DialPeer(base::Context ctx, PeerId p,
                                            std::vector<Multiaddr> addrs) {
  std::vector<Multiaddr> dialable;
  base::Error lastErr;
  for (const auto& a : addrs) {
    auto resolved = co_await Resolve(ctx, a);
    if (!resolved) {
      lastErr = resolved.error();
      continue;
    }
    for (auto& r : *resolved) {
      Multiaddr clean = r;
      // Only a trailing /p2p names the peer; the one inside a circuit
      // address names its relay.
      if (auto last = r.Last(); last && last->Code() == core::kP2p) {
        if (r.GetPeerId() != p) continue;
        clean = r.DecapsulateCode(core::kP2p);
      }
      if (!TransportFor(clean, false)) {
        lastErr = transport::NoTransportFor(clean);
        continue;
      }
      if (std::find(dialable.begin(), dialable.end(), clean) == dialable.end())
        dialable.push_back(clean);
    }
  }
  if (dialable.empty()) co_return lastErr ? lastErr : ErrNoAddresses;
  RankDialAddrs(dialable);

  auto race = std::make_shared<DialRace>(ex_);
  auto [rctx, rcancel] = base::WithCancel(ctx);
  asio::steady_timer stagger(ex_);
  size_t next = 0;
  for (;;) {
    bool start = false;
    {
      std::lock_guard l(race->mu);
      if (race->won) break;
      bool more = next < dialable.size() && !ctx.Done();
      if (!more && race->finished == race->started) break;
      start = more && (race->finished == race->started || race->staggerDue);
      if (start) {
        ++race->started;
        race->staggerDue = false;
        ++race->staggerGen;
      }
    }
    if (!start) {
      co_await race->wake.Wait();
      continue;
    }
    Multiaddr a = dialable[next++];
    Spawn([](Host* self, std::shared_ptr<DialRace> race, base::Context rctx, PeerId p,
             Multiaddr a) -> asio::awaitable<void> {
      auto c = co_await self->DialAddr(rctx, p, a);
      std::shared_ptr<Conn> extra;
      {
        std::lock_guard l(race->mu);
        ++race->finished;
        if (!c) {
          race->errs.push_back(base::Wrapf(c.error(), "dial {}", a.ToString()));
        } else if (race->won) {
          extra = *c;  // a slower attempt also got through: one connection is enough
        } else {
          race->won = true;
        }
      }
      race->wake.Notify();
      if (extra) (void)co_await extra->Close();
    }(this, race, rctx, p, std::move(a)));
    uint64_t gen;
    {
      std::lock_guard l(race->mu);
      gen = race->staggerGen;
    }
    stagger.expires_after(kDialStagger);
    stagger.async_wait([race, gen](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard l(race->mu);
        if (race->staggerGen == gen) race->staggerDue = true;
      }
      race->wake.Notify();
    });
  }
  stagger.cancel();
  // The attempts still under way end with the race; their tasks are the
  // host's, so Close waits for them.
  rcancel();
  std::lock_guard l(race->mu);
  if (race->won) co_return base::Error();
  if (ctx.Done()) co_return ctx.Err();
  co_return base::WithCause(
      fmt::format("failed to dial {}: {}", p.ToString(), base::Join(race->errs).Message()),
      race->errs.empty() ? ErrNoAddresses : race->errs.back());
}

asio::awaitable<base::Error> Host::Connect(base::Context ctx, AddrInfo info) {
  if (info.ID == id_) co_return ErrDialToSelf;
  if (!info.Addrs.empty()) AddAddrs(info.ID, info.Addrs, Options::kTempAddrTTL);
  // A limited connection counts: dialing again would only add another
  // circuit. Streams that need an unlimited one refuse it in NewStream.
  if (BestConn(info.ID, true)) co_return base::Error();
  std::shared_ptr<PendingDial> pending;
  bool leader = false;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrHostClosed;
    auto it = dialing_.find(info.ID);
    if (it != dialing_.end()) {
      pending = it->second;
    } else {
      auto b = backoff_.find(info.ID);
      if (b != backoff_.end() && b->second.until > steady_clock::now()) co_return ErrDialBackoff;
      pending = std::make_shared<PendingDial>();
      auto [dctx, finish] = base::WithCancel(base::Context::Background());
      pending->done = dctx;
      pending->finish = finish;
      dialing_[info.ID] = pending;
      leader = true;
    }
  }
  if (!leader) {
    // Wait for the dial in flight, or for our own context.
    base::Context done = pending->done;
    auto [wctx, wcancel] = base::WithCancel(ctx);
    base::Subscription sub = done.OnDone(wcancel);
    co_await wctx.AsyncWait();
    if (!done.Done()) co_return ctx.Err();
    std::lock_guard l(mu_);
    co_return pending->err;
  }
  base::Error err = co_await DialPeer(ctx, info.ID, PeerAddrs(info.ID));
  if (err) Log().Debugf("dial {} failed: {}", info.ID.ToString(), err.Message());
  {
    std::lock_guard l(mu_);
    pending->err = err;
    dialing_.erase(info.ID);
    if (err && !ctx.Done()) {
      auto& b = backoff_[info.ID];
      int factor = std::min(1 << std::min(b.failures, 4), kMaxBackoffFactor);
      b.until = steady_clock::now() + opts_.dialBackoff * factor;
      ++b.failures;
    }
  }
  pending->finish();
  co_return err;
}

asio::awaitable<base::Error> Host::ProbeDial(base::Context ctx, PeerId p, Multiaddr addr) {
  auto* t = TransportFor(addr, false);
  if (!t) co_return transport::NoTransportFor(addr);
  auto [dctx, cancel] = base::WithTimeout(ctx, opts_.dialTimeout);
  auto mc = co_await t->Dial(dctx, addr, &p);
  cancel();
  if (!mc) co_return mc.error();
  base::Error err;
  if ((*mc)->RemotePeer() != p) err = base::Errorf("dial {}: peer id mismatch", addr.ToString());
  (void)co_await (*mc)->Close();
  co_return err;
}

asio::awaitable<base::Error> Host::DialDirect(base::Context ctx, PeerId p,
                                              std::vector<Multiaddr> addrs,
                                              std::optional<bool> simultaneousClient) {
  if (p == id_) co_return ErrDialToSelf;
  std::vector<Multiaddr> dialable;
  base::Error lastErr;
  for (const auto& a : addrs) {
    Multiaddr clean = a;
    if (auto id = a.GetPeerId()) {
      if (*id != p) continue;
      clean = a.DecapsulateCode(core::kP2p);
    }
    if (core::IsRelayAddr(clean)) continue;
    if (!TransportFor(clean, false)) {
      lastErr = transport::NoTransportFor(clean);
      continue;
    }
    if (std::find(dialable.begin(), dialable.end(), clean) == dialable.end())
      dialable.push_back(clean);
  }
  if (dialable.empty()) co_return lastErr ? lastErr : ErrNoAddresses;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrHostClosed;
  }
  // Every dial starts now (a simultaneous open needs all of them out at
  // once); the dials outlive this call only until they see the cancel.
  struct Race {
    std::mutex mu;
    size_t pending = 0;
    bool won = false;
    std::vector<base::Error> errs;
    std::shared_ptr<core::AsyncSignal> done;
  };
  auto race = std::make_shared<Race>();
  race->pending = dialable.size();
  race->done = std::make_shared<core::AsyncSignal>(ex_);
  auto [rctx, rcancel] = base::WithCancel(ctx);
  for (const auto& a : dialable) {
    Spawn([](Host* self, std::shared_ptr<Race> race, base::Context rctx, PeerId p, Multiaddr a,
             std::optional<bool> sc) -> asio::awaitable<void> {
      // A plain direct dial often precedes a hole punch to the same
      // address: it leaves from a fresh port (see DialFromFreshPort).
      auto c = co_await self->DialAddr(rctx, p, a, sc, !sc.has_value());
      std::lock_guard l(race->mu);
      --race->pending;
      if (c)
        race->won = true;
      else
        race->errs.push_back(base::Wrapf(c.error(), "dial {}", a.ToString()));
      race->done->Notify();
    }(this, race, rctx, p, a, simultaneousClient));
  }
  for (;;) {
    co_await race->done->Wait();
    std::lock_guard l(race->mu);
    if (race->won) break;
    if (race->pending == 0) {
      rcancel();
      co_return base::WithCause(fmt::format("failed to dial {} directly: {}", p.ToString(),
                                            base::Join(race->errs).Message()),
                                race->errs.back());
    }
  }
  rcancel();
  co_return base::Error();
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> Host::NewStream(
    base::Context ctx, PeerId p, std::vector<std::string> protocols, bool allowLimited) {
  auto c = BestConn(p, allowLimited);
  if (!c) {
    if (!allowLimited && BestConn(p, true)) co_return ErrLimitedConn;
    AddrInfo known{p, {}};
    if (auto err = co_await Connect(ctx, known)) co_return err;
    c = BestConn(p, allowLimited);
    if (!c) co_return ErrNoConnection;
  }
  auto ys = co_await c->mc_->OpenStream(ctx);
  if (!ys) co_return ys.error();
  base::Result<std::string> proto = base::New("unset");
  {
    core::ResetOnDone guard(ctx, **ys);
    proto = co_await multistream::SelectOneOf(**ys, protocols);
  }
  if (!proto) {
    (*ys)->Reset();
    if (ctx.Done()) co_return base::Wrap(ctx.Err(), "failed to negotiate protocol");
    co_return base::Wrap(proto.error(), "failed to negotiate protocol");
  }
  co_return std::make_unique<Stream>(std::move(*ys), c, *proto);
}

asio::awaitable<void> Host::ClosePeer(PeerId p) {
  for (auto& c : ConnsToPeer(p)) (void)co_await c->Close();
}

asio::awaitable<base::Result<std::chrono::nanoseconds>> Host::Ping(base::Context ctx, PeerId p) {
  auto s = co_await NewStream(ctx, p, One(ping::kProtocolId), true);
  if (!s) co_return s.error();
  base::Result<std::chrono::nanoseconds> rtt = base::New("unset");
  {
    core::ResetOnDone guard(ctx, **s);
    rtt = co_await ping::Ping(**s);
  }
  (void)co_await (*s)->Close();
  co_return rtt;
}

asio::awaitable<void> Host::Close() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return;
    closed_ = true;
  }
  // The listeners are only added in New and dropped by the destructor.
  for (auto& ls : listeners_) co_await ls->Close();
  trimWake_->Notify();
  for (auto& c : Conns()) (void)co_await c->Close();
  // Every task ends once its connection, stream or listener is closed.
  asio::steady_timer t(ex_);
  while (tasks_.load() > 0) {
    for (auto& c : Conns()) (void)co_await c->Close();
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace libp2p::host
