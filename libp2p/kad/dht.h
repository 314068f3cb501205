// A Kademlia DHT over the host ("/ipfs/kad/1.0.0"), wire-compatible with the
// other libp2p implementations.
//
//   auto dht = Dht::New(host, opts).value();
//   (void)dht->Bootstrap(ctx);              // connects, self-lookup, refresh
//   auto peers = co_await dht->GetClosestPeers(ctx, key);
//   co_await dht->Close();                  // before the host closes
//
// Roles: a server registers the protocol (so identify announces it and
// others put us in their tables) and answers FIND_NODE, GET_PROVIDERS,
// ADD_PROVIDER and PING; a client only asks. kAuto is a server while the
// host is known to be publicly reachable (SetReachability, fed by an AutoNAT
// client), a client otherwise, and changes role with each verdict.
//
// The routing table holds only peers that serve the DHT: peers whose
// identify lists the protocol, and peers that answered one of our requests.
// A peer that fails a request leaves the table and the freshest peer of its
// bucket's replacement cache takes its place.
//
// Bounds: every message is at most kMaxMessageSize, every request the
// server reads at most kMaxRequestSize; every read and write has a deadline;
// each lookup asks at most alpha peers at once and maxLookupQueries in all.
// The server's resources are shared per peer: a peer holds at most
// maxInboundStreamsPerPeer of the maxInboundStreams inbound streams (so at
// most that many unfinished requests), and when all are taken a newcomer
// that holds fewer gets the oldest stream of the peer that holds the most;
// provider records are shared the same way (providers.h) and expire.
//
// Threading: every method may be called from any thread. Close() must have
// completed before the Dht is destroyed, and before the host is closed.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/host/host.h"
#include "libp2p/kad/lookup.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/providers.h"
#include "libp2p/kad/routing_table.h"

namespace libp2p::kad {

enum class Mode { kAuto, kClient, kServer };

struct Options {
  static constexpr size_t kDefaultK = 20;
  static constexpr size_t kDefaultAlpha = 3;
  static constexpr base::Duration kDefaultQueryTimeout = std::chrono::seconds(10);
  static constexpr base::Duration kDefaultRefreshInterval = std::chrono::minutes(10);
  static constexpr base::Duration kDefaultStreamIdleTimeout = std::chrono::minutes(1);
  static constexpr size_t kDefaultMaxInboundStreams = 64;
  static constexpr size_t kDefaultMaxInboundStreamsPerPeer = 8;
  static constexpr size_t kDefaultMaxLookupQueries = 200;
  static constexpr int kDefaultMaxRefreshCpl = 15;

  Mode mode = Mode::kAuto;
  std::vector<core::AddrInfo> bootstrapPeers;
  size_t k = kDefaultK;          // bucket size and lookup width
  size_t alpha = kDefaultAlpha;  // requests in flight per lookup
  base::Clock* clock = nullptr;  // refresh timer and record expiry; the real clock when null
  // One request and its answer, dial included.
  base::Duration queryTimeout = kDefaultQueryTimeout;
  // Buckets not looked into for this long are refreshed, checked this often.
  base::Duration refreshInterval = kDefaultRefreshInterval;
  // An inbound stream that brings no request for this long is closed.
  base::Duration streamIdleTimeout = kDefaultStreamIdleTimeout;
  size_t maxInboundStreams = kDefaultMaxInboundStreams;
  size_t maxInboundStreamsPerPeer = kDefaultMaxInboundStreamsPerPeer;
  size_t maxLookupQueries = kDefaultMaxLookupQueries;
  int maxRefreshCpl = kDefaultMaxRefreshCpl;
  ProviderLimits providers;
};

// Counters for tests and measurements.
struct Stats {
  uint64_t requestsSent = 0;
  uint64_t requestsFailed = 0;
  uint64_t requestsServed = 0;
  uint64_t inboundAccepted = 0;
  uint64_t inboundRefused = 0;
  uint64_t inboundEvicted = 0;       // streams reset to make room for another peer's
  uint64_t bootstrapRounds = 0;      // started
  uint64_t bootstrapRoundsDone = 0;  // ended, with their refresh walks
};

extern const base::Error ErrNotFound;    // "routing: not found"
extern const base::Error ErrDhtClosed;   // "dht closed"
extern const base::Error ErrEmptyTable;  // "no peers to query"

class Dht {
 public:
  static base::Result<std::unique_ptr<Dht>> New(host::Host& h, Options opts);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Starts the bootstrap process under ctx and returns at once: connect to
  // the bootstrap peers, look ourselves up, refresh stale buckets; then again
  // every refresh interval (reconnecting to the bootstrap peers while the
  // table is empty) until ctx ends or Close.
  base::Error Bootstrap(base::Context ctx);

