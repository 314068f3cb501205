// Port mapping on the home router: UPnP IGD (miniupnpc) or NAT-PMP
// (libnatpmp), so peers outside can dial our listen ports directly.
//
//   auto m = nat::Manager::New(opts, listenAddrs, onChange);
//   ...  m->ExternalAddrs(addrs)          // mapped twins of our addresses
//   m->Close();                           // removes every mapping
//
// The manager runs on a thread of its own: every router call blocks (HTTP
// and SOAP for UPnP, UDP request/answer for NAT-PMP), and each is bounded in
// time. It finds the router once, maps the TCP and UDP ports of the IPv4
// listen addresses the router can reach, renews every mapping well before its
// lifetime ends and reports each change of the mapped addresses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/multiaddr.h"

namespace libp2p::nat {

using core::Multiaddr;

inline constexpr std::string_view kMappingDescription = "zarvex-net";
inline constexpr std::chrono::seconds kMappingDuration{60};
inline constexpr std::chrono::seconds kRenewInterval{20};
inline constexpr std::chrono::seconds kDiscoveryTimeout{6};

extern const base::Error ErrNoGateway;  // "no NAT gateway found"

enum class Protocol { kTCP, kUDP };
std::string_view ToString(Protocol p);  // "TCP" / "UDP"

// One router speaking one of the mapping protocols. Calls block; each is
// bounded in time by the implementation. Not safe for concurrent use.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // "UPnP" or "NAT-PMP".
  virtual std::string Type() const = 0;
  // Our address as the router sees it (the one mappings point at).
  virtual std::string InternalIP() const = 0;
  virtual base::Result<std::string> ExternalIP() = 0;
  // Maps externalPort (a wish: NAT-PMP routers may give another) to
  // internalPort on our address for lifetime; the external port granted.
  virtual base::Result<int> AddPortMapping(Protocol p, int internalPort, int externalPort,
                                           const std::string& description,
                                           std::chrono::seconds lifetime) = 0;
  virtual base::Error DeletePortMapping(Protocol p, int internalPort, int externalPort) = 0;
};

// Looks for a UPnP IGD (SSDP) and a NAT-PMP router (the default gateway) at
// once and returns UPnP when both answer; ErrNoGateway when neither did
// within the timeout.
base::Result<std::unique_ptr<Gateway>> DiscoverGateway(std::chrono::milliseconds timeout);

struct Mapping {
  Protocol protocol;
  int internalPort = 0;
  int externalPort = 0;
  std::string externalIP;
};

struct Options {
  std::string description{kMappingDescription};
  std::chrono::seconds lifetime = kMappingDuration;
  std::chrono::seconds renewInterval = kRenewInterval;
  std::chrono::milliseconds discoveryTimeout = kDiscoveryTimeout;
  base::Clock* clock = nullptr;  // the real clock when null
  // Finds the router; DiscoverGateway when empty.
  std::function<base::Result<std::unique_ptr<Gateway>>(std::chrono::milliseconds)> discover;
};

class Manager {
 public:
  using ListenAddrsFunc = std::function<std::vector<Multiaddr>()>;
  using ChangeFunc = std::function<void()>;

  // listenAddrs is read on the manager's thread whenever it syncs;
  // onChange is called there after the mapped addresses changed (not after
  // Close). Both must not block for long.
  static std::unique_ptr<Manager> New(Options opts, ListenAddrsFunc listenAddrs,
                                      ChangeFunc onChange);
  ~Manager();  // Close()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Syncs now (the listen addresses changed).
  void Refresh();
  // The gateway's type once one was found ("" before, or when none was).
  std::string GatewayType() const;
  // True once discovery ended (found or not).
  bool DiscoveryDone() const;
  std::vector<Mapping> Mappings() const;
  // For each address of addrs that a mapping covers, its external twin
  // (/ip4/<external>/<tcp|udp>/<external port>/...); addresses already in
  // addrs are left out.
  std::vector<Multiaddr> ExternalAddrs(const std::vector<Multiaddr>& addrs) const;
  // Stops the thread and removes every mapping from the router. Idempotent.
  void Close();

 private:
  struct Key {
    Protocol protocol;
    int port;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    Mapping m;
    bool ok = false;  // mapped now
  };

  Manager(Options opts, ListenAddrsFunc listenAddrs, ChangeFunc onChange);
  void run();
  // Maps what the listen addresses need, renews, unmaps what they no longer
  // need; true when the mapped addresses changed.
  bool sync();
  std::vector<Key> wanted(const std::string& internalIP);
  // The external port to ask for when none is held yet: the internal one
  // first, then random high ports.
  int pickPort(const Key& k, int attempt);

  Options opts_;
  base::Clock& clock_;
  ListenAddrsFunc listenAddrs_;
  ChangeFunc onChange_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;

  // Only the manager's thread touches gw_.
  std::unique_ptr<Gateway> gw_;

  // Guards everything below. Never held across a gateway call.
  mutable std::mutex mu_;
  std::string gwType_;
  std::string internalIP_;
  bool discoveryDone_ = false;
  std::map<Key, Entry> entries_;
  // Cancels the thread's current wait (Refresh).
  base::CancelFunc wakeWait_;
  bool wakePending_ = false;
  bool closed_ = false;
};

}  // namespace libp2p::nat
