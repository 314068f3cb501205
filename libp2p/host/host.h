// The libp2p host: our identity, listeners and dials through a list of
// transports chosen by multiaddress (TCP by default, upgraded through
// multistream-select → security → multistream-select → yamux), stream
// handlers by protocol id, identify (+ push) and ping, and a small peer book.
//
//   auto h = Host::New(runtime.Executor(), opts);         // listens at once
//   h->SetStreamHandler("/x/1.0.0", handler);
//   co_await h->Connect(ctx, info);                       // collapses concurrent dials
//   auto s = co_await h->NewStream(ctx, peer, {"/x/1.0.0"});
//   co_await h->Close();                                  // joins every task
//
// Close() must have completed before the Host is destroyed: its tasks refer
// to it until then. Only a host that never had a connection may be
// destroyed without it (its listeners and timers let go of it).
//
// Threading: every method may be called from any thread; one mutex guards the
// tables and is never held across I/O or a wait. Callbacks (notifiees, event
// handlers) run without it, on an I/O thread, and must not block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "libp2p/connmgr/connmgr.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/dns.h"
#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/muxed.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/eventbus/eventbus.h"
#include "libp2p/eventbus/events.h"
#include "libp2p/host/stale_conn.h"
#include "libp2p/muxer/yamux/session.h"
#include "libp2p/peerstore/peerstore.h"
#include "libp2p/protocol/identify/identify.h"
#include "libp2p/protocol/identify/obsaddr.h"
#include "libp2p/transport/tcp/tcp.h"
#include "libp2p/transport/transport.h"
#include "libp2p/upgrader/upgrader.h"

namespace libp2p::host {

namespace asio = boost::asio;
using core::AddrInfo;
using core::Multiaddr;
using core::PeerId;

inline constexpr std::string_view kDefaultAgentVersion = "vadarediz-libp2p/0.1.0";

enum class Direction { kInbound, kOutbound };
enum class Connectedness { kNotConnected, kConnected, kLimited };
std::string_view ToString(Connectedness c);

extern const base::Error ErrNoConnection;  // "no connection to peer"
extern const base::Error ErrDialBackoff;   // "dial backoff"
extern const base::Error ErrDialToSelf;    // "dial to self attempted"
extern const base::Error ErrNoAddresses;   // "no addresses"
extern const base::Error ErrLimitedConn;   // "limited connection"
extern const base::Error ErrHostClosed;    // "host is closed"

// One upgraded connection to a peer.
class Conn {
 public:
  explicit Conn(std::unique_ptr<core::MuxedConn> mc, Direction dir)
      : mc_(std::move(mc)), dir_(dir) {}

  uint64_t Id() const { return id_; }
  std::chrono::steady_clock::time_point Opened() const { return opened_; }
  const PeerId& RemotePeer() const { return mc_->RemotePeer(); }
  const core::PublicKey& RemotePublicKey() const { return mc_->RemotePublicKey(); }
  const Multiaddr& LocalMultiaddr() const { return mc_->LocalMultiaddr(); }
  const Multiaddr& RemoteMultiaddr() const { return mc_->RemoteMultiaddr(); }
  Direction Dir() const { return dir_; }
  // The negotiated security and muxer protocols.
  std::string_view Security() const { return mc_->Security(); }
  std::string_view Muxer() const { return mc_->Muxer(); }
  // Relayed with limits.
  bool Limited() const { return mc_->Limited(); }
  bool IsClosed() const { return mc_->IsClosed(); }
  std::chrono::nanoseconds Rtt() const { return mc_->Rtt(); }
  // Closes the connection; the host notices and reports the disconnect.
  asio::awaitable<base::Error> Close() { return mc_->Close(); }

 private:
  friend class Host;
  std::unique_ptr<core::MuxedConn> mc_;
  uint64_t id_ = 0;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  Direction dir_;
  // A probe for life runs on it; it has missed a ping (AddConn).
  std::atomic<bool> probing_{false}, suspect_{false};
  // The newest connection of its peer when it was last chosen for a probe
  // (under the host's mu_): each reconnect has it probed once.
  uint64_t probedFor_ = 0;
};

// A stream with its negotiated protocol and connection.
class Stream final : public core::ByteStream {
 public:
  Stream(std::unique_ptr<core::MuxedStream> s, std::shared_ptr<Conn> conn, std::string protocol)
      : s_(std::move(s)), conn_(std::move(conn)), protocol_(std::move(protocol)) {}

