// The control-plane client: the node's one connection to the control plane.
//
// NewClient dials the control plane over plaintext gRPC (the dial returns at
// once; the connection is made in the background), attaches the node's
// identity to every call as call metadata, and starts two tasks for the
// client's life: the connection monitor, which starts the membership stream
// whenever the connection is ready while a network is joined and stops it
// otherwise, and the 30 s ping pass. Joins create the overlay daemon of the
// joined network, reconcile the stream's members and routes into it, and
// measure round-trip times to its members.
//
// Locking: one client lock guards the current network, the route set last
// pushed to its daemon, the name, version and call metadata. It is held
// while they are read or replaced and for the whole reconciliation of one
// stream message; it is never held across a remote call, a daemon
// creation, start or ping, or a wait for the stream manager (whose receive
// thread may be waiting for it inside the reconciliation).
//
// Lifetime: Close (or the destructor) ends the monitor and the ping pass,
// stops the stream manager, closes the current daemon and waits for every
// task the client started.
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "hubcli/monitor.h"
#include "hubcli/public_ip.h"
#include "hubcli/stream_manager.h"
#include "libp2p/core/key.h"
#include "nexmesh2/config/config.h"
#include "nexmesh2/core/daemon.h"
#include "nexmesh2/pkgs/xmap/map.h"
#include "zarvexcloud/api/peer/service/v1/client.h"

namespace hubcli {

namespace pv = peer::service::v1;

// The settings of every daemon the client creates.
struct DaemonCfg {
  std::vector<std::string> ProviderServers;
  std::string TUNName;
  int MTU = 1420;
  int StreamNum = 1;
  bool EnableMdns = true;
  bool EnableNATMap = true;
  uint32_t Metric = 500;
  std::string PProf;
  bool EnableBroadcastForward = false;
};

// The defaults: the built-in provider service, the TUN name chosen once per
// process (TUNName()), MTU 1420, one stream, mDNS and NAT mapping on,
// metric 500, no profiling, no broadcast forwarding.
DaemonCfg DefaultDaemonCfg();

// Makes the overlay daemon of a join from its configuration.
using DaemonFactory = std::function<base::Result<std::unique_ptr<nexmesh2::core::Daemon>>(
    std::shared_ptr<nexmesh2::config::Config>)>;

// One peer's route entry as last pushed to the daemon.
struct addPeerRoutesHelper {
  std::string id;
  std::vector<nexmesh2::protocol::Prefix> addrs;  // /32 addresses; duplicates possible
  nexmesh2::core::Routes routes;                  // routed prefixes at priority 200
  std::string name;

  // Same id, name and counts, every address of this one among other's and
  // every route in other with the same priority (the address test runs one
  // way only).
  bool Equal(const addPeerRoutesHelper& other) const;
};
using addPeerRoutesHelpers = std::vector<addPeerRoutesHelper>;
bool Equal(const addPeerRoutesHelpers& a, const addPeerRoutesHelpers& b);
// Orders by id; never zero.
int sortFunc(const addPeerRoutesHelper& a, const addPeerRoutesHelper& b);

// The joined network.
struct CurrentNetwork {
  std::string Uid;  // the uuid the join asked for
  int64_t id = 0;   // the network number
  std::shared_ptr<nexmesh2::core::Daemon> Daemon;
  std::map<std::string, pv::OnlineMember> LocalPeers;
  std::map<std::string, pv::RouteInfo> Routes;
  std::string Ip;  // overlay address followed by "/32"
  std::string Name;
  std::map<std::string, pv::OtherMember> OtherMembers;
};

// A copy of the joined network's record, without its daemon.
struct NetworkInfo {
  std::string Uid;
  int64_t id = 0;
  std::map<std::string, pv::OnlineMember> LocalPeers;
  std::map<std::string, pv::RouteInfo> Routes;
  std::string Ip;
  std::string Name;
  std::map<std::string, pv::OtherMember> OtherMembers;
};

// Returned by the calls that need a joined network when none is joined.
inline const base::Error ErrNotConnected = base::New("current network not connected");

class Client;
// Applied to the client under construction, in the order given, after the
// defaults; the first error ends the construction.
using ClientOption = std::function<base::Error(Client&)>;

ClientOption WithAddress(std::string address);
ClientOption WithNodeID(std::string nodeId);
ClientOption WithVersion(std::string version);
ClientOption WithName(std::string name);
// Makes a key when the client holds none, then loads the base58 key text.
ClientOption WithPrivateKey(std::string text);
ClientOption WithDaemonCfg(DaemonCfg cfg);
// The daemon factory (default: nexmesh2::daemon::New); with an empty one a
// join fails with "overlay daemon not available" once it has the control
// plane's answer.
ClientOption WithDaemonFactory(DaemonFactory factory);
// The clock of the monitor's waits and the ping pass.
ClientOption WithClock(base::Clock& clock);
// The public-address lookup of joins (default: PublicIPEndpoints(), 2 s per
// attempt, 2 retries).
ClientOption WithPublicIPLookup(PublicIPLookup lookup);

base::Result<std::unique_ptr<Client>> NewClient(std::vector<ClientOption> opts);

// The default client name: the host name, read once.
const std::string& DefaultClientName();

class Client {
 public:
  static constexpr std::chrono::seconds kCallTimeout{10};
  static constexpr std::chrono::seconds kPingPeriod{30};

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- identity, metadata, connection ---
  // Set Name (or the version) and its metadata key, then report it; the new
  // value stays whatever the call's result.
  base::Error UpdateName(const std::string& name);
  base::Error UpdateVersion(const std::string& version);
  // Sets one metadata key (lower-cased) to the single value.
  void setMd(std::string key, std::string value);
  // A copy of the outgoing call metadata.
  pv::Metadata Metadata();
  std::string GetName();
  std::string GetVersion();

