/*
 * Builds and runs the overlay daemon. NewWithDeps fills config defaults and sets up logging. It
 * then builds the libp2p host with its relay finder, port mapping, DHT, AutoNAT and mDNS pieces,
 * creates the TUN device and installs routes; every failure from host creation onward calls
 * teardown. Start launches the packet routines and a background loop that advertises the node to
 * the provider service on a timer and whenever the host's addresses change. Host connection
 * notifications keep per-peer direct and relay counts, which PeerState reads. Close runs teardown
 * once, closing services before the host they run on, then waiting for workers and stopping the
 * runtime.
 */
#include "nexmesh2/daemon/daemon.h"

#include <fmt/ranges.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <future>

#include "libp2p/core/base58.h"
#include "libp2p/host/autorelay/host_view.h"
#include "libp2p/kad/dht.h"
#include "libp2p/nat/host_nat.h"
#include "libp2p/protocol/circuitv2/transport.h"
#include "libp2p/transport/quic/quic.h"
#include "libp2p/transport/tcp/tcp.h"
#include "libp2p/transport/websocket/websocket.h"
#include "nexmesh2/daemon/daemon_impl.h"
#include "nexmesh2/daemon/pprof.h"
#include "nexmesh2/mlog/subsystem.h"
#include "nexmesh2/pkgs/util/util.h"

namespace nexmesh2::daemon {

namespace host = libp2p::host;

namespace {

// Names the four signals Run waits for; any other number prints as "signal N".
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    case SIGABRT:
      return "aborted";
  }
  return "signal " + std::to_string(sig);
}

// True when a begins with an IP address inside p.
bool InPrefix(const Multiaddr& a, const protocol::Prefix& p) {
  auto first = a.First();
  if (!first) return false;
  if (first->Code() == libp2p::core::kIp4 && first->value.size() == 4)
    return p.Contains(protocol::Addr::From4(first->value.data()));
  if (first->Code() == libp2p::core::kIp6 && first->value.size() == 16)
    return p.Contains(protocol::Addr::From16(first->value.data()));
  return false;
}

// The text must parse as a multiaddr and then convert to a peer's address info; either failure
// comes back as the result.
base::Result<AddrInfo> ParseAddrInfo(const std::string& text) {
  auto ma = Multiaddr::FromString(text);
  if (!ma.ok()) return ma.error();
  return libp2p::core::AddrInfoFromP2pAddr(*ma);
}

}  // namespace

// Keeps the first two and last six characters of a longer id, so "QmABCDEFGHIJKL" becomes
// "<peer.ID Qm*GHIJKL>". Ids of ten characters or fewer are shown whole.
std::string ShortPeerName(const std::string& id) {
  if (id.size() <= 10) return "<peer.ID " + id + ">";
  return "<peer.ID " + id.substr(0, 2) + "*" + id.substr(id.size() - 6) + ">";
}

base::Result<std::unique_ptr<core::Daemon>> New(std::shared_ptr<config::Config> cfg) {
  return NewWithDeps(std::move(cfg), Deps{});
}

