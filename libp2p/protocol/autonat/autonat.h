// AutoNAT v1 ("/libp2p/autonat/1.0.0"): are we reachable from outside?
//
// The client asks connected peers that speak the protocol to dial us back at
// our public addresses, one peer per probe, and turns their answers into a
// reachability (Verdict): no single peer's word, nor that of several peers in
// one network, moves it either way; public and private each need agreeing
// answers from peers of several networks. It probes after a boot delay, soon
// again while answers come in but do not yet settle the verdict (preferring
// peers of networks not heard from), every retryInterval when no peer is
// left to ask, every refreshInterval once sure, and soon after our addresses
// change. Changes are reported to the onChange callback.
//
// The server answers such requests for others, dialing only addresses on
// the IP the requester is connected from, never over relayed connections,
// within per-peer and global limits.
//
//   autonat::AutoNAT an(*host, {.onChange = ...});
//   an.Start();  ...  an.Close();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/autonat/pb.h"

namespace libp2p::protocol::autonat {

namespace asio = boost::asio;
using core::Multiaddr;
using core::PeerId;

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";
inline constexpr size_t kMaxMsgSize = 4 * 1024;
inline constexpr int kMaxConfidence = 3;
// Networks whose answers must agree before the reachability changes.
inline constexpr int kConfirmations = 2;
// Networks whose latest answer the verdict keeps.
inline constexpr size_t kRecentNetworks = 8;

enum class Reachability { kUnknown, kPublic, kPrivate };
std::string_view ToString(Reachability r);

// The peer could not dial us at any address (E_DIAL_ERROR).
extern const base::Error ErrDialFailed;  // "dial back failed"
// The peer would not try (E_DIAL_REFUSED): says nothing about us.
extern const base::Error ErrDialRefused;  // "dial back refused"

// One request: asks p to dial us back at addrs; the address it reached.
asio::awaitable<base::Result<Multiaddr>> RequestDialBack(host::Host& h, base::Context ctx, PeerId p,
                                                         std::vector<Multiaddr> addrs);

// The network a peer speaks from, as far as telling peers apart goes: its
// IPv4 /16 or IPv6 /32 (one operator's hosts share it); the address's text
// for anything else.
std::string NetworkOf(const Multiaddr& a);

// The reachability verdict, fed one probe result at a time with the network
// of the peer that answered. Each network's latest answer counts once (of the
// last kRecentNetworks heard from): the status becomes public when at least
// `confirmations` networks say they reached us and they outnumber those that
// could not, private on the same evidence the other way, and otherwise stays
// as it is. Refusals and broken exchanges say nothing about us. Not
// thread-safe.
class Verdict {
 public:
  explicit Verdict(int confirmations = kConfirmations) : confirmations_(confirmations) {}
  // The probe's outcome: success, ErrDialFailed, or any other error. True
  // when the reachability changed.
  bool Record(const base::Result<Multiaddr>& outcome, const std::string& network);
  Reachability Status() const { return status_; }
  // Networks agreeing with the status beyond those that disagree, at most
  // kMaxConfidence; 0 while unknown.
  int Confidence() const;
  // A network whose answer is among the recent ones.
  bool Heard(const std::string& network) const;

 private:
  struct Answer {
    std::string network;
    bool reached;
  };
  int confirmations_;
  std::vector<Answer> recent_;  // oldest first, one per network
  Reachability status_ = Reachability::kUnknown;
};

struct Options {
  static constexpr std::chrono::seconds kDefaultBootDelay{15};
  static constexpr std::chrono::seconds kDefaultRetryInterval{90};
  static constexpr std::chrono::minutes kDefaultRefreshInterval{15};
  static constexpr std::chrono::seconds kDefaultRequestTimeout{30};
  static constexpr std::chrono::seconds kDefaultThrottlePeerPeriod{90};
  static constexpr std::chrono::seconds kDefaultAddrChangeDelay{5};
  static constexpr std::chrono::seconds kDefaultConfirmInterval{15};

