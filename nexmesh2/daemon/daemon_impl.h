// The daemon behind core::Daemon. Internal: the rest of the system sees only
// core::Daemon and New; tests build a daemon with their own device and clock
// through NewWithDeps.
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

#include <array>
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
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/runtime.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "libp2p/core/async_signal.h"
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
#include "nexmesh2/daemon/route_index.h"
#include "nexmesh2/daemon/tasks.h"
#include "nexmesh2/device/device.h"
#include "nexmesh2/mlog/mlog.h"
#include "nexmesh2/pkgs/xmap/map.h"
#include "nexmesh2/pkgs/xpool/buffer_pool.h"
#include "nexmesh2/pkgs/xpool/lru.h"
#include "nexmesh2/pkgs/xpool/pool.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::daemon {

namespace asio = boost::asio;
using libp2p::core::AddrInfo;
using libp2p::core::Multiaddr;
using libp2p::core::PeerId;
using protocol::Addr;
using protocol::Prefix;

// ---- protocol constants
inline constexpr std::string_view kProtocolID = "/zav2e/vpn/0.0.1";
inline constexpr size_t kMaxMessageSize = 4194304;
inline constexpr std::string_view kMdnsServiceName = "_d2orivi._udp";

// ---- tuning
inline constexpr size_t kQueueCapacity = 2000;
// Bytes in front of a packet bound for the TUN device (the device writes its
// virtio-net header there).
inline constexpr size_t kHeadroom = 16;
inline constexpr size_t kReadBufferSize = 65535;
inline constexpr int kBroadcastCacheSize = 128;
inline constexpr int32_t kTargetStreamNum = 5;
inline constexpr std::chrono::milliseconds kTUNWriteWait{1};
inline constexpr int kConnectTries = 5;
inline constexpr std::chrono::seconds kConnectRetryWait{2};
inline constexpr std::chrono::seconds kRetireInterval{10};
inline constexpr std::chrono::minutes kAdvertiseInterval{30};
inline constexpr std::chrono::seconds kAdvertiseRetry{60};
inline constexpr std::chrono::hours kMdnsAddrTTL{1};
// A stream writer hands this many bytes of queued packets to the muxer in
// one write at most.
inline constexpr size_t kWriteBatchBytes = 64 * 1024;
// While the TUN queue is full a stream reader looks again this often.
inline constexpr std::chrono::microseconds kRoomPollInterval{200};
// Packets handed to one stream's writer and not yet written; past it the
// peer's distributor leaves the rest in the peer's queue.
inline constexpr size_t kLaneCapacity = 512;
// Packets the node writer and a peer's distributor move per queue claim.
inline constexpr size_t kPacketBatch = 128;
// Streams of one peer that the distributor spreads flows over (the peer
// settles at targetStreamNum + 1 of them).
inline constexpr size_t kMaxLanes = 16;
// Flow buckets of one peer; a bucket keeps to the stream it was first given
// until that stream ends.
inline constexpr size_t kFlowBuckets = 256;
inline constexpr int kRuntimeThreads = 4;
// At most one warning per peer this often about packets dropped for a
// source the peer may not send from.
inline constexpr std::chrono::seconds kSpoofWarnInterval{10};

// One IP packet in flight. Toward peers Data is exactly the packet; toward
// the TUN device it has kHeadroom bytes in front of the packet.
struct Payload {
  Addr Src;
  Addr Dst;
  pkgs::xpool::Buffer Data;
};
using PayloadPtr = std::unique_ptr<Payload>;

// A bounded queue of payloads. It owns what it holds: a payload is always
// owned by exactly one queue or one routine, whatever is still queued when
// the queue goes away is freed with it, and a try-put (TryPutOrKeep) that
// finds the queue full leaves the payload with its producer, which returns
// it to the pools.
using PacketChan = base::Chan<PayloadPtr>;

class Daemon;

// A hash of the packet's flow: addresses, protocol and, for TCP, UDP and
// SCTP packets that are not fragments, the ports. Every packet of one
// connection (and every fragment of one datagram) hashes alike, so a flow
// keeps to one stream and arrives in order.
uint32_t FlowHash(std::span<const uint8_t> pkt);

// The stream (among n) that a flow of this hash is first given to.
inline size_t LaneFor(uint32_t flowHash, size_t n) { return (flowHash / kFlowBuckets) % n; }

// Packets waiting for room in one stream's share, oldest first; a fixed
// ring, made on first use. Only the distributor's running pass touches it.
class Backlog {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  // The caller keeps the peer's total below kQueueCapacity.
  void push(PayloadPtr p) {
    if (ring_.empty()) ring_.resize(kQueueCapacity);
    ring_[(head_ + n_++) % ring_.size()] = std::move(p);
  }
  PayloadPtr& front() { return ring_[head_]; }
  PayloadPtr pop() {
    PayloadPtr p = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    n_--;
    return p;
  }