base::Result<std::unique_ptr<core::Daemon>> NewWithDeps(std::shared_ptr<config::Config> cfg,
                                                        Deps deps) {
  // A null config is refused before anything is built.
  if (!cfg) return base::New("config is nil");
  // Defaults are merged into the caller's shared record in place, so the caller sees the filled
  // fields, including any generated key.
  if (auto err = config::DefaultConfig(*cfg))
    return base::Wrap(err, "fail to merge default config");
  auto client = std::make_unique<ProviderClient>();

  std::unique_ptr<Daemon> d(new Daemon());
  d->cfg = cfg;
  d->client = std::move(client);
  // A clock from deps replaces the real one, so a test can drive the advertise timer.
  d->clock = deps.clock ? deps.clock : &base::RealClock();

  // Sinks are set before the primary core is built, so the new core writes to them.
  mlog::SetOutputTypes(cfg->LogConfigs);
  mlog::SetPrimaryCore(mlog::NewCore());

  std::tie(d->ctx, d->cancel) = base::WithCancel(base::Context::Background());
  d->log = mlog::New("core");
  d->writeToDevChan = std::make_unique<PacketChan>(kQueueCapacity);
  d->readFromDevChan = std::make_unique<PacketChan>(kQueueCapacity);
  d->bufferPool = std::make_unique<pkgs::xpool::BufferPool>();
  auto cache = pkgs::xpool::Lru<Addr, bool>::New(kBroadcastCacheSize);
  // Failures up to this point return before any host or runtime exists, so there is nothing to
  // tear down.
  if (!cache.ok()) return cache.error();
  d->broadcastCache = std::move(*cache);
  d->payloadPool =
      std::make_unique<pkgs::xpool::Pool<PayloadPtr>>([] { return std::make_unique<Payload>(); });

  {
    // Logs a copy with the key removed, while cfg keeps its key.
    config::Config shown = *cfg;
    shown.PrivateKey = nullptr;  // never in a log line
    d->log.Debugf("daemon config: {}", shown.ToJSON());
  }

  if (!cfg->PrivateKey) return base::New("private key is missing");
  // Bytes that hold no key type PrivKey accepts fail the construction here.
  auto key = cfg->PrivateKey->PrivKey();
  if (!key.ok()) return key.error();

  auto opts = d->hostOptions(*key);
  if (!opts.ok()) return opts.error();
  // Transports from deps go in front of the defaults and the circuit relay transport.
  opts->transports.insert(opts->transports.begin(), deps.transports.begin(), deps.transports.end());
  d->rt = std::make_unique<base::Runtime>(kRuntimeThreads);
  auto h = host::Host::New(d->rt->Executor(), std::move(*opts));
  if (!h.ok()) {
    d->teardown();
    return h.error();
  }
  d->host = std::move(*h);
  // notifying records that Notify was called, so teardown calls StopNotify only in that case.
  d->host->Notify(d.get());
  d->notifying = true;
  d->holePunch = std::make_unique<libp2p::protocol::holepunch::Service>(*d->host);
  d->registerHandler();
  // Reads the relay list that hostOptions stored, and does nothing when that list is empty.
  if (auto err = d->enableRelayFinder()) {
    d->teardown();
    return err;
  }
  // Mapped addresses join the list before the relay finder's wrapper sees it.
  if (cfg->EnableNATMap) d->natMap = libp2p::nat::AttachToHost(*d->host);

  for (const auto& text : cfg->Bootstraps) {
    auto info = ParseAddrInfo(text);
    if (!info.ok()) {
      d->log.Warnf("failed to parse bootstrap [{}]: {}", text, info.error().Message());
      continue;
    }
    d->bootstraps.push_back(std::move(*info));
  }
  // When no configured bootstrap parses, the DHT's own default peers are used, so
  // connectBootstraps still has a list.
  if (d->bootstraps.empty()) d->bootstraps = libp2p::kad::DefaultBootstrapPeers();
  libp2p::kad::Options kopts;
  kopts.bootstrapPeers = d->bootstraps;
  auto dht = libp2p::kad::Dht::New(*d->host, kopts);
  if (!dht.ok()) {
    d->teardown();
    return dht.error();
  }
  d->dht = std::move(*dht);
  // The bootstrap runs under d->ctx, which teardown cancels.
  if (auto err = d->dht->Bootstrap(d->ctx)) {
    d->teardown();
    return err;
  }
  // As the stack's defaults do: an AutoNAT client whose verdict moves the
  // DHT's automatic mode to server while the node is publicly reachable.
  {
    libp2p::protocol::autonat::Options ao;
    // The callback holds a raw pointer to the DHT. teardown closes AutoNAT before the DHT, so the
    // pointer is not used after the DHT closes.
    libp2p::kad::Dht* table = d->dht.get();
    ao.onChange = [table](libp2p::protocol::autonat::Reachability r) {
      table->SetReachability(r == libp2p::protocol::autonat::Reachability::kPublic);
    };
    d->autoNAT = std::make_unique<libp2p::protocol::autonat::AutoNAT>(*d->host, std::move(ao));
    d->autoNAT->Start();
  }
  if (cfg->EnableMdns) {
    if (auto err = d->EnableMdns()) {
      d->teardown();
      return err;
    }
  }

  // The device is created after the host and its services, so a device failure also tears those
  // down.
  if (auto err = d->initDevice(deps)) {
    d->teardown();
    return err;
  }
  {
    // setRoutesLocked expects routeMu to be held by its caller.
    std::lock_guard lk(d->routeMu);
    d->setRoutesLocked();
  }
  // Results are discarded, so an unknown subsystem or level name does not fail construction.
  for (const auto& [name, level] : cfg->LogLevel) (void)mlog::SetLogLevel(name, level);
  if (!cfg->PProf.empty()) StartProfilingListener(cfg->PProf, d->log);

  d->log.Infof("local peer ID: {}", d->host->ID().ToString());
  d->log.Infof("local protocols: [{}]", fmt::join(d->host->Protocols(), " "));
  return std::unique_ptr<core::Daemon>(std::move(d));
}

