// The relay finder: keeps the node reachable through circuit relay v2
// relays. It takes candidates from a peer source, checks that each speaks
// the hop protocol, holds reservations with up to `desiredRelays` of them,
// renews them before they expire and makes the host advertise circuit
// addresses through them beside all of its own addresses.
//
//   auto ar = NewAutoRelay(*hostView, {WithPeerSource(src), WithBootDelay(15s)});
//   (*ar)->Start();   // once, when the host starts
//   (*ar)->Close();   // once, before the host closes
//
// The engine's tasks are threads: they wait on the clock's timers, which
// deliver on base::Chan, and they call the host through the blocking Host
// view below. Every wait also ends with the engine's context, and Close()
// joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/protocol/circuitv2/reservation.h"

namespace libp2p::host::autorelay {

using core::AddrInfo;
using core::Multiaddr;
using core::PeerId;
using Duration = std::chrono::nanoseconds;
using TimePoint = base::TimePoint;
using circuitv2Reservation = protocol::circuitv2::Reservation;

// Now, Since and instant timers: base::Clock offers all three.
using ClockWithInstantTimer = base::Clock;

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kProtectTag = "autorelay";

// Fixed timings.
inline constexpr Duration kRsvpRefreshInterval = std::chrono::minutes(1);
inline constexpr Duration kRsvpExpirationSlack = std::chrono::minutes(2);
inline constexpr Duration kNodeTestTimeout = std::chrono::seconds(20);
inline constexpr Duration kReserveTimeout = std::chrono::seconds(10);
inline constexpr Duration kAddrsCacheTTL = std::chrono::seconds(30);

extern const base::Error ErrRelayFinderRunning;    // "relayFinder already running"
extern const base::Error ErrNotPublicNode;         // "not a public node"
extern const base::Error ErrProtocolNotSupported;  // "doesn't speak circuit v2"

enum class Connectedness { kNotConnected, kConnected, kLimited };
enum class Reachability { kUndetermined, kPublic, kPrivate };

// The host as the engine needs it. Calls block the calling thread, which is
// never one of the host's own I/O threads.
class Host {
 public:
  struct ConnInfo {
    uint64_t id = 0;
    Multiaddr remote;
  };
  using ConnectednessHandler = std::function<void(const PeerId&, Connectedness)>;
  using AddrsFactory = std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)>;

  virtual ~Host() = default;
  // The handler runs on any thread and must not block.
  virtual base::Result<uint64_t> SubscribeConnectedness(std::string name,
                                                        ConnectednessHandler h) = 0;
  virtual void Unsubscribe(uint64_t token) = 0;
  virtual base::Error Connect(const base::Context& ctx, const AddrInfo& info) = 0;
  virtual std::vector<ConnInfo> ConnsToPeer(const PeerId& p) = 0;
  virtual Connectedness ConnectednessTo(const PeerId& p) = 0;
  // True once identify has finished on that connection; false when ctx
  // ended first.
  virtual bool WaitIdentified(const base::Context& ctx, const PeerId& p, uint64_t connId) = 0;
  virtual base::Result<std::vector<std::string>> SupportsProtocols(
      const PeerId& p, const std::vector<std::string>& protos) = 0;
  virtual std::vector<Multiaddr> PeerAddrs(const PeerId& p) = 0;
  virtual void Protect(const PeerId& p, const std::string& tag) = 0;
  virtual bool Unprotect(const PeerId& p, const std::string& tag) = 0;
  virtual void SignalAddressChange() = 0;
  // The hop RESERVE exchange with a relay.
  virtual base::Result<circuitv2Reservation> Reserve(const base::Context& ctx,
                                                     const AddrInfo& relay) = 0;
  virtual AddrsFactory GetAddrsFactory() = 0;
  virtual void SetAddrsFactory(AddrsFactory f) = 0;
};

// Where candidates come from: at most `num` records, then the channel is
// closed.
using PeerSource =
    std::function<std::unique_ptr<base::Chan<AddrInfo>>(const base::Context& ctx, int num)>;

struct scheduledWorkTimes {
  Duration leastFrequentInterval{};
  TimePoint nextRefresh{};
  TimePoint nextBackoff{};
  TimePoint nextOldCandidateCheck{};
  TimePoint nextAllowedCallToPeerSource{};
};