 private:
  std::vector<PayloadPtr> ring_;
  size_t head_ = 0, n_ = 0;
};

// One stream's send side: the packets the peer's distributor gave this
// stream, and the wake-up of the stream's writer.
struct Lane {
  explicit Lane(asio::any_io_executor ex) : q(kLaneCapacity), sig(std::move(ex)) {}
  // Packets were put in q: the inline writer writes them on this thread, or
  // the writer coroutine is woken.
  void Ready() {
    if (pump) {
      pump();
    } else {
      sig.Notify();
    }
  }
  uint64_t id = 0;  // set by the peer, unique among its streams, never 0
  PacketChan q;
  libp2p::core::AsyncSignal sig;
  // Packets of this stream's flows that found q full; they keep their flows'
  // order, and the other streams' flows pass them by.
  Backlog backlog;
  // Set by the stream's worker before the lane is added, where the stream
  // has the inline send chain.
  std::function<void()> pump;
};

// Live connection counts of one node; never below zero.
struct stat {
  std::atomic<int32_t> direct{0};
  std::atomic<int32_t> relay{0};
};

// One candidate of a routed prefix.
struct peerRoute {
  std::string id;
  uint8_t priority = 0;
};

// The per-peer state: its queue, its streams, its connect state.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Daemon& d, PeerId id);
  ~Peer();

  // Asks for a stream; never blocks.
  void WriteSignal();
  // Moves what waits in tun2str to the streams' writers, each packet to the
  // stream its flow keeps to. A stream whose share is full holds back only
  // its own flows (in its backlog); a stream that ended hands what it had
  // not written to the others, ahead of anything newer. Call after putting
  // into tun2str (once per batch is enough) and whenever a writer made room;
  // from any thread, never blocks. Concurrent calls collapse into one pass
  // that runs until no call is left unserved.
  void Kick();
  // True while the distributor holds packets back for a full writer.
  bool Stalled() const { return stalled.load(std::memory_order_seq_cst); }
  PacketChan& TUN2StreamCh() { return tun2str; }
  const PeerId& ID() const { return id; }
  // True when src is one of the peer's own addresses or inside a prefix it
  // routes: the only sources a packet from this peer may carry. Lock-free.
  bool MaySendFrom(const Addr& src) const { return sources->Contains(src); }
  // Counts a packet dropped for its source; warns at most once per
  // kSpoofWarnInterval, with the number dropped since the last warning.
  void DroppedSpoofed(const Addr& src, const Addr& dst);
  int32_t StreamNum() const { return streamNum.load(); }
  bool Connected() const { return lastCreateStreamState.load(); }

  // Serves one stream until it fails (inbound streams run it in the
  // handler's task, outbound ones in a task of their own).
  asio::awaitable<void> streamWorker(std::shared_ptr<libp2p::host::Stream> s);

 private:
  friend class Daemon;
  friend struct PeerTestAccess;
  asio::awaitable<void> streamRequest();
  asio::awaitable<void> connect();
  // One tick of the relay-retiring loop: closes at most one relayed stream.
  void retireRelayed();
  void drain();
  void addLane(std::shared_ptr<Lane> l);
  void removeLane(const std::shared_ptr<Lane>& l);

  base::Context ctx;
  Daemon& d;
  PeerId id;
  mlog::Logger log;
  PacketChan tun2str{kQueueCapacity};
  PacketChan& str2tun;
  base::Once backgroundOnce;
  // Set by the first WriteSignal: the daemon's relay-retiring tick serves
  // this peer from then on.
  std::atomic<bool> ticking{false};
  std::atomic<bool> lastCreateStreamState{false};
  int32_t targetStreamNum = kTargetStreamNum;
  std::atomic<int32_t> streamNum{0};
  pkgs::xmap::Map<std::string, std::shared_ptr<libp2p::host::Stream>> streams;
  // One stream request runs at a time; signals that arrive meanwhile are
  // served by the next packet's signal.
  std::atomic<bool> requesting{false};
  // The sources this peer may send from, kept by the route table.
  std::shared_ptr<const PrefixSet> sources;
  std::atomic<uint64_t> spoofed{0}, spoofWarned{0};
  std::atomic<int64_t> nextSpoofWarn{0};  // clock ticks

  // The send sides of the running streams, in the order they started.
  std::mutex lanesMu;
  std::vector<std::shared_ptr<Lane>> lanes BASE_GUARDED_BY(lanesMu);
  // Kick calls not yet served; the caller that raises it from zero runs the
  // distributor, so one pass runs at a time.
  std::atomic<uint32_t> pumpReq{0};
  uint64_t nextLaneId BASE_GUARDED_BY(lanesMu) = 1;
  // The stream (lane id) each flow bucket goes to, 0 while unassigned; only
  // the running pass touches it.
  std::array<uint64_t, kFlowBuckets> bucketLane{};
  // Streams that ended with packets possibly left in their share; the next
  // pass hands those on.
  std::vector<std::shared_ptr<Lane>> retired BASE_GUARDED_BY(lanesMu);
  // Only the running pass touches these: its batch taken from tun2str, and
  // the packets in every lane's backlog (at most kQueueCapacity).
  std::array<PayloadPtr, kPacketBatch> batch;
  size_t backlogged = 0;
  // Set while backlogs wait for room, so writers kick after taking.
  std::atomic<bool> stalled{false};
};