// Assembles the host options: the identity, the usable listen addresses, the default transports
// plus the circuit relay transport, an address filter and the circuit listen address. As a side
// effect it stores the parsed relay list under relaysMu, which enableRelayFinder reads later. A
// listen address that does not parse fails the whole call, while a relay that does not parse is
// only logged and skipped.
base::Result<host::Options> Daemon::hostOptions(const libp2p::core::PrivateKey& key) {
  host::Options o;
  o.identity = key;
  for (const auto& text : cfg->ListenAddrs) {
    auto ma = Multiaddr::FromString(text);
    if (!ma.ok()) return ma.error();
    // An address none of the host's transports takes (WebTransport,
    // WebRTC) is left out rather than failing the whole host.
    if (!libp2p::transport::tcp::TcpTransport::CanListen(*ma) &&
        !libp2p::transport::websocket::IsWsAddr(*ma) && !libp2p::transport::quic::IsQuicAddr(*ma)) {
      log.Warnf("skip listen address {}: no transport for it", text);
      continue;
    }
    o.listenAddrs.push_back(std::move(*ma));
  }
  std::vector<AddrInfo> parsed;
  for (const auto& text : cfg->Relays) {
    auto info = ParseAddrInfo(text);
    if (!info.ok()) {
      log.Warnf("failed to parse relay [{}]: {}", text, info.error().Message());
      continue;
    }
    parsed.push_back(std::move(*info));
  }
  {
    std::lock_guard lk(relaysMu);
    relays = std::move(parsed);
  }
  // Relayed connections: dialing circuit addresses of other nodes and
  // taking the circuits our relays announce. Packet streams stay off the
  // limited ones (the host refuses them).
  o.transports = host::DefaultTransports();
  o.transports.push_back(libp2p::protocol::circuitv2::RelayTransport());
  // The TUN interface's address is no way to reach us: a peer dialing it
  // sends the dial into its own TUN interface, so the connection runs inside
  // the packet streams it seems to stand beside. It would count as direct,
  // and the retiring loop would move every stream onto it, leaving it
  // nothing to run on. Addresses inside the overlay network are never
  // advertised or offered to a hole punch.
  o.addrFilter = [overlay = cfg->LocalAddr](const Multiaddr& a) { return !InPrefix(a, overlay); };
  // Listening on the circuit address is what lets the host take connections announced through our
  // relays.
  o.listenAddrs.push_back(libp2p::protocol::circuitv2::CircuitAddr());
  // Hole punching, port mapping and the relay finder start once the host
  // stands.
  return o;
}

// deps.createTUN, when set, replaces the real device maker. The address is assigned and recorded
// in the route table's local set before the device is brought up. On any failure the device stays
// in dev, so teardown closes it.
base::Error Daemon::initDevice(const Deps& deps) {
  auto dv = deps.createTUN ? deps.createTUN(cfg->TUNName, cfg->MTU)
                           : device::CreateTUN(cfg->TUNName, cfg->MTU);
  if (!dv.ok()) return dv.error();
  dev = std::move(*dv);
  if (auto err = dev->AddAddress(cfg->LocalAddr)) return err;
  routeTable.local.Store(cfg->LocalAddr.Address(), true);
  if (auto err = dev->Up()) return err;
  return {};
}

// tornDown makes this run once. Cancelling ctx first ends every loop that waits on it. The rest of
// the order closes each service before what it depends on: relay finder, port mapping, mDNS,
// AutoNAT, DHT, hole punching, then the host.
void Daemon::teardown() {
  if (tornDown) return;
  tornDown = true;
  if (cancel) cancel();
  if (dev) (void)dev->Close();
  // mDNS and the DHT go before the host: they run on it.
  if (autoRelay) (void)autoRelay->Close();
  autoRelay.reset();
  // Removes the router's mappings while the network is still up.
  if (natMap) natMap->Close();
  relayView.reset();
  if (mdns) runSync(mdns->Close());
  // Joined before the DHT it tells (its probes run on the runtime).
  if (autoNAT) autoNAT->Close();
  if (dht) runSync(dht->Close());
  if (holePunch) runSync(holePunch->Close());
  if (host) {
    if (notifying) host->StopNotify(this);
    runSync(host->Close());
  }
  // Waits for the tasks started by Start and connectBootstraps, then for every counted stream
  // worker, because all of them may still use the runtime stopped next.
  tasks.Wait();
  {
    std::unique_lock lk(workersMu);
    workersDone.wait(lk, [&] { return workers.load() == 0; });
  }
  stopRuntime();
}

