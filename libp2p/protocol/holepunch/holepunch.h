// Direct connection upgrade through a relay ("/libp2p/dcutr").
//
// When a peer reaches us through a relay (an inbound relayed connection), we
// try to replace that path with a direct one: first a plain dial to the
// peer's advertised direct addresses, then up to three hole punches. When
// both of us dialed the other through a relay, each holds an inbound relayed
// connection; the one with the lower peer id starts then and the other
// answers, so that only one exchange and one pair of dials runs. An upgrade
// that ended before any dial of a hole punch (we had no public address yet,
// or the peer refused the exchange) is tried again on that connection when
// our addresses or the peer's change, up to kMaxAttempts times. In each
// we open a coordination stream over the relayed connection, send CONNECT
// with our addresses and time the answering CONNECT (the relay path's RTT),
// send SYNC and, half an RTT later, dial the peer's addresses while the peer
// dials ours on receiving SYNC: a TCP simultaneous open from the listening
// port, in which the peer takes the client's role. The relayed connection
// stays; new streams prefer the direct one.
//
// What a peer can make us dial is bounded: we answer only over a circuit
// through a relay other than that peer, one exchange per peer at a time and
// at most kMaxAttempts per peer in a back-off window (our own attempts
// count too), and dial at most maxDialAddrs of its public TCP or QUIC
// addresses per round. The plain dials before the punches are budgeted
// the same way, kMaxAttempts rounds per peer in the window, however often
// the peer comes back through a relay.
//
//   holepunch::Service hp(*host);        // handler, and the automatic upgrade
//   co_await hp.DirectConnect(peer);     // or by hand
//   co_await hp.Close();                 // before the host closes
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "libp2p/host/host.h"

namespace libp2p::protocol::holepunch {

namespace asio = boost::asio;
using core::Multiaddr;
using core::PeerId;

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";
inline constexpr size_t kMaxMsgSize = 4 * 1024;
inline constexpr int kMaxAttempts = 3;

extern const base::Error ErrNoPublicAddrs;  // "no public addresses to offer"
extern const base::Error ErrNoPeerAddrs;    // "peer sent no usable addresses"
extern const base::Error ErrClosed;         // "hole punch service closed"

struct Options {
  static constexpr std::chrono::seconds kDefaultStreamTimeout{60};
  static constexpr std::chrono::seconds kDefaultDialTimeout{5};
  static constexpr size_t kDefaultMaxDialAddrs = 8;
  static constexpr std::chrono::seconds kDefaultExchangeWindow{60};
  static constexpr int kDefaultMaxResponding = 8;