  base::Clock* clock = &base::RealClock();
  std::chrono::nanoseconds bootDelay = kDefaultBootDelay;
  std::chrono::nanoseconds retryInterval = kDefaultRetryInterval;
  std::chrono::nanoseconds refreshInterval = kDefaultRefreshInterval;
  std::chrono::nanoseconds requestTimeout = kDefaultRequestTimeout;
  // A peer is asked again only after this long.
  std::chrono::nanoseconds throttlePeerPeriod = kDefaultThrottlePeerPeriod;
  // How soon after an address change we probe.
  std::chrono::nanoseconds addrChangeDelay = kDefaultAddrChangeDelay;
  // The next probe after one that was answered while the verdict is unsure.
  std::chrono::nanoseconds confirmInterval = kDefaultConfirmInterval;
  int confirmations = kConfirmations;
  // Which of our addresses to offer: public ones when empty.
  std::function<bool(const Multiaddr&)> addrFilter;
  // Whose answers count, by the address we reach the peer at: public ones
  // when empty (a peer on our LAN cannot tell us about the internet).
  std::function<bool(const Multiaddr&)> peerFilter;
  // Called on the probing thread after each change of reachability.
  std::function<void(Reachability)> onChange;
};

class AutoNAT {
 public:
  AutoNAT(host::Host& h, Options opts = {});
  ~AutoNAT();  // Close() first
  AutoNAT(const AutoNAT&) = delete;
  AutoNAT& operator=(const AutoNAT&) = delete;

  void Start();
  // Stops probing and joins the probing thread. Idempotent.
  void Close();

  Reachability Status() const;
  int Confidence() const;
  // Probes that got an answer or failed, in all.
  uint64_t Probes() const { return probes_.load(); }

  // One probe now, to a peer not asked lately; false when there was none.
  bool ProbeOnce();

 private:
  void Loop();
  std::vector<Multiaddr> OfferedAddrs() const;

  host::Host& h_;
  Options opts_;
  base::Context root_ = base::Context::Background();
  base::CancelFunc cancel_;
  uint64_t subscription_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  Verdict verdict_;
  std::map<PeerId, base::TimePoint> lastAsked_;
  base::CancelFunc wake_;  // ends the loop's current wait
  bool addrsChanged_ = false;
  std::atomic<uint64_t> probes_{0};
};

struct ServerOptions {
  static constexpr std::chrono::seconds kDefaultDialTimeout{15};
  static constexpr std::chrono::minutes kDefaultThrottlePeriod{1};
  base::Clock* clock = &base::RealClock();
  std::chrono::nanoseconds dialTimeout = kDefaultDialTimeout;
  // Requests answered per throttlePeriod, in all and per peer.
  std::chrono::nanoseconds throttlePeriod = kDefaultThrottlePeriod;
  int globalLimit = 30;
  int peerLimit = 3;
  // Addresses dialed per request.
  size_t maxAddrs = 16;
  // Which addresses we agree to dial: public ones when empty.
  std::function<bool(const Multiaddr&)> addrFilter;
};

class Server {
 public:
  Server(host::Host& h, ServerOptions opts = {});
  ~Server();
  // Unregisters and waits for the requests in progress.
  asio::awaitable<void> Close();

 private:
  struct Alive;
  asio::awaitable<void> Handle(std::unique_ptr<host::Stream> s);
  asio::awaitable<pb::DialResponse> Answer(host::Stream& s, const pb::Message& req);
  bool Admit(const PeerId& p);

  host::Host& h_;
  ServerOptions opts_;
  std::shared_ptr<Alive> alive_;
  std::mutex mu_;
  base::TimePoint windowStart_{};
  int globalCount_ = 0;
  std::map<PeerId, int> peerCount_;
  std::atomic<int> tasks_{0};
};

}  // namespace libp2p::protocol::autonat