// Under syncMu it sets rtStopped and takes the waiting entries. It then stops the runtime and
// calls each entry's abandon callback outside the lock, because the runtime will not resume those
// entries.
void Daemon::stopRuntime() {
  std::map<uint64_t, std::function<void()>> pending;
  {
    std::lock_guard lk(syncMu);
    rtStopped = true;
    pending.swap(pendingSync);
  }
  if (rt) rt->Stop();
  // The runtime resumes none of them any more.
  for (auto& [key, abandon] : pending) abandon();
}

Daemon::~Daemon() {
  (void)Close();
  // Whatever the device and the host still hold is gone with them; the
  // payload records left in peer queues free themselves.
}

void Daemon::registerHandler() {
  host->SetStreamHandler(std::string(kProtocolID), [this](std::unique_ptr<host::Stream> s) {
    return vpnHandler(std::move(s));
  });
}

bool Daemon::isMember(const PeerId& id) {
  // The scan holds routeMu over cfg->Peers and skips entries whose ID does not decode, so such an
  // entry admits no one.
  std::lock_guard lk(routeMu);
  for (const auto& e : cfg->Peers) {
    auto p = PeerId::Decode(e.ID);
    if (p.ok() && *p == id) return true;
  }
  return false;
}

asio::awaitable<void> Daemon::vpnHandler(std::unique_ptr<host::Stream> s) {
  const PeerId remote = s->RemotePeer();
  log.Debugf("[{}] connect by {}", remote.ToString(), s->RemoteMultiaddr().ToString());
  if (!isMember(remote)) {
    // A stream from a peer outside the configured peer list is reset without creating a Peer.
    s->Reset();
    co_return;
  }
  auto p = findOrMakePeer(remote);
  // Counted before the worker runs, so teardown's wait covers it. The decrement happens under
  // workersMu, so the waiter cannot miss the notify between its check and its wait.
  workers++;
  co_await p->streamWorker(std::shared_ptr<host::Stream>(std::move(s)));
  {
    std::lock_guard lk(workersMu);
    workers--;
  }
  workersDone.notify_all();
}

void Daemon::spawnWorker(std::shared_ptr<Peer> p, std::shared_ptr<host::Stream> s) {
  workers++;
  Peer* raw = p.get();
  // The completion handler holds p so the Peer outlives the coroutine, which holds only a raw
  // pointer. The handler decrements the count even when the worker ends with an exception.
  asio::co_spawn(rt->Executor(), raw->streamWorker(std::move(s)), [this, p](std::exception_ptr) {
    {
      std::lock_guard lk(workersMu);
      workers--;
    }
    workersDone.notify_all();
  });
}

std::shared_ptr<Peer> Daemon::findOrMakePeer(const PeerId& id) {
  const std::string key = id.ToString();
  // A lookup first; on a race, LoadOrStore returns the Peer stored first and the one made here is
  // dropped, so each id maps to one Peer.
  if (auto [p, ok] = routeTable.id.Load(key); ok) return p;
  auto made = std::make_shared<Peer>(*this, id);
  auto [actual, loaded] = routeTable.id.LoadOrStore(key, made);
  return std::any_cast<std::shared_ptr<Peer>>(actual);
}

std::shared_ptr<Peer> Daemon::peerByID(const std::string& id) const {
  return routeTable.id.Load(id).first;
}

void Daemon::releasePayload(PayloadPtr p) {
  bufferPool->Put(std::move(p->Data));
  payloadPool->Put(std::move(p));
}