enum class CandidateLoopState {
  kPeerSourceRateLimited,
  kWaitingOnPeerChan,
  kWaitingForTrigger,
  kStopped
};

// Metrics hooks; every member has an empty default.
class MetricsTracer {
 public:
  virtual ~MetricsTracer() = default;
  virtual void RelayFinderStatus(bool /*isActive*/) {}
  virtual void ReservationEnded(int /*cnt*/) {}
  virtual void ReservationOpened(int /*cnt*/) {}
  virtual void ReservationRequestFinished(bool /*isRefresh*/, const base::Error& /*err*/) {}
  virtual void RelayAddressCount(int /*n*/) {}
  virtual void RelayAddressUpdated() {}
  virtual void CandidateChecked(bool /*supportsCircuitV2*/) {}
  virtual void CandidateAdded(int /*cnt*/) {}
  virtual void CandidateRemoved(int /*cnt*/) {}
  virtual void CandidateLoopState(CandidateLoopState /*state*/) {}
  virtual void ScheduledWorkUpdated(const scheduledWorkTimes& /*times*/) {}
  virtual void DesiredReservations(int /*n*/) {}
};

struct config {
  ClockWithInstantTimer* clock = &base::RealClock();
  PeerSource peerSource;
  Duration minInterval = std::chrono::seconds(30);
  int minCandidates = 4;
  int maxCandidates = 20;
  Duration bootDelay = std::chrono::minutes(3);
  Duration backoff = std::chrono::hours(1);
  int desiredRelays = 2;
  Duration maxCandidateAge = std::chrono::minutes(30);
  bool setMinCandidates = false;
  std::shared_ptr<MetricsTracer> metricsTracer;
};

using Option = std::function<base::Error(config&)>;
Option WithPeerSource(PeerSource source);
Option WithBootDelay(Duration d);
Option WithMinCandidates(int n);
Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt);
// The clock behind every timer and "now" of the engine (tests pass a
// base::VirtualClock, which must outlive the AutoRelay).
Option WithClock(ClockWithInstantTimer& clock);

// ---- relay address helpers
struct portAndAddr {
  Multiaddr addr;
  int port = 0;
};
bool isRelayAddr(const Multiaddr& a);
bool isDNSAddr(const Multiaddr& a);
std::pair<std::string, int> addrKeyAndPort(const Multiaddr& a);
bool hasAddrsplosion(const std::vector<Multiaddr>& addrs);
std::vector<Multiaddr> sanitizeAddrsplodedSet(const std::vector<Multiaddr>& publicAddrs,
                                              const std::vector<Multiaddr>& privateAddrs);
std::vector<Multiaddr> cleanupAddressSet(const std::vector<Multiaddr>& addrs);

struct candidate {
  TimePoint added;
  bool supportsRelayV2 = false;
  AddrInfo ai;
};

// A capacity-1 signal: Notify never waits and coalesces with a pending one.
// An optional wake channel is poked on every Notify, so one task can wait
// for any of several signals.
class Signal {
 public:
  explicit Signal(base::Chan<char>* wake = nullptr) : wake_(wake) {}
  void Notify() {
    (void)ch_.TryPut(0);
    if (wake_) (void)wake_->TryPut(0);
  }
  bool TryTake() { return ch_.TryTake().has_value(); }
  // False when ctx ended first.
  bool Wait(const base::Context& ctx) { return ch_.Take(ctx).ok(); }

 private:
  base::Chan<char> ch_{1};
  base::Chan<char>* wake_;
};

class relayFinder {
 public:
  relayFinder(Host& host, PeerSource peerSource, config& conf);
  ~relayFinder();
  relayFinder(const relayFinder&) = delete;
  relayFinder& operator=(const relayFinder&) = delete;

  base::Error Start();
  base::Error Stop();

  std::vector<Multiaddr> relayAddrs(const std::vector<Multiaddr>& addrs);

  // Read-only views for the front and for tests.
  size_t NumRelays();
  std::vector<PeerId> Relays();
  size_t NumCandidates();
  bool HasBackoff(const PeerId& p);

 private:
  friend class RelayFinderTestPeer;