  // The addresses we offer and dial: public ones when empty. Relayed
  // addresses are never offered or dialed.
  std::function<bool(const Multiaddr&)> addrFilter;
  // Our own addresses to offer. When empty, the host's own ones (listen
  // and confirmed observed addresses), not its advertised list: an address
  // factory may hold that back (the relay finder's keeps it for 30 s, so an
  // address confirmed after a reservation would be missing that long).
  std::function<std::vector<Multiaddr>()> ownAddrs;
  // The whole coordination exchange must end within this.
  std::chrono::nanoseconds streamTimeout = kDefaultStreamTimeout;
  // Each round of direct dials.
  std::chrono::nanoseconds dialTimeout = kDefaultDialTimeout;
  // Upgrade inbound relayed connections on their own once identified.
  bool automatic = true;
  // Addresses dialed per round at most.
  size_t maxDialAddrs = kDefaultMaxDialAddrs;
  // Exchanges with one peer (either side's) at most kMaxAttempts per window.
  std::chrono::nanoseconds exchangeWindow = kDefaultExchangeWindow;
  // Exchanges answered at once, over every peer.
  int maxResponding = kDefaultMaxResponding;
  base::Clock* clock = &base::RealClock();
};

class Service {
 public:
  explicit Service(host::Host& h, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Tries to get a direct connection to p, with whom we have a relayed one.
  // Succeeds at once when a direct connection exists.
  asio::awaitable<base::Error> DirectConnect(PeerId p);

  // Hole punches that ended with a direct connection, and that failed.
  uint64_t Successes() const { return successes_.load(); }
  uint64_t Failures() const { return failures_.load(); }

  // Unregisters from the host and waits for every task.
  asio::awaitable<void> Close();

 private:
  class Watcher;
  struct Exchange {
    std::vector<Multiaddr> addrs;
    std::chrono::nanoseconds rtt;
  };

  // How an automatic upgrade ended.
  enum class Outcome { kDirect, kPunchFailed, kNotPunched };

  bool HasDirect(const PeerId& p) const;
  // Whether we start the upgrade with p over our inbound relayed connection:
  // not when p reached us through a relay and we reached p too (p got an
  // inbound one as well) and p's id is the lower.
  bool Initiates(const PeerId& p) const;
  std::vector<Multiaddr> OwnAddrs() const;
  std::vector<Multiaddr> Usable(const std::vector<Multiaddr>& in) const;
  void Spawn(asio::awaitable<void> task);
  // Starts the automatic upgrade over p's inbound relayed connection when
  // it has not run there yet, or ended without punching and may go again.
  void MaybeUpgrade(const PeerId& p);
  // Our addresses changed: the upgrades that ended for want of addresses
  // go again.
  void OnAddrsChanged();
  // A peer was identified: the upgrade over its relayed connection, and
  // OnAddrsChanged when what we would offer changed with it (identify is
  // how observed addresses get confirmed, whether or not the advertised
  // list shows them yet).
  void OnIdentified(const PeerId& p);
  asio::awaitable<base::Error> Connect(PeerId p, bool automatic, Outcome& out);
  asio::awaitable<void> Handle(std::unique_ptr<host::Stream> s);
  asio::awaitable<base::Result<Exchange>> Initiate(PeerId p);
  asio::awaitable<base::Result<Exchange>> InitiateOn(host::Stream& s, std::vector<Multiaddr> ours);
  // The responder's side of the exchange: the peer's usable addresses.
  asio::awaitable<base::Result<std::vector<Multiaddr>>> RespondOn(host::Stream& s);
  asio::awaitable<base::Error> Punch(PeerId p, std::vector<Multiaddr> addrs, bool client);

  host::Host& h_;
  Options opts_;
  base::Context root_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::unique_ptr<Watcher> watcher_;
  uint64_t subscription_ = 0;

  // Starts an exchange with p if its budget allows; EndExchange when done.
  bool BeginExchange(const PeerId& p, bool responder);
  void EndExchange(const PeerId& p, bool responder);
  // Starts a round of plain direct dials to p's own addresses if its budget
  // allows: kMaxAttempts per window, whoever asks.
  bool BeginDirectDials(const PeerId& p);

  struct Budget {
    bool responding = false;
    std::vector<base::TimePoint> recent;  // exchange starts within the window
  };

  mutable std::mutex mu_;
  std::map<PeerId, Budget> budgets_;
  // Starts of plain direct dial rounds within the window, per peer.
  std::map<PeerId, std::vector<base::TimePoint>> dialBudgets_;
  int responding_ = 0;
  std::set<PeerId> active_;        // peers with a DirectConnect running
  // The relayed connections an automatic upgrade ran on, by id.
  struct Tried {
    PeerId peer;
    bool running = true;
    bool retryable = false;  // ended before punching: goes again on a change
    bool changedMeanwhile = false;  // our addresses changed while it ran
    int retries = 0;
  };
  std::map<uint64_t, Tried> triedConns_;
  std::vector<Multiaddr> lastOwn_;  // what OnIdentified saw we would offer
  bool closed_ = false;

  std::atomic<int> tasks_{0};
  std::atomic<uint64_t> successes_{0}, failures_{0};
};

}  // namespace libp2p::protocol::holepunch