  uint64_t Id() const { return s_->Id(); }
  const std::string& Protocol() const { return protocol_; }
  Conn& GetConn() const { return *conn_; }
  const PeerId& RemotePeer() const { return conn_->RemotePeer(); }
  const Multiaddr& RemoteMultiaddr() const { return conn_->RemoteMultiaddr(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    return s_->Write(data);
  }
  asio::awaitable<base::Error> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<base::Error> Close() override { return s_->Close(); }
  void CloseRead() { s_->CloseRead(); }
  void Reset() override { s_->Reset(); }
  // The inline chain (core::MuxedStream), both ways.
  base::Result<size_t> WriteInline(core::ByteSource& src) { return s_->WriteInline(src); }
  asio::awaitable<base::Error> WaitWritable() { return s_->WaitWritable(); }
  asio::awaitable<base::Error> ReadInline(std::shared_ptr<core::ByteSink> sink) {
    return s_->ReadInline(std::move(sink));
  }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }

 private:
  std::unique_ptr<core::MuxedStream> s_;
  std::shared_ptr<Conn> conn_;
  std::string protocol_;
};

using StreamHandler = std::function<asio::awaitable<void>(std::unique_ptr<Stream>)>;
using AddrsFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

// Network notifications.
class Notifiee {
 public:
  virtual ~Notifiee() = default;
  virtual void Listen(const Multiaddr&) {}
  virtual void ListenClose(const Multiaddr&) {}
  virtual void Connected(const std::shared_ptr<Conn>&) {}
  virtual void Disconnected(const std::shared_ptr<Conn>&) {}
};

// Events on the host's bus.
struct EvtLocalAddressesUpdated {
  std::vector<Multiaddr> current, removed;
};
struct EvtPeerConnectednessChanged {
  PeerId peer;
  Connectedness connectedness;
};
struct EvtPeerIdentificationCompleted {
  PeerId peer;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
  std::string agentVersion;
};
struct EvtPeerIdentificationFailed {
  PeerId peer;
  base::Error reason;
};
using Event = std::variant<EvtLocalAddressesUpdated, EvtPeerConnectednessChanged,
                           EvtPeerIdentificationCompleted, EvtPeerIdentificationFailed>;
using EventHandler = std::function<void(const Event&)>;

class Host;

// What a transport is built from: the host's executor, identity and
// upgrader (the security protocols and muxer of its options), and the host
// itself for transports that run over its streams (the relay transport). A
// transport is built inside the host's constructor: it may register stream
// handlers there, but must not dial or open streams before New returns.
struct TransportEnv {
  asio::any_io_executor ex;
  const core::PrivateKey& identity;
  std::shared_ptr<upgrader::Upgrader> upgrader;
  std::chrono::nanoseconds dialTimeout;
  bool reusePort;
  Host* host = nullptr;
};
using TransportConstructor =
    std::function<std::unique_ptr<transport::Transport>(const TransportEnv&)>;

// The security protocols a host offers unless told otherwise: Noise, then
// TLS 1.3.
std::vector<std::shared_ptr<upgrader::SecurityProtocol>> DefaultSecurity(
    const core::PrivateKey& identity);
// The transports a host has unless told otherwise: TCP, QUIC v1, WebSocket.
std::vector<TransportConstructor> DefaultTransports();
TransportConstructor TcpTransport();
TransportConstructor QuicTransport();
TransportConstructor WebSocketTransport();

// Orders the addresses of one peer for dialing, stably: direct before
// relayed; among those, loopback before private before public; within a
// class, QUIC before TCP before WebSocket before anything else. QUIC first
// because its handshake takes one round trip less and it is the transport
// hole punching works with.
void RankDialAddrs(std::vector<Multiaddr>& addrs);
// Keeps the first maxDirect direct and the first maxRelayed relayed
// addresses of a ranked list: what one dial of a peer tries. A peer (or a
// record about it) that lists many addresses gets no more dials for them,
// and the relayed ones a peer behind a NAT is reached by are never crowded
// out by direct ones that lead nowhere.
void CapDialAddrs(std::vector<Multiaddr>& ranked, size_t maxDirect, size_t maxRelayed);

struct Options {
  static constexpr std::chrono::seconds kDefaultDialTimeout{15};
  static constexpr std::chrono::seconds kDefaultNegotiationTimeout{10};
  static constexpr std::chrono::seconds kDefaultBackoff{5};
  static constexpr std::chrono::minutes kTempAddrTTL{2};
  // What one dial of a peer tries at most (CapDialAddrs): as many as a node
  // listening on TCP and QUIC, IPv4 and IPv6, on a few interfaces has, and a
  // few relays.
  static constexpr size_t kDefaultMaxDirectDialAddrs = 8;
  static constexpr size_t kDefaultMaxRelayDialAddrs = 4;
  static constexpr int kDefaultMaxInboundUpgrades = upgrader::Config::kDefaultMaxInboundUpgrades;
  static constexpr int kDefaultMaxInboundUpgradesPerIP =
      upgrader::Config::kDefaultMaxInboundUpgradesPerIP;