base::Error Daemon::Start() {
  // startOnce makes later calls, including the one inside Run, do nothing. A Start after teardown
  // finds ctx done and launches nothing.
  startOnce.Do([&] {
    if (ctx.Done()) return;
    // Blocks until one bootstrap connects or every attempt has ended.
    connectBootstraps(1);
    tasks.Go([this] { routineWriteToTUN(); });
    tasks.Go([this] { routineReadFromTUN(); });
    tasks.Go([this] { routineWriteToNode(); });
    tasks.Go([this] { routineBackground(); });
    log.Info("daemon start run!");
  });
  return {};
}

// Each attempt runs as its own task. w is shared, because the tasks can outlive this call once n
// attempts have succeeded. With five bootstraps and n = 1, the first success returns while the
// other four attempts go on in the background.
void Daemon::connectBootstraps(int n) {
  if (bootstraps.empty()) return;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    int ok = 0;
    size_t ended = 0;
  };
  auto w = std::make_shared<Wait>();
  for (const auto& info : bootstraps) {
    tasks.Go([this, w, info, n] {
      auto err = runSync(host->Connect(ctx, info));
      std::lock_guard lk(w->mu);
      if (err) {
        log.Debugf("failed to connect [{}]: {}", info.ToString(), err.Message());
      } else {
        log.Infof("connect to bootstrap [{}] successfully!", info.ToString());
        w->ok++;
      }
      w->ended++;
      w->cv.notify_all();
    });
  }
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->ok >= n || w->ended == bootstraps.size(); });
}

base::Error Daemon::Run() {
  (void)Start();
  std::promise<int> done;
  std::once_flag once;
  // call_once guards the promise, because a signal and the end of the context can both arrive and
  // a promise takes only one value.
  auto finish = [&](int sig) { std::call_once(once, [&] { done.set_value(sig); }); };
  asio::signal_set sigs(rt->Io(), SIGINT, SIGQUIT, SIGTERM);
  sigs.add(SIGABRT);
  sigs.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) finish(sig);
  });
  // The subscription and the signal handler refer to locals of this frame, so both are cleared
  // before it returns.
  auto sub = ctx.OnDone([&] { finish(0); });
  int sig = done.get_future().get();
  sub.Reset();
  // The signal set is cancelled on the runtime that waits on it, through runSync.
  runSync([](asio::signal_set* s) -> asio::awaitable<void> {
    s->cancel();
    co_return;
  }(&sigs));
  // sig 0 means the context ended rather than a signal arriving, so nothing is logged.
  if (sig != 0) log.Infof("receive signal[{}], zxcore now exits immediately!", SignalName(sig));
  return Close();
}

base::Error Daemon::Close() {
  // The closeOnce guard plus tornDown make Close, the destructor and Run's own Close call safe to
  // repeat.
  closeOnce.Do([&] {
    teardown();
    closed = true;
  });
  return {};
}

// ---- relays, logging, mDNS

std::vector<AddrInfo> Daemon::Relays() {
  std::lock_guard lk(relaysMu);
  return relays;
}

base::Error Daemon::SetRelayList(const std::vector<std::string>& texts) {
  std::vector<AddrInfo> parsed;
  for (const auto& t : texts) {
    auto info = ParseAddrInfo(t);
    if (!info.ok()) return info.error();
    parsed.push_back(std::move(*info));
  }
  std::lock_guard lk(relaysMu);
  relays = std::move(parsed);
  return {};
}

// Only with relays configured; every node then holds reservations and
// advertises circuit addresses beside its own.
base::Error Daemon::enableRelayFinder() {
  // With no relays configured, neither the host view nor the relay finder is created, and teardown
  // skips them.
  if (Relays().empty()) return {};
  relayView = libp2p::host::autorelay::NewHostView(*host);
  namespace ar = libp2p::host::autorelay;
  auto a = ar::NewAutoRelay(
      *relayView,
      {ar::WithPeerSource([this](const base::Context& c, int n) { return relayPeerSource(c, n); }),
       ar::WithBootDelay(std::chrono::seconds(15)), ar::WithMinCandidates(1)});
  if (!a.ok()) return a.error();
  autoRelay = std::move(*a);
  autoRelay->Start();
  return {};
}

// Offers the first n relays, capped at the list size; a negative n offers none. With n = 3 and two
// relays, both go in. The channel is sized to fit them and then closed, so the consumer sees the
// end after the last one.
std::unique_ptr<base::Chan<AddrInfo>> Daemon::relayPeerSource(const base::Context&, int n) {
  auto list = Relays();
  size_t k = std::min(static_cast<size_t>(std::max(n, 0)), list.size());
  auto ch = std::make_unique<base::Chan<AddrInfo>>(k);
  for (size_t i = 0; i < k; ++i) (void)ch->TryPut(list[i]);
  ch->Close();
  return ch;
}

