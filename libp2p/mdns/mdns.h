// libp2p mDNS discovery: finds peers on the local links and tells a notifee.
//
// Every query interval (and at once on an interface it has just joined) the
// service asks "<service>.local PTR" on 224.0.0.251:5353 and
// [ff02::fb]:5353 of every multicast-capable interface that is up; it
// answers such questions, its own included, with a PTR to
// "<peer name>.<service>.local" and a TXT record of "dnsaddr=<addr>/p2p/<id>"
// strings, one per advertised address. The peer name is random per run.
// Interfaces are checked every interface interval and joined or left as
// they come and go.
//
// A peer is reported when first seen, when its addresses change (at most
// once per kMinReportInterval), and when it reappears after its record
// expired; not on every repeated answer. At most maxPeers peers are
// remembered, with at most kMaxAddrsPerPeer addresses each (the rest of an
// answer is dropped). Questions are answered only when they come from an
// on-link source (an address within a subnet of one of our interfaces, or
// IPv6 link-local): multicast answers at most once per minResponseInterval
// per address family, direct answers to one-shot queriers at most
// maxUnicastAnswersPerSecond per family. Datagrams that do not parse are
// dropped.
//
// Threading: the notifee runs on an I/O thread and must not block. Close()
// must have completed before the Service is destroyed.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/host/host.h"
#include "libp2p/mdns/dns.h"

namespace libp2p::mdns {

namespace asio = boost::asio;

class Notifee {
 public:
  virtual ~Notifee() = default;
  virtual void HandlePeerFound(const core::AddrInfo&) = 0;
};

struct Options {
  static constexpr std::chrono::seconds kDefaultQueryInterval{10};
  static constexpr std::chrono::seconds kDefaultInterfaceInterval{5};
  static constexpr std::chrono::seconds kDefaultMinResponseInterval{1};
  static constexpr uint32_t kDefaultTtlSeconds = 120;
  static constexpr size_t kDefaultMaxPeers = 1024;
  static constexpr int kDefaultMaxUnicastAnswersPerSecond = 16;

  std::chrono::nanoseconds queryInterval = kDefaultQueryInterval;
  std::chrono::nanoseconds interfaceInterval = kDefaultInterfaceInterval;
  std::chrono::nanoseconds minResponseInterval = kDefaultMinResponseInterval;
  uint32_t ttlSeconds = kDefaultTtlSeconds;  // of the records we send
  size_t maxPeers = kDefaultMaxPeers;
  int maxUnicastAnswersPerSecond = kDefaultMaxUnicastAnswersPerSecond;
  uint16_t port = 5353;
};

// Addresses taken from one answer, and kept, per peer.
inline constexpr size_t kMaxAddrsPerPeer = 32;
inline constexpr std::chrono::seconds kMinReportInterval{10};

// A subnet of one of our interfaces.
struct Subnet {
  asio::ip::address addr;
  int prefixLen = 0;
};
// The subnets of the interfaces that are up.
std::vector<Subnet> LocalSubnets();
// Whether a lies on one of nets' links (IPv6 link-local always does).
bool OnLink(const asio::ip::address& a, const std::vector<Subnet>& nets);

// What one response says about one peer.
struct FoundPeer {
  core::AddrInfo info;
  uint32_t ttlSeconds = 0;
};

// The pure parts, for tests and the fuzz target.
// "<service>.local".
std::string ServiceDomain(std::string_view serviceName);
std::vector<uint8_t> BuildQuery(std::string_view domain);
// Our answer, leaving out addresses whose TXT string would not fit.
std::vector<uint8_t> BuildResponse(std::string_view domain, std::string_view peerName,
                                   const core::PeerId& self,
                                   const std::vector<core::Multiaddr>& addrs, uint32_t ttlSeconds,
                                   uint16_t id = 0, const std::vector<Question>& echo = {});
// True when m asks for our service's instances.
bool AsksFor(const DnsMessage& m, std::string_view domain);
// The peers m announces under our service.
std::vector<FoundPeer> PeersIn(const DnsMessage& m, std::string_view domain);

// Remembers who was reported, to report each discovery once.
class PeerTracker {
 public:
  explicit PeerTracker(size_t maxPeers) : max_(maxPeers) {}
  // True when f should be reported.
  bool Seen(const FoundPeer& f, std::chrono::steady_clock::time_point now);
  size_t Size() const { return peers_.size(); }

 private:
  struct Entry {
    std::set<core::Multiaddr> addrs;
    std::chrono::steady_clock::time_point expiry, reported;
  };
  size_t max_;
  std::map<core::PeerId, Entry> peers_;
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> New(host::Host& h, std::string serviceName,
                                                    Notifee* n);
  static base::Result<std::unique_ptr<Service>> New(host::Host& h, std::string serviceName,
                                                    Notifee* n, Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the sockets (one address family may be missing), joins the
  // interfaces and starts querying and answering.
  base::Error Start();
  // Stops; leaves the groups and closes the sockets.
  asio::awaitable<void> Close();

  const std::string& PeerName() const { return peerName_; }
  // Interfaces joined now, by index (IPv4, IPv6).
  std::pair<std::set<int>, std::set<int>> Joined();

 private:
  struct Family;

  Service(host::Host& h, std::string serviceName, Notifee* n, Options o);
  asio::awaitable<void> ReceiveLoop(Family* f);
  asio::awaitable<void> TimerLoop();
  void CheckInterfaces();
  void SendQuery(Family& f, const std::set<int>& ifaces);
  void Answer(Family& f, const DnsMessage& m, const asio::ip::udp::endpoint& from);
  std::vector<core::Multiaddr> AdvertisedAddrs() const;
  void Spawn(asio::awaitable<void> task);

  host::Host& host_;
  const std::string domain_;
  Notifee* notifee_;
  const Options opts_;
  const std::string peerName_;
  std::unique_ptr<Family> v4_, v6_;
  std::unique_ptr<asio::steady_timer> timer_;

  std::mutex mu_;  // a leaf; guards the tracker and the flags
  PeerTracker tracker_;
  std::vector<Subnet> subnets_;
  std::pair<std::set<int>, std::set<int>> joined_;  // a copy of the families' sets
  bool started_ = false, closed_ = false;
  std::atomic<int> tasks_{0};
};

}  // namespace libp2p::mdns