  core::PrivateKey identity = core::GenerateEd25519Key().value();
  std::vector<Multiaddr> listenAddrs;
  std::string agentVersion{kDefaultAgentVersion};
  AddrsFactory addrsFactory;  // identity when empty
  // Which of our addresses may be told to peers at all (advertised, offered
  // for a hole punch): every one when empty. Applied in AllAddrs(), before
  // the factory.
  std::function<bool(const Multiaddr&)> addrFilter;
  // Per dial (TCP connect plus upgrade).
  std::chrono::nanoseconds dialTimeout = kDefaultDialTimeout;
  size_t maxDirectDialAddrs = kDefaultMaxDirectDialAddrs;
  size_t maxRelayDialAddrs = kDefaultMaxRelayDialAddrs;
  // Protocol selection on a new stream, and identify.
  std::chrono::nanoseconds negotiationTimeout = kDefaultNegotiationTimeout;
  // A failed dial to a peer makes further dials fail at once for this long
  // (doubling per failure, at most 16×).
  std::chrono::nanoseconds dialBackoff = kDefaultBackoff;
  muxer::yamux::Config yamux;
  // Transports in order of preference (DefaultTransports() when empty); an
  // address goes to the first that can dial or listen on it.
  std::vector<TransportConstructor> transports;
  // Security protocols for transports the upgrader secures, in order of
  // preference (DefaultSecurity() when empty).
  std::vector<std::shared_ptr<upgrader::SecurityProtocol>> security;
  connmgr::Config connManager;  // low 160, high 192, trimmed every minute
  // Inbound connections in the handshake (security and muxer negotiation)
  // at once; at the cap a newcomer takes the slot of the oldest stalled one.
  int maxInboundUpgrades = kDefaultMaxInboundUpgrades;
  // Of those, from one IPv4 address or IPv6 /64; further ones are closed at once.
  int maxInboundUpgradesPerIP = kDefaultMaxInboundUpgradesPerIP;
  bool reusePort = true;
  std::shared_ptr<core::DnsLookup> dns;  // c-ares when empty
  // What peers report as our address (identify) joins our addresses once
  // enough of them agree.
  protocol::identify::ObservedAddrConfig observedAddrs;
  base::Clock* clock = &base::RealClock();  // expiry of observed addresses
  // How an older connection to a peer that connected again is probed
  // before it is closed as dead.
  StaleProbeConfig staleProbe;
  // Connections to one peer at most; a newer one past it closes the
  // oldest. Timer of the probes' interval: clock.
  static constexpr size_t kDefaultMaxConnsPerPeer = 8;
  size_t maxConnsPerPeer = kDefaultMaxConnsPerPeer;
};

class Host {
 public:
  // Listens on every listen address; any failure fails New.
  static base::Result<std::unique_ptr<Host>> New(asio::any_io_executor ex, Options opts);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& ID() const { return id_; }
  const core::PrivateKey& Identity() const { return opts_.identity; }
  asio::any_io_executor GetExecutor() const { return ex_; }

  // Bound listen addresses (real ports; unspecified addresses as bound).
  std::vector<Multiaddr> ListenAddresses() const;
  // Listen addresses with unspecified ones expanded to interface addresses,
  // then the activated observed addresses that match them, all through the
  // address filter. The relay
  // transport's "/p2p-circuit" is left out: it is no address a peer can
  // dial (the relay finder advertises the circuit addresses).
  std::vector<Multiaddr> AllAddrs() const;
  // Every activated observed address.
  std::vector<Multiaddr> ObservedAddrs() const;
  // What we advertise: AllAddrs() through the address factory.
  std::vector<Multiaddr> Addrs() const;
  void SetAddrsFactory(AddrsFactory f);
  // The factory installed now (empty: identity), for wrappers that chain it.
  AddrsFactory GetAddrsFactory() const;
  // Re-evaluates Addrs(); when they changed, emits EvtLocalAddressesUpdated
  // and pushes identify to connected peers.
  void SignalAddressChange();

