// The daemon behind core::Daemon: the wiring of the host, the TUN device,
// the route operations and the packet routines around the packet engine
// (engine/: route table, distributor, codec, TUN writer), with the per-peer
// streams in peer.h. Internal: the rest of the system sees only core::Daemon
// and New; tests build a daemon with their own device and clock through
// NewWithDeps.
//
// Tasks and where they run:
//   - threads (Tasks): TUN reader, TUN writer, node writer, advertiser, and,
//     from the first peer that asks for a stream, the peers' timer thread
//     (every peer's 10 s relay-retiring tick and connect waits, on the
//     clock): none per peer;
//   - coroutines on the daemon's runtime: stream requests and connects with
//     their provider lookups,
//     inbound stream handling, stream workers with their readers and
//     writers, everything inside the host.
// Close ends them all: it cancels the context, closes the device and the
// host, then joins every thread and waits for every worker.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/runtime.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/nat/nat.h"
#include "libp2p/host/host.h"
#include "libp2p/kad/dht.h"
#include "libp2p/mdns/mdns.h"
#include "libp2p/protocol/autonat/autonat.h"
#include "libp2p/protocol/holepunch/holepunch.h"
#include "nexmesh2/config/config.h"
#include "nexmesh2/core/daemon.h"
#include "nexmesh2/daemon/provider.h"
#include "nexmesh2/daemon/engine/packet.h"
#include "nexmesh2/daemon/engine/receive.h"
#include "nexmesh2/daemon/engine/route_table.h"
#include "nexmesh2/daemon/engine/tun_writer.h"
#include "nexmesh2/daemon/peer.h"
#include "nexmesh2/daemon/tasks.h"
#include "nexmesh2/device/device.h"
#include "nexmesh2/mlog/mlog.h"
#include "nexmesh2/pkgs/xmap/map.h"
#include "nexmesh2/pkgs/xpool/lru.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::daemon {

namespace asio = boost::asio;
using libp2p::core::AddrInfo;
using libp2p::core::Multiaddr;
using libp2p::core::PeerId;
using protocol::Addr;
using protocol::Prefix;

// ---- protocol constants
using engine::kMaxMessageSize;
using engine::kProtocolID;
inline constexpr std::string_view kMdnsServiceName = "_d2orivi._udp";

// ---- tuning
using engine::kHeadroom;
using engine::kQueueCapacity;
inline constexpr size_t kReadBufferSize = 65535;
inline constexpr int kBroadcastCacheSize = 128;
inline constexpr int kConnectTries = 5;
inline constexpr std::chrono::seconds kConnectRetryWait{2};
inline constexpr std::chrono::seconds kRetireInterval{10};
inline constexpr std::chrono::minutes kAdvertiseInterval{30};
inline constexpr std::chrono::seconds kAdvertiseRetry{60};
inline constexpr std::chrono::hours kMdnsAddrTTL{1};
inline constexpr int kRuntimeThreads = 4;

// Live connection counts of one node; never below zero.
struct stat {
  std::atomic<int32_t> direct{0};
  std::atomic<int32_t> relay{0};
};

// What the daemon takes from outside besides its configuration.
struct Deps {
  std::function<base::Result<std::unique_ptr<device::Device>>(const std::string& name, int mtu)>
      createTUN;
  base::Clock* clock = nullptr;  // RealClock() when null
  // Tests: transports the host prefers to its own (in-memory relayed ones).
  std::vector<libp2p::host::TransportConstructor> transports;
};