// "<peer.ID 12*abcdef>": the short form peer loggers are named by.
std::string ShortPeerName(const std::string& id);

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
  std::shared_ptr<PrefixSet> sourcesOf(const std::string& id);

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
  PacketChan& WriteToDevChan() { return *writeToDevChan; }
  // The packet path's pools: a record, and a record with its buffer back.
  PayloadPtr getPayload() { return payloadPool->Get(); }
  void releasePayload(PayloadPtr p);
  pkgs::xpool::BufferPool& Buffers() { return *bufferPool; }
  PacketChan& ReadFromDevChan() { return *readFromDevChan; }

  // For tests: the routed prefix table as prefix -> candidates.
  std::vector<std::pair<Prefix, std::vector<peerRoute>>> RouteTableSnapshot() const;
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
  // Builds the route index from cfg->Peers (New, once).
  void setRoutesLocked() BASE_REQUIRES(routeMu);
  // One reference of an entry to a prefix: the route index's unit.
  struct routeRef {
    uint64_t seq;   // the entry's: entries keep their list order by it
    bool addr;      // one of the entry's own addresses, else a routed prefix
    bool valid;     // the entry's id decodes
    Prefix raw;     // as the entry holds it
    std::string id;
    uint8_t priority;
  };
  void refAdd(const config::Peer& e, uint64_t seq, bool valid, bool addr, const Prefix& raw,
              uint8_t prio, std::unordered_set<Prefix>& touched) BASE_REQUIRES(routeMu);
  void refRemove(const config::Peer& e, uint64_t seq, bool addr, const Prefix& raw,
                 std::unordered_set<Prefix>& touched) BASE_REQUIRES(routeMu);
  // Adds (or removes) every reference of the entry.
  void indexEntry(const config::Peer& e, uint64_t seq, bool add,
                  std::unordered_set<Prefix>& touched) BASE_REQUIRES(routeMu);
  // Folds the masked prefix's candidate list again from its references and
  // installs the kernel routes not yet in place.
  void rebuildPrefix(const Prefix& m) BASE_REQUIRES(routeMu);
  void rebuildTouched(const std::unordered_set<Prefix>& touched) BASE_REQUIRES(routeMu);
  std::shared_ptr<PrefixSet> sourcesLocked(const std::string& id) BASE_REQUIRES(routeMu);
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
  // Route-entry lock: guards cfg->Peers. Held by the route operations for
  // the whole edit and rebuild; taken to read by the membership check and
  // PeerRoutes. Never held across I/O other than the kernel route calls.
  mutable std::mutex routeMu;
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
  std::unique_ptr<PacketChan> writeToDevChan, readFromDevChan;
  std::unique_ptr<pkgs::xpool::BufferPool> bufferPool;
  std::unique_ptr<pkgs::xpool::Pool<PayloadPtr>> payloadPool;
  std::unique_ptr<pkgs::xpool::Lru<Addr, bool>> broadcastCache;
  struct {
    pkgs::xmap::Map<Addr, bool> local;
    // Keyed by masked prefix; searched longest first through routeLens.
    pkgs::xmap::Map<Prefix, std::vector<peerRoute>> routes;
    pkgs::xmap::Map<std::string, std::shared_ptr<Peer>> id;
    pkgs::xmap::Map<Addr, std::shared_ptr<Peer>> addr;
    pkgs::xmap::Map<PeerId, std::shared_ptr<::nexmesh2::daemon::stat>> stat;
  } routeTable;
  // The lengths of the prefixes in routeTable.routes.
  PrefixLengths routeLens;
  // The route index behind routeTable.routes, all under routeMu: each masked
  // prefix's references in entry order, the prefixes in the table, the
  // sequence number of each cfg->Peers entry (same order), the kernel routes
  // in place, and each node's permitted sources.
  std::unordered_map<Prefix, std::vector<routeRef>> routeRefs BASE_GUARDED_BY(routeMu);
  std::unordered_set<Prefix> routesHeld BASE_GUARDED_BY(routeMu);
  std::vector<uint64_t> entrySeq BASE_GUARDED_BY(routeMu);
  uint64_t nextEntrySeq BASE_GUARDED_BY(routeMu) = 0;
  std::unordered_set<Prefix> kernelRoutes BASE_GUARDED_BY(routeMu);
  std::unordered_map<std::string, std::shared_ptr<PrefixSet>> sourceSets BASE_GUARDED_BY(routeMu);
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