  void SetStreamHandler(const std::string& protocol, StreamHandler h);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  void Notify(Notifiee* n);
  void StopNotify(Notifiee* n);
  // Returns a token for Unsubscribe.
  uint64_t Subscribe(std::string name, EventHandler h);
  void Unsubscribe(uint64_t token);

  Connectedness ConnectednessTo(const PeerId& p) const;
  std::vector<std::shared_ptr<Conn>> ConnsToPeer(const PeerId& p) const;
  std::vector<std::shared_ptr<Conn>> Conns() const;
  std::vector<PeerId> Peers() const;

  // Connects when not yet connected (any connection counts, a limited one
  // too). Concurrent calls for one peer share one dial; a peer whose last
  // dial failed is in back-off for a while. Relayed addresses are tried
  // after the direct ones.
  asio::awaitable<base::Error> Connect(base::Context ctx, AddrInfo info);
  // Dials p directly at each of addrs at once, even while a relayed
  // connection exists (relayed addresses are skipped): the first success
  // wins and the other dials are cancelled. With simultaneousClient set the
  // dials are our end of a hole punch's simultaneous open, and we take the
  // client's role in the handshakes when it is true; without it they leave
  // from fresh ports, never a listening one.
  asio::awaitable<base::Error> DialDirect(base::Context ctx, PeerId p, std::vector<Multiaddr> addrs,
                                          std::optional<bool> simultaneousClient = std::nullopt);
  // Dials p at addr and hangs up again, keeping nothing: whether p can be
  // reached there (a dial back for another's reachability check).
  asio::awaitable<base::Error> ProbeDial(base::Context ctx, PeerId p, Multiaddr addr);
  // Opens a stream on an existing connection (dialing the peer's known
  // addresses when there is none) and selects the first protocol of the
  // list the remote takes. Limited connections are refused unless allowed;
  // a direct connection is preferred over a relayed one.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> NewStream(
      base::Context ctx, PeerId p, std::vector<std::string> protocols, bool allowLimited = false);
  // Closes every connection to p.
  asio::awaitable<void> ClosePeer(PeerId p);
  // One ping round trip on a new stream.
  asio::awaitable<base::Result<std::chrono::nanoseconds>> Ping(base::Context ctx, PeerId p);

  // The peerstore, event bus and connection manager the host feeds. Every
  // event passed to Subscribe() handlers also goes out on the bus (as the
  // eventbus:: event of the same name).
  peerstore::Peerstore& Peerstore() { return ps_; }
  eventbus::Bus& EventBus() { return bus_; }
  connmgr::ConnManager& ConnManager() { return cm_; }