  base::Error NewPrivateKey();
  base::Error UnmarshalTextPrivateKey(std::string_view text);
  base::Result<std::string> MarshalTextPrivateKey();
  base::Result<libp2p::core::PrivateKey> PrivKey();

  // True while the gRPC connection is ready.
  bool GetGrpcStatus();
  // True while the stream manager is started and holds an open stream.
  bool GetStreamStatus();

  // Closes the current network's daemon (no offline report), ends the
  // client's tasks and the stream; a second Close does nothing.
  base::Error Close();

  base::Error Login() { return {}; }
  void Logout() {}

  // --- networks ---
  base::Error JointNetwork(const std::string& uuid);
  base::Error CloseNetwork(const std::string& uuid);
  // The network's uuid and name for an identifier code.
  base::Result<std::pair<std::string, std::string>> GetNetworkByIdentifier(
      const std::string& identifier);
  base::Result<std::string> GetNetworkNameByUUID(const std::string& uuid);
  base::Error UpdateEndpoint(const std::string& endpoint);
  // A copy of the joined network's record, nullopt when none is joined.
  std::optional<NetworkInfo> Current();

  // --- pings and member status ---
  void PingAll(base::Context ctx);
  void PingAndSore(base::Context ctx, const std::string& id);
  base::Result<std::chrono::nanoseconds> Ping(base::Context ctx, const std::string& id);
  base::Result<std::string> GetPeerStatus(const std::string& id);
  std::map<std::string, std::chrono::nanoseconds> GetPingMap();
  std::chrono::nanoseconds GetPing(const std::string& id);
  std::optional<std::map<std::string, pv::OnlineMember>> GetLocalPeers();
  std::optional<std::map<std::string, pv::RouteInfo>> GetRoutes();
  std::optional<std::map<std::string, pv::OtherMember>> GetOtherMembers();
  base::Result<std::vector<pv::Network>> GetNetworks();

  // The route set last pushed to the current daemon.
  addPeerRoutesHelpers GetOldRoute();
  // The joined network's daemon, or null.
  std::shared_ptr<nexmesh2::core::Daemon> CurrentDaemon() { return currentDaemon(); }

  // The membership stream's callback: reconciles one message into the
  // current daemon.
  void handleStreamResponse(const pv::StreamResponse& resp);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::vector<ClientOption> opts);
  friend ClientOption WithAddress(std::string);
  friend ClientOption WithNodeID(std::string);
  friend ClientOption WithVersion(std::string);
  friend ClientOption WithName(std::string);
  friend ClientOption WithPrivateKey(std::string);
  friend ClientOption WithDaemonCfg(DaemonCfg);
  friend ClientOption WithDaemonFactory(DaemonFactory);
  friend ClientOption WithClock(base::Clock&);
  friend ClientOption WithPublicIPLookup(PublicIPLookup);

  Client();

  // Metadata and time-out of one unary call.
  pv::CallOptions callOptions();
  // Arms the background ping timer: every ping.t a pass pings the members
  // (when there are any) on a task thread. A tick that comes while a pass
  // runs starts the next one as soon as it ends; further ones are dropped,
  // as a ticker's channel keeps one tick.
  void StartPingOffline();
  void pingTick();
  void pingPasses();
  base::Error doPing();
  // The current daemon, or null.
  std::shared_ptr<nexmesh2::core::Daemon> currentDaemon();
  // The join itself; JointNetwork adds the offline report of a failure.
  base::Error joinNetwork(const std::string& uuid);
  void reportOffline(const std::string& uuid);
  // Runs fn on a thread the client joins when it closes.
  void goTask(std::function<void()> fn);

  std::string nodeId;
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<pv::PeerClient> peerCli;
  std::unique_ptr<StreamManager> streamMgr;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::string address;

  // Held from reading Cur to starting or stopping the stream manager, by
  // the monitor's ready hook and by joins and closes, so the stream always
  // follows the latest of them. Taken before mu, never while holding it.
  std::mutex streamLifeMu;
  // Guards Cur, OldRoute, Name, version and md.
  std::mutex mu;
  std::optional<CurrentNetwork> Cur;
  std::string Name;
  std::string version;
  addPeerRoutesHelpers OldRoute;
  pv::Metadata md;

  std::mutex keyMu;  // guards privateKey
  std::shared_ptr<nexmesh2::config::PrivateKey> privateKey;

  struct Ping {
    nexmesh2::pkgs::xmap::Map<std::string, std::chrono::nanoseconds> table;
    std::chrono::nanoseconds t = kPingPeriod;
  } ping;

  DaemonCfg Config;
  DaemonFactory daemonFactory;
  PublicIPLookup publicIP;
  std::vector<std::string> bootstraps;
  base::Clock* clock = &base::RealClock();
  std::unique_ptr<Connectivity> connectivity;

  std::mutex closeMu;  // serialises Close
  bool closed = false;
  std::thread monitorThread;
  std::mutex pingMu;  // guards the three below
  base::TimePoint pingDue;
  bool pingBusy = false;     // a pass is running
  bool pingPending = false;  // a tick came during it
  std::unique_ptr<base::FuncTimer> pingTimer;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;  // guards tasks
  std::vector<Task> tasks;
};

// The process-wide relay list: the built-in relays, then every relay a
// join answer named, each once, in the order first seen.
std::vector<std::string> KnownRelays();

}  // namespace hubcli
