// Connections: accepted and dialed ones added to the table, each one's
// stream-accept loop and its removal, the queries over the table, and the
// connection manager's trimming.
#include "libp2p/host/host.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "libp2p/host/host_internal.h"
#include "libp2p/host/stale_conn.h"

namespace libp2p::host {

using detail::Log;
using std::chrono::steady_clock;

namespace {
Connectedness ConnectednessOf(const std::vector<std::shared_ptr<Conn>>& conns) {
  if (conns.empty()) return Connectedness::kNotConnected;
  for (const auto& c : conns)
    if (!c->Limited()) return Connectedness::kConnected;
  return Connectedness::kLimited;
}
}  // namespace

Connectedness Host::ConnectednessTo(const PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return Connectedness::kNotConnected;
  return ConnectednessOf(it->second);
}

std::vector<std::shared_ptr<Conn>> Host::ConnsToPeer(const PeerId& p) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return {};
  return it->second;
}

std::vector<std::shared_ptr<Conn>> Host::Conns() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Conn>> out;
  for (const auto& [p, cs] : conns_) out.insert(out.end(), cs.begin(), cs.end());
  return out;
}

std::vector<PeerId> Host::Peers() const {
  std::lock_guard l(mu_);
  std::vector<PeerId> out;
  for (const auto& [p, cs] : conns_)
    if (!cs.empty()) out.push_back(p);
  return out;
}

std::shared_ptr<Conn> Host::BestConn(const PeerId& p, bool allowLimited) const {
  std::lock_guard l(mu_);
  auto it = conns_.find(p);
  if (it == conns_.end()) return nullptr;
  // Direct, then relayed without limits, then limited. Of the direct ones
  // the oldest, but not one whose probe for life has missed a ping while
  // another is there: a peer that restarted comes back on a new connection
  // while its old one may be dead (AddConn).
  std::shared_ptr<Conn> direct, suspect, relayed, limited;
  for (const auto& c : it->second) {
    if (c->IsClosed()) continue;
    if (c->Limited()) {
      limited = c;
    } else if (core::IsRelayAddr(c->RemoteMultiaddr())) {
      relayed = c;
    } else if (c->suspect_) {
      suspect = c;
    } else if (!direct) {
      direct = c;
    }
  }
  if (direct) return direct;
  if (suspect) return suspect;
  if (relayed) return relayed;
  return allowLimited ? limited : nullptr;
}

void Host::TrimConnections() {
  std::vector<connmgr::ConnInfo> infos;
  std::vector<std::shared_ptr<Conn>> all = Conns();
  if (all.size() <= cm_.GetConfig().high_water) return;
  for (const auto& c : all)
    infos.push_back({c->Id(), c->RemotePeer(), c->Opened(), cm_.IsProtected(c->RemotePeer()),
                     cm_.PeerValue(c->RemotePeer())});
  auto victims = cm_.TrimCandidates(std::move(infos), steady_clock::now());
  for (const auto& c : all) {
    if (std::find(victims.begin(), victims.end(), c->Id()) == victims.end()) continue;
    Spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<void> { (void)co_await c->Close(); }(c));
  }
}

asio::awaitable<void> Host::TrimLoop(std::shared_ptr<LoopAnchor> anchor,
                                     std::shared_ptr<core::AsyncSignal> wake,
                                     std::chrono::nanoseconds every) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(every);
    t.async_wait([wake](const boost::system::error_code& ec) {
      if (!ec) wake->Notify();
    });
    co_await wake->Wait();
    t.cancel();
    std::lock_guard a(anchor->mu);
    Host* self = anchor->host;
    if (!self) co_return;
    {
      std::lock_guard l(self->mu_);
      if (self->closed_) co_return;
    }
    self->TrimConnections();
  }
}

asio::awaitable<void> Host::AcceptLoop(std::shared_ptr<LoopAnchor> anchor,
                                       transport::Listener* l) {
  for (;;) {
    // The listener is only touched while the host (its owner) is there;
    // the accept, once made, does without it.
    std::optional<asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>>> next;
    {
      std::lock_guard a(anchor->mu);
      if (!anchor->host) co_return;
      next.emplace(l->Accept());
    }
    auto c = co_await std::move(*next);
    std::unique_ptr<core::MuxedConn> orphan;
    {
      std::lock_guard a(anchor->mu);
      Host* self = anchor->host;
      if (self && c) {
        self->AddConn(std::move(*c), Direction::kInbound);
        continue;
      }
      if (self) {
        for (auto* n : self->NotifieesCopy()) n->ListenClose(l->Addr());
      } else if (c) {
        orphan = std::move(*c);  // handed over as the host went
      }
    }
    if (orphan) (void)co_await orphan->Close();
    co_return;
  }
}