  // ---- peer book (shorthands over the peerstore)
  void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, std::chrono::nanoseconds ttl);
  std::vector<Multiaddr> PeerAddrs(const PeerId& p) const;
  std::vector<std::string> PeerProtocols(const PeerId& p) const;
  // The subset of protocols that p is known to support.
  std::vector<std::string> SupportsProtocols(const PeerId& p,
                                             const std::vector<std::string>& protocols) const;
  std::string AgentVersion(const PeerId& p) const;
  std::optional<core::PublicKey> PeerPublicKey(const PeerId& p) const;

  // ---- connection protection
  void Protect(const PeerId& p, const std::string& tag);
  bool Unprotect(const PeerId& p, const std::string& tag);  // true while other tags remain
  bool IsProtected(const PeerId& p, const std::string& tag) const;

  // Stops listening, closes every connection and waits for every task.
  asio::awaitable<void> Close();

 private:
  struct PendingDial {
    base::Context done = base::Context::Background();
    base::CancelFunc finish;
    base::Error err;
  };
  struct Backoff {
    std::chrono::steady_clock::time_point until;
    int failures = 0;
  };

  // How the accept and trim loops reach the host. They wait on listeners
  // and timers that may wake them after the host is gone (destroyed
  // without Close); ~Host clears host, and a loop holds mu while it uses
  // the host. Lock order: mu before the host's mu_.
  struct LoopAnchor {
    std::mutex mu;
    Host* host = nullptr;
  };

  Host(asio::any_io_executor ex, Options opts);
  void Spawn(asio::awaitable<void> task);
  // Spawn for a task that reaches the host only through the anchor.
  void SpawnAnchored(asio::awaitable<void> task);
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<LoopAnchor> anchor,
                                          transport::Listener* l);
  transport::Transport* TransportFor(const Multiaddr& a, bool listen) const;
  static asio::awaitable<void> TrimLoop(std::shared_ptr<LoopAnchor> anchor,
                                        std::shared_ptr<core::AsyncSignal> wake,
                                        std::chrono::nanoseconds every);
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialAddr(
      base::Context ctx, PeerId p, Multiaddr addr,
      std::optional<bool> simultaneousClient = std::nullopt, bool freshPort = false,
      bool mayPunch = false);
  asio::awaitable<base::Error> DialPeer(base::Context ctx, PeerId p, std::vector<Multiaddr> addrs);
  std::shared_ptr<Conn> AddConn(std::unique_ptr<core::MuxedConn> mc, Direction dir);
  // Under mu_: the older connections of peer to probe now (see
  // staleProbes_); arms the retry when some must wait for the budget.
  std::vector<std::shared_ptr<Conn>> PickStaleProbesLocked(const PeerId& peer);
  void StartStaleProbes(std::vector<std::shared_ptr<Conn>> older);
  static asio::awaitable<void> RetryStaleProbes(std::shared_ptr<LoopAnchor> anchor, PeerId peer);
  asio::awaitable<void> ConnLoop(std::shared_ptr<Conn> c);
  asio::awaitable<void> HandleInbound(std::shared_ptr<Conn> c,
                                      std::unique_ptr<core::MuxedStream> s);
  // A stream on c itself, with the first protocol of the list the remote
  // takes.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> OpenStreamOn(
      base::Context ctx, std::shared_ptr<Conn> c, std::vector<std::string> protocols);
  asio::awaitable<void> RunIdentify(std::shared_ptr<Conn> c);
  asio::awaitable<void> PushIdentify(std::shared_ptr<Conn> c);
  // A push, or the answer to a request sent when pushesApplied_ stood at
  // askedAt.
  void ApplyIdentify(const std::shared_ptr<Conn>& c, const protocol::identify::Message& info,
                     bool push, uint64_t askedAt = 0);
  std::vector<uint8_t> IdentifyMessageFor(const Conn& c) const;
  std::shared_ptr<Conn> BestConn(const PeerId& p, bool allowLimited) const;
  void Emit(const Event& e);
  void TrimConnections();
  std::vector<Notifiee*> NotifieesCopy() const;
  asio::awaitable<base::Result<std::vector<Multiaddr>>> Resolve(base::Context ctx, Multiaddr a);

  asio::any_io_executor ex_;
  Options opts_;
  PeerId id_;
  std::shared_ptr<upgrader::Upgrader> upgrader_;
  std::vector<std::unique_ptr<transport::Transport>> transports_;
  std::shared_ptr<core::DnsLookup> dns_;
  peerstore::Peerstore ps_;
  eventbus::Bus bus_;
  connmgr::ConnManager cm_;
  // Internally locked; ApplyIdentify feeds it.
  mutable protocol::identify::ObservedAddrManager obs_;

  // Lock order: mu_ is a leaf; nothing else is locked while holding it.
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<transport::Listener>> listeners_;
  std::map<PeerId, std::vector<std::shared_ptr<Conn>>> conns_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<PeerId, std::shared_ptr<PendingDial>> dialing_;
  std::map<PeerId, Backoff> backoff_;
  std::vector<Notifiee*> notifiees_;
  std::map<uint64_t, std::pair<std::string, EventHandler>> subscribers_;
  std::vector<Multiaddr> lastAddrs_;
  // Identify pushes applied in all, and the count after each peer's latest
  // one: answers and pushes travel on separate streams, so an answer asked
  // for before a push may be read after it.
  uint64_t pushesApplied_ = 0;
  std::map<PeerId, uint64_t> lastPush_;
  // Per connected peer: its stale-connection probe budget (StaleProbeConfig)
  // and the timer that probes what a reconnect left for want of it. A timer
  // is never destroyed under mu_ (its function takes the anchor's mu).
  struct StaleProbeBudget {
    double tokens = 0;
    base::TimePoint at{};
    std::unique_ptr<base::FuncTimer> retry;
    bool retryArmed = false;
  };
  std::map<PeerId, StaleProbeBudget> staleProbes_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
  // Wakes the trim loop (its timer, or Close).
  std::shared_ptr<core::AsyncSignal> trimWake_;
  std::shared_ptr<LoopAnchor> anchor_ = std::make_shared<LoopAnchor>();

  std::atomic<int> tasks_{0};
};

}  // namespace libp2p::host
