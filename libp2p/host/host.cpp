// The host's life: construction and its default transports, the built-in
// stream handlers, notifiees and events, and Close. Dialing lives in
// dial.cpp, connections in conns.cpp, streams in streams.cpp, our addresses,
// the peer book and identify in addrs.cpp.
#include "libp2p/host/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/core/msgio.h"
#include "libp2p/host/host_internal.h"
#include "libp2p/protocol/ping/ping.h"
#include "libp2p/security/noise/noise.h"
#include "libp2p/transport/quic/quic.h"
#include "libp2p/transport/websocket/websocket.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::host {

namespace identify = protocol::identify;
namespace ping = protocol::ping;

const base::Error ErrNoConnection = base::New("no connection to peer");
const base::Error ErrDialBackoff = base::New("dial backoff");
const base::Error ErrDialToSelf = base::New("dial to self attempted");
const base::Error ErrNoAddresses = base::New("no addresses");
const base::Error ErrLimitedConn = base::New("limited connection");
const base::Error ErrHostClosed = base::New("host is closed");

namespace detail {

const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("basichost");
  return log;
}

// Builds the one-element protocol list that NewStream and OpenStreamOn take, for callers that ask
// for a single protocol.
std::vector<std::string> One(std::string_view p) {
  return std::vector<std::string>(1, std::string(p));
}

}  // namespace detail

using detail::Log;

// The switch names every enumerator; the "?" after it is reached only for a value outside the
// enum, such as one cast from an int.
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

// Noise always comes first and is always present. TLS is added only when it can be built from the
// identity; otherwise a warning is logged and the host offers Noise alone.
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

// The order matters: TransportFor hands an address to the first transport that accepts it, so TCP
// wins over QUIC and WebSocket for any address that more than one of them can take.
std::vector<TransportConstructor> DefaultTransports() {
  return {TcpTransport(), QuicTransport(), WebSocketTransport()};
}

// Members are initialized in the order the header declares them, so opts_ is already filled before
// id_, upgrader_ and dns_ read it. That is why these initializers use opts_ and never the
// moved-from parameter.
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
  // anchor_ already exists from its in-class initializer. Pointing it at this host is what lets
  // the accept, trim and probe-retry loops reach the host until the destructor clears it.
  anchor_->host = this;
  (void)ps_.AddPubKey(id_, opts_.identity.GetPublic());
  auto ctors = opts_.transports.empty() ? DefaultTransports() : opts_.transports;
  TransportEnv env{ex_, opts_.identity, upgrader_, opts_.dialTimeout, opts_.reusePort, this};
  // A constructor that returns null is skipped, so a transport can decline to exist without
  // failing the host.
  for (auto& make : ctors)
    if (auto t = make(env)) transports_.push_back(std::move(t));
}

// Scans transports_ in order and returns the first one whose CanListen (when listen is set) or
// CanDial accepts a. Returns nullptr when none does.
transport::Transport* Host::TransportFor(const Multiaddr& a, bool listen) const {
  for (const auto& t : transports_)
    if (listen ? t->CanListen(a) : t->CanDial(a)) return t.get();
  return nullptr;
}

// Listeners are bound before any task is spawned. An early error return therefore destroys a host
// that no task refers to, which is the destroy-without-Close case the header allows.
base::Result<std::unique_ptr<Host>> Host::New(asio::any_io_executor ex, Options opts) {
  std::unique_ptr<Host> h(new Host(ex, std::move(opts)));
  for (const auto& a : h->opts_.listenAddrs) {
    auto* t = h->TransportFor(a, true);
    if (!t) return base::Wrapf(transport::ErrNoTransport, "failed to listen on {}", a.ToString());
    auto l = t->Listen(a);
    if (!l) return base::Wrap(l.error(), "failed to listen");
    h->listeners_.push_back(std::move(*l));
  }
  // The built-in handlers capture a raw host pointer. They depend on Close having joined every
  // task before the host is destroyed.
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
                        // A push that fails to decode is dropped and the stream is simply closed.
                        // A decoded one is applied to the peer's best connection, limited ones
                        // allowed, with push set.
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
  // This seeds the baseline that SignalAddressChange compares Addrs() against. Without it, the
  // first call would always see a change.
  h->lastAddrs_ = h->Addrs();
  // Notifiees hear of each listen address before its accept loop starts. They are called from a
  // copy, without mu_ held.
  for (auto& l : h->listeners_) {
    for (auto* n : h->NotifieesCopy()) n->Listen(l->Addr());
    h->SpawnAnchored(AcceptLoop(h->anchor_, l.get()));
  }
  // A zero or negative trim interval means no trim loop runs at all.
  if (h->opts_.connManager.trim_interval.count() > 0)
    h->SpawnAnchored(TrimLoop(h->anchor_, h->trimWake_, h->opts_.connManager.trim_interval));
  return h;
}