  void background(base::Context ctx);
  TimePoint runScheduledWork(const base::Context& ctx, TimePoint now, scheduledWorkTimes& times,
                             base::Chan<char>& permit);
  TimePoint clearBackoff(TimePoint now);
  TimePoint clearOldCandidates(TimePoint now);
  void findNodes(base::Context ctx, base::Chan<char>& permit);
  void handleNewNode(base::Context ctx, AddrInfo pi);
  base::Result<bool> tryNode(const base::Context& ctx, const AddrInfo& pi);
  void handleNewCandidates(base::Context ctx);
  void maybeConnectToRelay(const base::Context& ctx);
  std::vector<candidate> selectCandidates();
  base::Result<circuitv2Reservation> connectToRelay(const base::Context& ctx,
                                                    const candidate& cand);
  bool refreshReservations(const base::Context& ctx, TimePoint now);
  base::Error refreshRelayReservation(const base::Context& ctx, const PeerId& p);
  void handleDisconnect(const PeerId& p);
  void clearCachedAddrsAndSignalAddressChange();
  void notifyNewCandidate() { candidateFound.Notify(); }
  bool usingRelay(const PeerId& p);
  // Callers hold candidateMx.
  void addCandidateLocked(const candidate& c);
  void removeCandidateLocked(const PeerId& p);
  void resetMetrics();

 public:
  const TimePoint bootTime;

 private:
  Host& host;
  config& conf;
  base::WaitGroup refCount;

  // Held by Start and Stop, and by Stop while it waits for every task.
  std::mutex ctxCancelMx;
  base::CancelFunc ctxCancel;

  PeerSource peerSource;

  // Wakes the background loop; candidateFound, relayUpdated and
  // triggerRunScheduledWork poke it, as do its timers and connectedness
  // events.
  base::Chan<char> loopWake{1};
  Signal candidateFound{&loopWake};
  Signal maybeConnectToRelayTrigger;
  Signal maybeRequestNewCandidates;
  Signal relayUpdated{&loopWake};
  Signal triggerRunScheduledWork{&loopWake};

  // Never held together with relayMx.
  std::mutex candidateMx;
  std::map<PeerId, candidate> candidates;
  std::map<PeerId, TimePoint> backoff;

  // May be taken while the front's mx is held, never the other way round.
  std::mutex relayMx;
  std::map<PeerId, circuitv2Reservation> relays;
  std::optional<std::vector<Multiaddr>> cachedAddrs;
  TimePoint cachedAddrsExpiry{};

  // Disconnections reported by the host, waiting for the background loop;
  // a set, so a flapping peer costs one entry.
  std::mutex disconnectedMx;
  std::set<PeerId> disconnected;

  std::shared_ptr<MetricsTracer> metricsTracer;
};

class AutoRelay {
 public:
  ~AutoRelay();
  AutoRelay(const AutoRelay&) = delete;
  AutoRelay& operator=(const AutoRelay&) = delete;

  void Start();
  base::Error Close();

  Reachability Status();
  relayFinder& Finder() { return *relayFinder_; }

 private:
  friend base::Result<std::unique_ptr<AutoRelay>> NewAutoRelay(Host& host,
                                                               std::vector<Option> opts);
  AutoRelay(Host& host, std::unique_ptr<config> conf);
  std::vector<Multiaddr> hostAddrs(std::vector<Multiaddr> addrs);

  base::WaitGroup refCount;
  base::Context ctx = base::Context::Background();
  base::CancelFunc ctxCancel;
  std::unique_ptr<config> conf;
  // Taken before the finder's relayMx, never after it.
  std::mutex mx;
  Reachability status = Reachability::kUndetermined;
  std::unique_ptr<relayFinder> relayFinder_;
  Host& host;
  Host::AddrsFactory previousFactory;
  std::shared_ptr<MetricsTracer> metricsTracer;
  bool closed = false;

  // What the host's address factory holds of us. Other threads ask the host
  // for its addresses at any time and may still be inside the factory when
  // we go, or call a copy of it afterwards: the destructor waits for the
  // calls in progress, and later calls only pass through previousFactory.
  struct FactoryGate {
    std::mutex mu;
    std::condition_variable idle;
    AutoRelay* self = nullptr;  // null once we are gone
    int calls = 0;
    Host::AddrsFactory previous;
  };
  std::shared_ptr<FactoryGate> gate;
};

base::Result<std::unique_ptr<AutoRelay>> NewAutoRelay(Host& host, std::vector<Option> opts);

}  // namespace libp2p::host::autorelay