  // The k closest peers to key that answered us, closest first.
  asio::awaitable<base::Result<std::vector<core::PeerId>>> GetClosestPeers(
      base::Context ctx, std::vector<uint8_t> key);
  // The same walk with its counters.
  asio::awaitable<base::Result<LookupResult>> Lookup(base::Context ctx, std::vector<uint8_t> key);
  // The peer's addresses: known at once when connected, else from a lookup.
  asio::awaitable<base::Result<core::AddrInfo>> FindPeer(base::Context ctx, core::PeerId id);

  asio::awaitable<void> Close();

  // What is known of the host's reachability: kAuto serves while true.
  void SetReachability(bool publiclyReachable);
  bool IsServer() const { return server_.load(); }
  RoutingTable& Table() { return rt_; }
  ProviderStore& Providers() { return providers_; }
  Stats GetStats() const;

 private:
  struct Gate;

  Dht(host::Host& h, Options opts);
  asio::awaitable<base::Result<Message>> Request(base::Context ctx, core::PeerId p, Message req);
  asio::awaitable<base::Result<Message>> Exchange(base::Context ctx, core::PeerId p, Message req);
  asio::awaitable<base::Result<std::vector<core::PeerId>>> QueryPeer(base::Context ctx,
                                                                     core::PeerId p,
                                                                     std::vector<uint8_t> key);
  asio::awaitable<base::Result<LookupResult>> Walk(base::Context ctx, std::vector<uint8_t> key,
                                                   StopFn stop,
                                                   std::vector<core::PeerId> extraSeeds);
  // ctx ends when the stream is to give way to another peer's.
  asio::awaitable<void> HandleStream(std::unique_ptr<host::Stream> s, base::Context ctx);
  // The answer to req from p; nullopt when none is due; an error resets.
  base::Result<std::optional<Message>> Answer(const core::PeerId& from, const Message& req);
  std::vector<PeerInfo> InfosFor(const std::vector<core::PeerId>& ids);
  void LearnAddrs(const PeerInfo& p, base::Duration ttl);
  void OnEvent(const host::Event& e);
  // Registers (or removes) the protocol's handler; nothing once closed.
  void SetServer(bool on);
  asio::awaitable<void> BootstrapRound(base::Context ctx);
  void RefreshLoop(base::Context ctx);

  host::Host& host_;
  const Options opts_;
  base::Clock& clock_;
  std::atomic<bool> server_{false};
  std::mutex modeMu_;  // serialises SetServer and Close's removal
  bool modeClosed_ = false;
  RoutingTable rt_;
  ProviderStore providers_;
  std::shared_ptr<Gate> gate_;
  base::Context root_;
  base::CancelFunc cancelRoot_;
  uint64_t subToken_ = 0;

  std::atomic<uint64_t> requestsSent_{0}, requestsFailed_{0}, requestsServed_{0},
      bootstrapRounds_{0}, bootstrapRoundsDone_{0};

  std::mutex mu_;  // a leaf; guards the fields below
  bool closed_ = false;
  std::vector<std::thread> refreshThreads_;
  std::vector<base::Subscription> bootstrapSubs_;
  std::atomic<int> refreshRunning_{0};
};

// The standard public libp2p bootstrap peers. Data only: nothing here dials
// them unless a caller passes them as bootstrap peers.
const std::vector<core::AddrInfo>& DefaultBootstrapPeers();

}  // namespace libp2p::kad