// The anchor is cleared under its own mutex, so a loop that wakes later finds no host. That mutex
// is released before mu_ is taken, keeping the documented lock order. Notify wakes the trim loop
// so it can end.
Host::~Host() {
  // Close() should have run. Without it, the accept and trim loops let go
  // of the host here; the listeners, destroyed next, end their accepts.
  {
    std::lock_guard a(anchor_->mu);
    anchor_->host = nullptr;
  }
  trimWake_->Notify();
  std::lock_guard l(mu_);
  closed_ = true;
}

// The count is raised before co_spawn so Close cannot see zero while the task is pending. The
// completion handler captures this, so the host must outlive every spawned task; the exception is
// discarded.
void Host::Spawn(asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) { tasks_.fetch_sub(1); });
}

// The completion handler holds only the shared anchor. It decrements tasks_ only while a host is
// still attached, so a loop that ends after destruction touches no freed memory.
void Host::SpawnAnchored(asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  asio::co_spawn(ex_, std::move(task), [anchor = anchor_](std::exception_ptr) {
    std::lock_guard a(anchor->mu);
    if (anchor->host) anchor->host->tasks_.fetch_sub(1);
  });
}

void Host::Notify(Notifiee* n) {
  std::lock_guard l(mu_);
  notifiees_.push_back(n);
}

void Host::StopNotify(Notifiee* n) {
  std::lock_guard l(mu_);
  std::erase(notifiees_, n);
}

// Returns a copy so callbacks run without mu_. A notifiee can then call StopNotify from inside a
// callback without upsetting the loop over the list.
std::vector<Notifiee*> Host::NotifieesCopy() const {
  std::lock_guard l(mu_);
  return notifiees_;
}

// Tokens come from nextId_, start at 1 and only grow, so an old token never matches a newer
// subscriber. The name is stored but plays no part in dispatch.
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

// Handlers are copied under mu_ and called after it is released, so a handler may Subscribe or
// Unsubscribe without deadlocking. One removed meanwhile still gets this event. Every event is
// then mirrored onto bus_.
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
          // The enum is converted by its integer value, which relies on both Connectedness enums
          // listing their states in the same order.
          bus_.Emit(eventbus::EvtPeerConnectednessChanged{
              ev.peer, eventbus::Connectedness(int(ev.connectedness))});
        } else if constexpr (std::is_same_v<T, EvtPeerIdentificationCompleted>) {
          bus_.Emit(eventbus::EvtPeerIdentificationCompleted{ev.peer, ev.protocols, ev.listenAddrs,
                                                             ev.observedAddr, ev.agentVersion});
        } else {
          // The final branch catches the only remaining alternative of Event,
          // EvtPeerIdentificationFailed.
          bus_.Emit(eventbus::EvtPeerIdentificationFailed{ev.peer, ev.reason});
        }
      },
      e);
}

asio::awaitable<void> Host::Close() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(mu_);
    // Setting closed_ under the lock makes a second or concurrent Close return at once.
    if (closed_) co_return;
    closed_ = true;
  }
  // No probe retry comes after this (their timers stop outside the lock).
  std::map<PeerId, StaleProbeBudget> budgets;
  {
    std::lock_guard l(mu_);
    budgets.swap(staleProbes_);
  }
  // The budgets and their retry timers are destroyed here, outside mu_, because a timer's function
  // takes the anchor's mutex.
  budgets.clear();
  // The listeners are only added in New and dropped by the destructor.
  for (auto& ls : listeners_) co_await ls->Close();
  trimWake_->Notify();
  for (auto& c : Conns()) (void)co_await c->Close();
  // Every task ends once its connection, stream or listener is closed.
  asio::steady_timer t(ex_);
  // This polls every 2 ms until every counted task has ended. Conns() is read again on each pass,
  // so a connection added after the first sweep is closed as well.
  while (tasks_.load() > 0) {
    for (auto& c : Conns()) (void)co_await c->Close();
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}
}  // namespace libp2p::host
