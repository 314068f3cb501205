// A scripted host for the relay finder's tests: peers that connect or not,
// speak the hop protocol or not, grant reservations of a given lifetime or
// refuse them, with every call counted.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing.h"
#include "libp2p/core/key.h"
#include "libp2p/host/autorelay/autorelay.h"

namespace libp2p::host::autorelay {

// Lets tests reach the engine's tables.
class RelayFinderTestPeer {
 public:
  // Installs a reservation directly with only its expiration set, so the fake host records no
  // Connect or Reserve for it.
  static void AddRelay(relayFinder& rf, const PeerId& p, TimePoint expiration) {
    std::lock_guard lk(rf.relayMx);
    rf.relays[p] = circuitv2Reservation{expiration, {}, {}, {}};
  }
  // The next relayAddrs call then rebuilds its address list from the relays.
  static void ClearCache(relayFinder& rf) {
    std::lock_guard lk(rf.relayMx);
    rf.cachedAddrs.reset();
  }
  // A background context never ends, so the check runs until the host answers.
  static base::Result<bool> TryNode(relayFinder& rf, const AddrInfo& pi) {
    return rf.tryNode(base::Context::Background(), pi);
  }
};

namespace testing {

inline PeerId NewPeer() {
  // A fresh Ed25519 key on each call gives each test peer a distinct id.
  return PeerId::FromPublicKey(core::GenerateEd25519Key().value().GetPublic());
}

inline Multiaddr Addr(std::string_view s) { return Multiaddr::FromString(s).value(); }

// Polls cond for up to 5 s of real time (the engine's threads run on
// their own schedule after a virtual-time step).
inline bool Eventually(const std::function<bool()>& cond) {
  return base::testing::Eventually(cond, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

// The defaults describe a working relay: the dial succeeds, it speaks hop, and it grants one-hour
// reservations at a single public TCP address.
struct FakePeer {
  bool connectFails = false;
  bool relayedOnly = false;  // its only connection runs through another relay
  bool hop = true;
  bool protocolQueryFails = false;
  bool reserveFails = false;
  Duration lifetime = std::chrono::hours(1);
  std::vector<Multiaddr> addrs = {Addr("/ip4/1.2.3.4/tcp/4001")};
};

class FakeHost : public Host {
 public:
  explicit FakeHost(base::Clock& clock) : clock_(clock) {}

  void AddPeer(const PeerId& p, FakePeer fp) {
    std::lock_guard lk(mu_);
    peers_[p] = std::move(fp);
  }
  void SetLifetime(const PeerId& p, Duration d) {
    std::lock_guard lk(mu_);
    peers_[p].lifetime = d;
  }
  void SetReserveFails(const PeerId& p, bool fails) {
    std::lock_guard lk(mu_);
    peers_[p].reserveFails = fails;
  }
  // Drops the connection and tells the subscribers.
  void Disconnect(const PeerId& p) {
    // Handlers are copied under mu_ and called after it is released, so a handler may call back
    // into the fake host without deadlocking.
    std::vector<ConnectednessHandler> hs;
    {
      std::lock_guard lk(mu_);
      connected_.erase(p);
      for (auto& [t, h] : subs_) hs.push_back(h);
    }
    for (auto& h : hs) h(p, Connectedness::kNotConnected);
  }
  int Connects(const PeerId& p) {
    std::lock_guard lk(mu_);
    return connects_[p];
  }
  std::vector<TimePoint> Reserves(const PeerId& p) {
    std::lock_guard lk(mu_);
    return reserves_[p];
  }
  int TotalReserves() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [p, v] : reserves_) n += static_cast<int>(v.size());
    return n;
  }
  bool IsProtected(const PeerId& p) {
    std::lock_guard lk(mu_);
    return protected_.count(p) > 0;
  }
  int AddressChanges() {
    std::lock_guard lk(mu_);
    return addrChanges_;
  }
  size_t Subscribers() {
    std::lock_guard lk(mu_);
    return subs_.size();
  }
  bool failSubscribe = false;

  base::Result<uint64_t> SubscribeConnectedness(std::string, ConnectednessHandler h) override {
    // With failSubscribe set, every subscription fails and no handler is stored.
    if (failSubscribe) return base::New("bus closed");
    std::lock_guard lk(mu_);
    // Tokens start at 1 and only grow, so an unsubscribed token is never handed out again.
    subs_[++nextSub_] = std::move(h);
    return nextSub_;
  }
  void Unsubscribe(uint64_t token) override {
    std::lock_guard lk(mu_);
    subs_.erase(token);
  }
  base::Error Connect(const base::Context&, const AddrInfo& info) override {
    std::lock_guard lk(mu_);
    // Counted before the outcome, so refused dials are counted too.
    connects_[info.ID]++;
    auto it = peers_.find(info.ID);
    // A peer never added is refused just like one with connectFails.
    if (it == peers_.end() || it->second.connectFails) return base::New("dial refused");
    connected_.insert(info.ID);
    return {};
  }
  std::vector<ConnInfo> ConnsToPeer(const PeerId& p) override {
    std::lock_guard lk(mu_);
    if (!connected_.count(p)) return {};
    const auto& fp = peers_[p];
    // A relayedOnly peer shows a single connection whose remote address is a circuit address
    // through relayOfRelays_.
    if (fp.relayedOnly)
      return {ConnInfo{
          1, Addr("/ip4/1.2.3.4/tcp/4001/p2p/" + relayOfRelays_.ToString() + "/p2p-circuit")}};
    // Otherwise connection 1 reports the peer's first address, or a fixed fallback when the peer
    // has none.
    return {ConnInfo{1, fp.addrs.empty() ? Addr("/ip4/1.2.3.4/tcp/1") : fp.addrs[0]}};
  }
  Connectedness ConnectednessTo(const PeerId& p) override {
    std::lock_guard lk(mu_);
    return connected_.count(p) ? Connectedness::kConnected : Connectedness::kNotConnected;
  }
  // Identify is treated as finished at once for every peer.
  bool WaitIdentified(const base::Context&, const PeerId&, uint64_t) override { return true; }
  base::Result<std::vector<std::string>> SupportsProtocols(
      const PeerId& p, const std::vector<std::string>& protos) override {
    std::lock_guard lk(mu_);
    // operator[] inserts a default FakePeer for an unknown peer, so that peer reports hop support;
    // PeerAddrs and Reserve behave the same way.
    const auto& fp = peers_[p];
    if (fp.protocolQueryFails) return base::New("peerstore closed");
    // A peer without hop support answers with an empty list, not an error.
    if (!fp.hop) return std::vector<std::string>{};
    return protos;
  }
  std::vector<Multiaddr> PeerAddrs(const PeerId& p) override {
    std::lock_guard lk(mu_);
    return peers_[p].addrs;
  }
  void Protect(const PeerId& p, const std::string& tag) override {
    std::lock_guard lk(mu_);
    if (tag == kProtectTag) protected_.insert(p);
  }
  bool Unprotect(const PeerId& p, const std::string& tag) override {
    std::lock_guard lk(mu_);
    if (tag == kProtectTag) protected_.erase(p);
    // Returns false in every case, whether or not p was protected.
    return false;
  }
  void SignalAddressChange() override {
    std::lock_guard lk(mu_);
    addrChanges_++;
  }
  base::Result<circuitv2Reservation> Reserve(const base::Context&, const AddrInfo& relay) override {
    std::lock_guard lk(mu_);
    // Every attempt is recorded at the clock's Now, refused ones included.
    reserves_[relay.ID].push_back(clock_.Now());
    const auto& fp = peers_[relay.ID];
    if (fp.reserveFails) return base::New("reservation refused");
    // A relay states the expiry in its Unix time: the wall clock.
    return circuitv2Reservation{clock_.Wall() + fp.lifetime, fp.addrs, {}, {}};
  }
  AddrsFactory GetAddrsFactory() override {
    std::lock_guard lk(mu_);
    return factory_;
  }
  void SetAddrsFactory(AddrsFactory f) override {
    std::lock_guard lk(mu_);
    factory_ = std::move(f);
  }
  // What the host would advertise for the given listen addresses.
  std::vector<Multiaddr> Advertised(std::vector<Multiaddr> addrs) {
    // The factory is copied under mu_ and called outside it, so a factory that calls back into the
    // host does not deadlock.
    auto f = GetAddrsFactory();
    return f ? f(std::move(addrs)) : addrs;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::map<PeerId, FakePeer> peers_;
  std::set<PeerId> connected_;
  std::map<PeerId, int> connects_;
  std::map<PeerId, std::vector<TimePoint>> reserves_;
  std::set<PeerId> protected_;
  std::map<uint64_t, ConnectednessHandler> subs_;
  uint64_t nextSub_ = 0;
  int addrChanges_ = 0;
  AddrsFactory factory_;
  // Each FakeHost gets its own id for the relay that relayedOnly peers run through.
  PeerId relayOfRelays_ = NewPeer();
};

// A peer source over a fixed list, recording when it was called.
class StaticSource {
 public:
  StaticSource(base::Clock& clock, std::vector<PeerId> peers)
      : clock_(clock), peers_(std::move(peers)) {}
  PeerSource Source() {
    // The source captures this, so the StaticSource must outlive every engine that calls it.
    return [this](const base::Context&, int n) {
      std::lock_guard lk(mu_);
      calls_.push_back(clock_.Now());
      // k is min(list size, max(n, 0)): with 3 peers and n = 5, k = 3, and a negative n gives 0.
      size_t k = std::min(peers_.size(), static_cast<size_t>(std::max(n, 0)));
      // Capacity k lets all k TryPut calls succeed without a reader, and it is never below 1.
      auto ch = std::make_unique<base::Chan<AddrInfo>>(std::max<size_t>(k, 1));
      for (size_t i = 0; i < k; ++i)
        (void)ch->TryPut(AddrInfo{peers_[i], {Addr("/ip4/1.2.3.4/tcp/4001")}});
      // Closing at once means a reader gets the k records and then the end of the channel.
      ch->Close();
      return ch;
    };
  }
  std::vector<TimePoint> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<PeerId> peers_;
  std::vector<TimePoint> calls_;
};

}  // namespace testing
}  // namespace libp2p::host::autorelay