void Daemon::SetLogConfig(const std::vector<mlog::CoreConfig>& sinks) {
  mlog::SetOutputTypes(sinks);
  mlog::SetPrimaryCore(mlog::NewCore());
}

base::Error Daemon::EnableMdns() {
  auto m = libp2p::mdns::Service::New(*host, std::string(kMdnsServiceName), this);
  if (!m.ok()) return m.error();
  mdns = std::move(*m);
  if (auto err = mdns->Start()) return err;
  log.Debug("mDNS service start ok");
  return {};
}

// Addresses found by mDNS are only added to the host's address book for kMdnsAddrTTL; no
// connection is dialed here.
void Daemon::HandlePeerFound(const AddrInfo& info) {
  log.Debugf("mDNS get node addr info: {}", info.ToString());
  host->AddAddrs(info.ID, info.Addrs, kMdnsAddrTTL);
}

// ---- connection notifications and state

void Daemon::Listen(const Multiaddr& a) { log.Infof("start listen at {}", a.ToString()); }
void Daemon::ListenClose(const Multiaddr& a) { log.Infof("close listen at {}", a.ToString()); }

void Daemon::Connected(const std::shared_ptr<host::Conn>& c) {
  countConn(c->RemotePeer(), c->RemoteMultiaddr());
}

void Daemon::Disconnected(const std::shared_ptr<host::Conn>& c) {
  uncountConn(c->RemotePeer(), c->RemoteMultiaddr());
}

void Daemon::countConn(const PeerId& p, const Multiaddr& remote) {
  // Under statMu, a peer's record is created on its first connection. Each connection counts as
  // relay or direct according to its remote address.
  std::lock_guard lk(statMu);
  auto [st, ok] = routeTable.stat.Load(p);
  if (!ok) {
    st = std::make_shared<stat>();
    routeTable.stat.Store(p, st);
  }
  if (pkgs::util::IsRelay(remote)) {
    st->relay++;
  } else {
    st->direct++;
  }
}

// A count never drops below zero. The record is removed once both counts are zero: direct 1 and
// relay 0 become 0 and 0 after one direct disconnect, and the record goes.
void Daemon::uncountConn(const PeerId& p, const Multiaddr& remote) {
  std::lock_guard lk(statMu);
  auto [st, ok] = routeTable.stat.Load(p);
  if (!ok) return;
  auto& n = pkgs::util::IsRelay(remote) ? st->relay : st->direct;
  if (n.load() > 0) n--;
  if (st->relay.load() == 0 && st->direct.load() == 0) routeTable.stat.Delete(p);
}

void Daemon::AddPeer(const PeerId& p) {
  std::lock_guard lk(statMu);
  // A record is created only when none exists, so a peer's existing counts are not reset.
  if (!routeTable.stat.Load(p).second) routeTable.stat.Store(p, std::make_shared<stat>());
}

void Daemon::RemovePeer(const PeerId& p) {
  std::lock_guard lk(statMu);
  routeTable.stat.Delete(p);
}

bool Daemon::IsDirect(const PeerId& p) const {
  auto [st, ok] = routeTable.stat.Load(p);
  return ok && st->direct.load() > 0;
}

bool Daemon::IsRelay(const PeerId& p) const {
  auto [st, ok] = routeTable.stat.Load(p);
  // Relay only while there is no direct connection, so a peer with one of each reads as "p2p".
  return ok && st->relay.load() > 0 && st->direct.load() == 0;
}

base::Result<std::string> Daemon::PeerState(const std::string& id) {
  // Only a base58 failure returns an error. Bytes that are not a peer id, a peer that is not
  // connected, or a connected peer with both counts at zero all read "Not Connected".
  auto raw = libp2p::core::Base58Decode(id);
  if (!raw.ok()) return raw.error();
  auto pid = PeerId::FromBytes(*raw);
  if (pid.ok() && host->ConnectednessTo(*pid) != host::Connectedness::kNotConnected) {
    if (IsDirect(*pid)) return std::string("p2p");
    if (IsRelay(*pid)) return std::string("relay");
  }
  return std::string("Not Connected");
}