class Daemon final : public core::Daemon,
                     public libp2p::host::Notifiee,
                     public libp2p::mdns::Notifee {
 public:
  ~Daemon() override;

  // core::Daemon
  void AddPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                     const core::Routes& routes) override;
  base::Error Close() override;
  void DeletePeerRoutes(const std::string& id) override;
  device::Device* Device() override { return dev.get(); }
  libp2p::host::Host* Host() override { return host.get(); }
  std::string LocalID() override { return host->ID().ToString(); }
  std::vector<config::Peer> PeerRoutes() override;
  base::Result<std::string> PeerState(const std::string& id) override;
  core::PingResult Ping(base::Context ctx, const std::string& id) override;
  base::Error Run() override;
  void SetLogConfig(const std::vector<mlog::CoreConfig>& sinks) override;
  void SetPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                     const core::Routes& routes) override;
  base::Error SetRelayList(const std::vector<std::string>& relays) override;
  base::Error Start() override;

  // Notifiee
  void Listen(const Multiaddr& a) override;
  void ListenClose(const Multiaddr& a) override;
  void Connected(const std::shared_ptr<libp2p::host::Conn>& c) override;
  void Disconnected(const std::shared_ptr<libp2p::host::Conn>& c) override;

  void AddPeer(const PeerId& p);
  void RemovePeer(const PeerId& p);
  bool IsDirect(const PeerId& p) const;
  bool IsRelay(const PeerId& p) const;

  // The relay finder's candidates: the first min(n, relays) static relays.
  std::unique_ptr<base::Chan<AddrInfo>> relayPeerSource(const base::Context& ctx, int n);
  base::Error enableRelayFinder();
  std::vector<AddrInfo> Relays();
  const std::vector<AddrInfo>& Bootstraps() const { return bootstraps; }
  libp2p::kad::Dht* DHT() { return dht.get(); }
  libp2p::protocol::autonat::Reachability Reachability() const {
    return autoNAT ? autoNAT->Status() : libp2p::protocol::autonat::Reachability::kUnknown;
  }

  // The peer state of id, made (once) when there is none.
  std::shared_ptr<Peer> findOrMakePeer(const PeerId& id);
  std::shared_ptr<Peer> peerByID(const std::string& id) const;
  base::Result<std::shared_ptr<Peer>> addPeerByDst(const Addr& dst);
  // The sources the node with this id may send from (made empty when the
  // route entries do not name it yet; kept up to date by every edit).
  std::shared_ptr<const engine::PrefixSet> sourcesOf(const std::string& id) {
    return routeTable.routes.SourcesOf(id);
  }

  base::Error addProvider();
  base::Result<std::optional<AddrInfo>> getProvider(const PeerId& id);

  base::Error EnableMdns();
  void HandlePeerFound(const AddrInfo& info) override;

  // Connection counting behind Connected and Disconnected.
  void countConn(const PeerId& p, const Multiaddr& remote);
  void uncountConn(const PeerId& p, const Multiaddr& remote);

  // The long-lived routines; Start runs each as a task of its own.
  void routineReadFromTUN();
  void routineWriteToTUN();
  void routineWriteToNode();
  void routineBackground();
  // The peers' shared loops, started once by the first peer that asks for
  // a stream: the retiring tick.
  void startPeerLoops();
  void retireTick();
  // At the daemon's end: stops the tick and ends every wait with false.
  void closePeerTimers();
  // Waits d on the daemon's clock, holding no thread; false when the daemon
  // closes first.
  asio::awaitable<bool> sleepFor(base::Duration d);
  // getProvider as a coroutine on the runtime, holding no thread.
  asio::awaitable<base::Result<std::optional<AddrInfo>>> lookupProvider(PeerId id);
  // Runs a peer's coroutine on the runtime; Close waits for it as for a
  // stream worker.
  void spawnTask(std::shared_ptr<Peer> p, asio::awaitable<void> a);
  engine::TUNQueue& WriteToDevChan() { return *writeToDevChan; }
  // The packet path's pools: a record, and a record with its buffer back.
  PayloadPtr getPayload() { return packets.Get(); }
  void releasePayload(PayloadPtr p) { packets.Release(std::move(p)); }
  pkgs::xpool::BufferPool& Buffers() { return packets.Buffers(); }
  engine::Packets& Packets() { return packets; }
  PacketChan& ReadFromDevChan() { return *readFromDevChan; }
  // Stream readers waiting for room in the TUN queue.
  engine::Room& TUNRoom() { return tunRoom; }
  // For tests: TUN batches that began to wait for their deadline so far.
  uint64_t TUNWaits() const { return tunWriter ? tunWriter->Waits() : 0; }

  // For tests: the routed prefix table as prefix -> candidates.
  std::vector<std::pair<Prefix, std::vector<engine::peerRoute>>> RouteTableSnapshot() const {
    return routeTable.routes.Snapshot();
  }
  bool HasDestination(const Addr& dst) const { return routeTable.addr.Load(dst).second; }
  size_t RunningTasks() { return tasks.Running() + workers.load(); }
  // For tests: the advertiser's attempts so far, each counted once the
  // schedule after it is set.
  uint64_t AdvertiseRounds() const { return advertiseRounds.load(); }
  base::Clock& Clock() { return *clock; }
  const base::Context& Ctx() const { return ctx; }

  // Runs an awaitable on the daemon's runtime and waits for it on the calling
  // thread (never call from a runtime thread). Once the runtime has stopped
  // (the daemon closed), and for calls it left unfinished, the result is the
  // error "daemon closed" (nothing for void).
  template <typename T>
  T runSync(asio::awaitable<T> a);

 private:
  friend class Peer;
  friend base::Result<std::unique_ptr<core::Daemon>> NewWithDeps(std::shared_ptr<config::Config>,
                                                                 Deps);
  Daemon() = default;

  base::Result<libp2p::host::Options> hostOptions(const libp2p::core::PrivateKey& key);
  void connectBootstraps(int n);
  base::Error initDevice(const Deps& deps);
  void registerHandler();
  asio::awaitable<void> vpnHandler(std::unique_ptr<libp2p::host::Stream> s);
  // Builds the route table from cfg->Peers (New, once).
  void setRoutes() BASE_EXCLUDES(editMu);
  // Applies what an edit of the route table asks for: kernel routes
  // deleted, then added, and the nodes it names known to the host. Between
  // the two, before: what Delete does besides.
  void applyEdit(const engine::RouteEdit& e, const std::function<void()>& before = {})
      BASE_REQUIRES(editMu);
  void spawnWorker(std::shared_ptr<Peer> p, std::shared_ptr<libp2p::host::Stream> s);
  bool advertise();
  bool isMember(const PeerId& id);

  // Releases what New built so far (host, device, runtime).
  void teardown();
  // Stops the runtime; runSync calls still waiting get their error.
  void stopRuntime();

  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  mlog::Logger log;
  // Serialises the route operations, each with its kernel route calls, so
  // that the route table learns which routes went in edit by edit. The
  // route-entry lock itself is the route table's.
  std::mutex editMu;
  std::shared_ptr<config::Config> cfg;
  base::Once closeOnce, startOnce;
  std::vector<AddrInfo> bootstraps;
  std::unique_ptr<device::Device> dev;
  mutable std::mutex relaysMu;
  std::vector<AddrInfo> relays BASE_GUARDED_BY(relaysMu);
  std::unique_ptr<ProviderClient> client;
  std::unique_ptr<base::Runtime> rt;
  std::unique_ptr<libp2p::host::Host> host;
  // The relay finder and its view of the host; both go before the host.
  std::unique_ptr<libp2p::host::autorelay::Host> relayView;
  std::unique_ptr<libp2p::host::autorelay::AutoRelay> autoRelay;
  // Port mapping on the router (EnableNATMap); closed before the host.
  std::shared_ptr<libp2p::nat::Manager> natMap;
  // Upgrades relayed connections to direct ones; goes before the host.
  std::unique_ptr<libp2p::protocol::holepunch::Service> holePunch;
  std::unique_ptr<libp2p::kad::Dht> dht;
  // Whether peers can dial us; its verdict sets the DHT's automatic mode.
  // Closed before the DHT.
  std::unique_ptr<libp2p::protocol::autonat::AutoNAT> autoNAT;
  std::unique_ptr<libp2p::mdns::Service> mdns;
  // Toward the TUN device (its writer's queue), and from it toward the peers.
  std::unique_ptr<engine::TUNQueue> writeToDevChan;
  std::unique_ptr<PacketChan> readFromDevChan;
  // Every packet's record and buffer.
  engine::Packets packets;
  engine::Room tunRoom;
  // Batches what goes to the TUN device (routineWriteToTUN runs it).
  std::unique_ptr<engine::TUNWriter> tunWriter;
  std::unique_ptr<pkgs::xpool::Lru<Addr, bool>> broadcastCache;
  struct RouteTables {
    pkgs::xmap::Map<Addr, bool> local;
    // The peer route entries, the prefix table and each node's sources.
    engine::RouteTable routes{[](const std::string& id) {
      auto p = PeerId::Decode(id);
      return p.ok() ? base::Error() : p.error();
    }};
    pkgs::xmap::Map<std::string, std::shared_ptr<Peer>> id;
    pkgs::xmap::Map<Addr, std::shared_ptr<Peer>> addr;
    pkgs::xmap::Map<PeerId, std::shared_ptr<::nexmesh2::daemon::stat>> stat;
  } routeTable;
  // Makes taking, counting and removing a stat entry one step per node.
  std::mutex statMu;

  base::Clock* clock = nullptr;
  Tasks tasks;
  base::Once peerLoopsOnce;
  // The waits of sleepFor, each a clock timer that resumes its coroutine
  // when due; the daemon's end resumes the ones left with false. `finished`
  // makes the first of the two the only one.
  struct Sleeper {
    std::unique_ptr<base::FuncTimer> timer;
    std::function<void(bool)> done;
    std::atomic<bool> finished{false};
    void finish(bool ok) {
      if (!finished.exchange(true)) done(ok);
    }
  };
  std::mutex timersMu;
  std::vector<std::shared_ptr<Sleeper>> sleepers BASE_GUARDED_BY(timersMu);
  bool timersClosed BASE_GUARDED_BY(timersMu) = false;
  // Every peer's relay-retiring tick, kRetireInterval apart.
  std::unique_ptr<base::FuncTimer> retireTimer BASE_GUARDED_BY(timersMu);
  base::TimePoint retireDue BASE_GUARDED_BY(timersMu);
  base::Subscription timersOnDone;
  // Stream workers and peer tasks running on the runtime (coroutines).
  std::atomic<int> workers{0};
  std::mutex workersMu;
  std::condition_variable workersDone;
  // runSync calls waiting for the runtime, each with what ends it should the
  // runtime stop first.
  std::mutex syncMu;
  bool rtStopped BASE_GUARDED_BY(syncMu) = false;
  uint64_t syncSeq BASE_GUARDED_BY(syncMu) = 0;
  std::map<uint64_t, std::function<void()>> pendingSync BASE_GUARDED_BY(syncMu);
  bool notifying = false;
  std::atomic<uint64_t> advertiseRounds{0};
  uint64_t addrSub = 0;
  bool closed = false;
  bool tornDown = false;
};