std::shared_ptr<Conn> Host::AddConn(std::unique_ptr<core::MuxedConn> mc, Direction dir) {
  auto c = std::make_shared<Conn>(std::move(mc), dir);
  const PeerId peer = c->RemotePeer();
  Connectedness before, after;
  bool first = false;
  std::vector<std::shared_ptr<Conn>> older, excess;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      Spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<void> { (void)co_await c->Close(); }(c));
      return nullptr;
    }
    c->id_ = nextId_++;
    auto& list = conns_[peer];
    std::vector<std::shared_ptr<Conn>> open;
    for (const auto& o : list)
      if (!o->IsClosed()) open.push_back(o);
    // Past the cap the oldest go: a peer that restarted comes back on the
    // newest, and one that keeps connecting gets no more than its share.
    const size_t keep = opts_.maxConnsPerPeer > 0 ? opts_.maxConnsPerPeer - 1 : 0;
    if (open.size() > keep) {
      excess.assign(open.begin(), open.end() - keep);
      open.erase(open.begin(), open.end() - keep);
      // Closed below: no probe is spent on them.
      for (auto& o : excess) o->probedFor_ = UINT64_MAX;
    }
    before = ConnectednessOf(list);
    list.push_back(c);
    after = ConnectednessOf(list);
    // Of the others, the oldest few, within the peer's probe budget.
    if (!open.empty()) older = PickStaleProbesLocked(peer);
    first = list.size() == 1;
    backoff_.erase(peer);
  }
  for (auto& o : excess) {
    Log().Debugf("closing the oldest connection to {} at {}: more than {} connections",
                 peer.ToString(), o->RemoteMultiaddr().ToString(), opts_.maxConnsPerPeer);
    Spawn([](std::shared_ptr<Conn> o) -> asio::awaitable<void> { (void)co_await o->Close(); }(o));
  }
  // A connected peer is never forgotten by the peerstore's bound.
  if (first) ps_.Pin(peer);
  (void)ps_.AddPubKey(peer, c->RemotePublicKey());
  // While connected, the address we reached the peer at stays known.
  if (dir == Direction::kOutbound)
    ps_.AddAddr(peer, c->RemoteMultiaddr(), peerstore::kConnectedAddrTTL);
  Log().Debugf("connected to {} at {} ({})", peer.ToString(), c->RemoteMultiaddr().ToString(),
               dir == Direction::kInbound ? "inbound" : "outbound");
  for (auto* n : NotifieesCopy()) n->Connected(c);
  if (before != after) Emit(EvtPeerConnectednessChanged{peer, after});
  Spawn(ConnLoop(c));
  Spawn(RunIdentify(c));
  // A live host reuses the connection it has to a peer, so a new one from a
  // peer we hold a connection to hints that the peer restarted and the old
  // one may be dead (stale_conn.h).
  StartStaleProbes(std::move(older));
  TrimConnections();
  return c;
}

std::vector<std::shared_ptr<Conn>> Host::PickStaleProbesLocked(const PeerId& peer) {
  std::vector<std::shared_ptr<Conn>> picked;
  auto it = conns_.find(peer);
  if (it == conns_.end() || it->second.size() < 2) return picked;
  const auto& list = it->second;  // oldest first
  const uint64_t newest = list.back()->id_;
  const auto& cfg = opts_.staleProbe;
  const double burst = std::max(cfg.perInterval, 0);
  auto& b = staleProbes_[peer];
  const auto now = opts_.clock->Now();
  if (b.at == base::TimePoint{}) {
    b.tokens = burst;
  } else if (cfg.interval.count() > 0) {
    const double refill =
        burst * double(std::chrono::nanoseconds(now - b.at).count()) / double(cfg.interval.count());
    b.tokens = std::min(burst, b.tokens + refill);
  }
  b.at = now;
  bool wanting = false;
  for (const auto& o : list) {
    if (o->id_ == newest) break;
    if (o->IsClosed() || o->probedFor_ >= newest) continue;
    if (b.tokens < 1) {
      wanting = true;
      break;
    }
    // One probe at a time on a connection; one under way already counts.
    if (o->probing_.exchange(true)) continue;
    b.tokens -= 1;
    o->probedFor_ = newest;
    picked.push_back(o);
  }
  if (wanting && !b.retryArmed && burst > 0 && cfg.interval.count() > 0) {
    const auto wait = std::chrono::nanoseconds(
        int64_t((1 - b.tokens) * double(cfg.interval.count()) / burst) + 1);
    const auto when = now + std::chrono::duration_cast<base::TimePoint::duration>(wait);
    b.retryArmed = true;
    if (b.retry) {
      b.retry->Reset(when);
    } else {
      b.retry = opts_.clock->NewFuncTimer(when, [anchor = anchor_, peer](base::TimePoint) {
        std::lock_guard a(anchor->mu);
        if (anchor->host) anchor->host->SpawnAnchored(RetryStaleProbes(anchor, peer));
      });
    }
  }
  return picked;
}