core::PingResult Daemon::Ping(base::Context pctx, const std::string& id) {
  using namespace std::chrono_literals;
  // -1 ns only for base58 failure. An unconnected peer is first looked up through the provider
  // service; no record gives 0 with no error. If the caller's context ended during the ping, its
  // error wins over the ping's result.
  auto raw = libp2p::core::Base58Decode(id);
  if (!raw.ok()) return {-1ns, raw.error()};
  auto pid = PeerId::FromBytes(*raw);
  if (!pid.ok()) return {0ns, pid.error()};
  if (host->ConnectednessTo(*pid) == host::Connectedness::kNotConnected) {
    auto rec = getProvider(*pid);
    if (!rec.ok()) return {0ns, rec.error()};
    if (!rec->has_value()) return {0ns, base::Error()};
    if (auto err = runSync(host->Connect(pctx, **rec))) return {0ns, err};
    log.Infof("success connect {}", (*rec)->ToString());
  }
  auto [c, stop] = base::WithCancel(pctx);
  auto r = runSync(host->Ping(c, *pid));
  stop();
  if (pctx.Done()) return {0ns, pctx.Err()};
  if (!r.ok()) return {0ns, r.error()};
  return {*r, base::Error()};
}

// ---- provider service

base::Error Daemon::addProvider() {
  // Publishes our id with the host's current addresses to the configured provider servers under
  // the daemon's context.
  return AddProvider(*client, cfg->ProviderServers, ctx, AddrInfo{host->ID(), host->Addrs()});
}

base::Result<std::optional<AddrInfo>> Daemon::getProvider(const PeerId& id) {
  return GetProvider(*client, cfg->ProviderServers, ctx, id, log);
}

namespace {
std::string AddrList(const std::vector<Multiaddr>& v) {
  std::vector<std::string> t;
  for (const auto& a : v) t.push_back(a.ToString());
  return fmt::format("[{}]", fmt::join(t, " "));
}
}  // namespace

// The result tells routineBackground which delay to wait before the next advertisement.
bool Daemon::advertise() {
  log.Debugf("current addrs: {}", AddrList(host->Addrs()));
  if (auto err = addProvider()) {
    log.Warnf("fail to advertise: {}", err.Message());
    return false;
  }
  log.Infof("success to advertise: {}", host->ID().ToString());
  return true;
}

// Timer expiries and local-address events share one wake queue. Each wake advertises and re-arms
// the timer. The loop ends when Take fails once ctx is cancelled, after which the timer is stopped
// and the subscription removed.
void Daemon::routineBackground() {
  struct Wake {
    bool timer = false;
    std::string evt;
  };
  // TryPut drops a wake when the queue's 16 slots are full instead of blocking the event or timer
  // callback.
  auto wake = std::make_shared<base::Chan<Wake>>(16);
  uint64_t sub = host->Subscribe("Daemon", [wake](const host::Event& e) {
    if (auto* ev = std::get_if<host::EvtLocalAddressesUpdated>(&e)) {
      (void)wake->TryPut(Wake{false, AddrList(ev->current)});
    }
  });
  // The timer puts its wake-up into the same queue as the events.
  auto timer = clock->AfterFunc(kAdvertiseInterval,
                                [wake](base::TimePoint) { (void)wake->TryPut(Wake{true, {}}); });
  base::TimePoint due;
  // Re-arms for kAdvertiseInterval after a success and kAdvertiseRetry after a failure. due is
  // kept so a timer wake delivered before the re-arm can be told apart; advertiseRounds counts the
  // rounds.
  auto rearm = [&](bool ok) {
    due =
        clock->Now() + (ok ? base::Duration(kAdvertiseInterval) : base::Duration(kAdvertiseRetry));
    timer->Reset(due);
    advertiseRounds++;
  };
  rearm(advertise());
  while (true) {
    auto w = wake->Take(ctx);
    if (!w.ok()) break;
    if (w->timer) {
      // A wake that arrives before due is an expiry from before the last re-arm, and is skipped
      // without advertising.
      if (clock->Now() < due) continue;  // an expiry from before the last re-arm
    } else {
      log.Debugf("recv EvtLocalAddressesUpdated evt: {}", w->evt);
    }
    rearm(advertise());
  }
  timer->Stop();
  host->Unsubscribe(sub);
}

}  // namespace nexmesh2::daemon