base::Result<std::unique_ptr<core::Daemon>> NewWithDeps(std::shared_ptr<config::Config> cfg,
                                                        Deps deps);

namespace detail {
// One runSync call: its result comes either from the awaitable or, when the
// runtime stops first, from the daemon's teardown; whichever is first.
template <typename T>
struct SyncCall {
  std::promise<T> pr;
  std::atomic<bool> settled{false};
  bool Claim() { return !settled.exchange(true); }
};

// What runSync answers once the runtime no longer runs anything.
template <typename T>
T Stopped() {
  if constexpr (!std::is_void_v<T>) {
    static_assert(std::is_constructible_v<T, base::Error>, "runSync needs an error result");
    return T(base::New("daemon closed"));
  }
}

template <typename T>
asio::awaitable<void> Fulfil(asio::awaitable<T> a, std::shared_ptr<SyncCall<T>> call) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      if (call->Claim()) call->pr.set_value();
    } else {
      T v = co_await std::move(a);
      if (call->Claim()) call->pr.set_value(std::move(v));
    }
  } catch (...) {
    if (call->Claim()) call->pr.set_exception(std::current_exception());
  }
}
}  // namespace detail

template <typename T>
T Daemon::runSync(asio::awaitable<T> a) {
  auto call = std::make_shared<detail::SyncCall<T>>();
  auto fut = call->pr.get_future();
  uint64_t key;
  {
    std::lock_guard lk(syncMu);
    if (rtStopped) return detail::Stopped<T>();
    key = ++syncSeq;
    pendingSync.emplace(key, [call] {
      if (!call->Claim()) return;
      if constexpr (std::is_void_v<T>) {
        call->pr.set_value();
      } else {
        call->pr.set_value(detail::Stopped<T>());
      }
    });
    asio::co_spawn(rt->Executor(), detail::Fulfil(std::move(a), call), asio::detached);
  }
  struct Forget {
    Daemon* d;
    uint64_t key;
    ~Forget() {
      std::lock_guard lk(d->syncMu);
      d->pendingSync.erase(key);
    }
  } forget{this, key};
  return fut.get();
}

}  // namespace nexmesh2::daemon