asio::awaitable<void> Host::RetryStaleProbes(std::shared_ptr<LoopAnchor> anchor, PeerId peer) {
  std::lock_guard a(anchor->mu);
  Host* self = anchor->host;
  if (!self) co_return;
  std::vector<std::shared_ptr<Conn>> older;
  {
    std::lock_guard l(self->mu_);
    if (self->closed_) co_return;
    auto it = self->staleProbes_.find(peer);
    if (it == self->staleProbes_.end()) co_return;
    it->second.retryArmed = false;
    older = self->PickStaleProbesLocked(peer);
  }
  self->StartStaleProbes(std::move(older));
}

// Each connection chosen is probed, one probe at a time, and closed only
// when it showed no life at all.
void Host::StartStaleProbes(std::vector<std::shared_ptr<Conn>> older) {
  for (auto& o : older) {
    Spawn([](Host* self, std::shared_ptr<Conn> old) -> asio::awaitable<void> {
      const bool alive = co_await ShowsLife(base::Context::Background(), *old->mc_,
                                            self->opts_.staleProbe, [&] { old->suspect_ = true; });
      old->suspect_ = false;
      old->probing_ = false;
      if (alive || old->IsClosed()) co_return;
      {
        std::lock_guard l(self->mu_);
        if (self->closed_) co_return;
      }
      Log().Infof("closing the older connection to {} at {}: the peer connected again, and {} "
                  "pings went unanswered with nothing arriving",
                  old->RemotePeer().ToString(), old->RemoteMultiaddr().ToString(),
                  std::max(self->opts_.staleProbe.attempts, 1));
      (void)co_await old->Close();
    }(this, std::move(o)));
  }
}

asio::awaitable<void> Host::ConnLoop(std::shared_ptr<Conn> c) {
  for (;;) {
    auto s = co_await c->mc_->AcceptStream();
    if (!s) break;
    Spawn(HandleInbound(c, std::move(*s)));
  }
  (void)co_await c->mc_->Close();
  bool last = false;
  Connectedness before = Connectedness::kNotConnected, after = before;
  StaleProbeBudget gone;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(c->RemotePeer());
    if (it != conns_.end()) {
      before = ConnectednessOf(it->second);
      std::erase(it->second, c);
      after = ConnectednessOf(it->second);
      if (it->second.empty()) {
        conns_.erase(it);
        lastPush_.erase(c->RemotePeer());
        // Its retry timer goes once the lock is released.
        if (auto n = staleProbes_.extract(c->RemotePeer())) gone = std::move(n.mapped());
        last = true;
      }
    }
  }
  Log().Debugf("disconnected from {} at {}", c->RemotePeer().ToString(),
               c->RemoteMultiaddr().ToString());
  if (last) {
    ps_.UpdateAddrs(c->RemotePeer(), peerstore::kConnectedAddrTTL,
                    peerstore::kRecentlyConnectedAddrTTL);
    ps_.Unpin(c->RemotePeer());
  }
  for (auto* n : NotifieesCopy()) n->Disconnected(c);
  if (before != after) Emit(EvtPeerConnectednessChanged{c->RemotePeer(), after});
}

asio::awaitable<void> Host::ClosePeer(PeerId p) {
  for (auto& c : ConnsToPeer(p)) (void)co_await c->Close();
}
}  // namespace libp2p::host
