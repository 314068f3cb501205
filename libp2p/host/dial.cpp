// Dialing: a peer's addresses resolved and ranked, then raced in rank order
// (Connect, which collapses concurrent dials and backs off after failures),
// all at once (DialDirect, for hole punching), or once to probe (ProbeDial).
#include "libp2p/host/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/host/host_internal.h"

namespace libp2p::host {

using detail::Log;
using std::chrono::steady_clock;

namespace {

constexpr int kMaxBackoffFactor = 16;

// The dials of one Connect, started one after another in rank order: the
// next starts when every one started so far has failed, or kDialStagger
// after the previous one began. A QUIC address with nothing behind it gives
// no answer at all (the ICMP error does not reach an unconnected socket), so
// waiting for each attempt to end would cost a whole handshake time-out.
constexpr auto kDialStagger = std::chrono::milliseconds(250);

struct DialRace {
  explicit DialRace(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::mutex mu;  // guards everything but wake
  size_t started = 0, finished = 0;
  bool won = false;
  bool staggerDue = false;
  uint64_t staggerGen = 0;
  std::vector<base::Error> errs;
  core::AsyncSignal wake;
};

}  // namespace

void RankDialAddrs(std::vector<Multiaddr>& addrs) {
  auto rank = [](const Multiaddr& m) {
    int where = core::IsLoopback(m) ? 0 : core::IsPrivate(m) ? 1 : 2;
    if (core::IsRelayAddr(m)) where += 3;
    int how = m.HasProtocol(core::kQuicV1) ? 0
              : m.HasProtocol(core::kWs)   ? 2
              : m.HasProtocol(core::kTcp)  ? 1
                                           : 3;
    return where * 4 + how;
  };
  std::stable_sort(addrs.begin(), addrs.end(),
                   [&](const Multiaddr& x, const Multiaddr& y) { return rank(x) < rank(y); });
}

void CapDialAddrs(std::vector<Multiaddr>& ranked, size_t maxDirect, size_t maxRelayed) {
  size_t direct = 0, relayed = 0;
  std::erase_if(ranked, [&](const Multiaddr& a) {
    return core::IsRelayAddr(a) ? ++relayed > maxRelayed : ++direct > maxDirect;
  });
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Host::DialAddr(
    base::Context parent, PeerId p, Multiaddr addr, std::optional<bool> simultaneousClient,
    bool freshPort, bool mayPunch) {
  auto* t = TransportFor(addr, false);
  if (!t) co_return transport::NoTransportFor(addr);
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.dialTimeout);
  base::Result<std::unique_ptr<core::MuxedConn>> mc = ErrNoConnection;
  if (simultaneousClient)
    mc = co_await t->DialSimultaneous(ctx, addr, &p, *simultaneousClient);
  else if (freshPort)
    mc = co_await t->DialFromFreshPort(ctx, addr, &p);
  else if (mayPunch)
    mc = co_await t->DialMayPunch(ctx, addr, &p);
  else
    mc = co_await t->Dial(ctx, addr, &p);
  cancel();
  if (!mc) co_return mc.error();
  // Whatever the transport checked, a connection to someone else is no
  // connection to p.
  if ((*mc)->RemotePeer() != p) {
    PeerId got = (*mc)->RemotePeer();
    (void)co_await (*mc)->Close();
    co_return base::Errorf("dial {}: peer id mismatch: expected {}, got {}", addr.ToString(),
                           p.ToString(), got.ToString());
  }
  auto c = AddConn(std::move(*mc), Direction::kOutbound);
  if (!c) co_return ErrHostClosed;
  co_return c;
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> Host::Resolve(base::Context ctx,
                                                                    Multiaddr a) {
  if (!core::IsDnsAddr(a)) co_return std::vector<Multiaddr>{a};
  // c-ares lookups block; run them on a thread of their own.
  asio::thread_pool pool(1);
  auto dns = dns_;
  // A named local, not a temporary inside the co_await: GCC 12 destroys a
  // capturing lambda passed as a temporary there twice (a double free of the
  // captured address, seen with every /dnsaddr/ bootstrap).
  auto fn = [ctx, dns,
             a]() -> asio::awaitable<std::optional<base::Result<std::vector<Multiaddr>>>> {
    co_return core::ResolveMultiaddr(ctx, *dns, a);
  };
  auto r = co_await asio::co_spawn(pool, std::move(fn), asio::use_awaitable);
  pool.join();
  co_return std::move(*r);
}

asio::awaitable<base::Error> Host::DialPeer(base::Context ctx, PeerId p,
                                            std::vector<Multiaddr> addrs) {
  std::vector<Multiaddr> dialable;
  base::Error lastErr;
  for (const auto& a : addrs) {
    auto resolved = co_await Resolve(ctx, a);
    if (!resolved) {
      lastErr = resolved.error();
      continue;
    }
    for (auto& r : *resolved) {
      Multiaddr clean = r;
      // Only a trailing /p2p names the peer; the one inside a circuit
      // address names its relay.
      if (auto last = r.Last(); last && last->Code() == core::kP2p) {
        if (r.GetPeerId() != p) continue;
        clean = r.DecapsulateCode(core::kP2p);
      }
      if (!TransportFor(clean, false)) {
        lastErr = transport::NoTransportFor(clean);
        continue;
      }
      if (std::find(dialable.begin(), dialable.end(), clean) == dialable.end())
        dialable.push_back(clean);
    }
  }
  if (dialable.empty()) co_return lastErr ? lastErr : ErrNoAddresses;
  RankDialAddrs(dialable);
  // A peer reachable through a relay is one we may hole punch with next:
  // its direct dials keep what the punch will need (DialMayPunch).
  bool mayPunch = false;
  for (const auto& a : dialable) mayPunch = mayPunch || core::IsRelayAddr(a);
  for (const auto& c : ConnsToPeer(p))
    mayPunch = mayPunch || (!c->IsClosed() && core::IsRelayAddr(c->RemoteMultiaddr()));
  CapDialAddrs(dialable, opts_.maxDirectDialAddrs, opts_.maxRelayDialAddrs);

  auto race = std::make_shared<DialRace>(ex_);
  auto [rctx, rcancel] = base::WithCancel(ctx);
  asio::steady_timer stagger(ex_);
  size_t next = 0;
  for (;;) {
    bool start = false;
    {
      std::lock_guard l(race->mu);
      if (race->won) break;
      bool more = next < dialable.size() && !ctx.Done();
      if (!more && race->finished == race->started) break;
      start = more && (race->finished == race->started || race->staggerDue);
      if (start) {
        ++race->started;
        race->staggerDue = false;
        ++race->staggerGen;
      }
    }
    if (!start) {
      co_await race->wake.Wait();
      continue;
    }
    Multiaddr a = dialable[next++];
    Spawn([](Host* self, std::shared_ptr<DialRace> race, base::Context rctx, PeerId p, Multiaddr a,
             bool mayPunch) -> asio::awaitable<void> {
      // A slower attempt that also gets through keeps its connection: the
      // peer may already have taken it for its streams, and closing it would
      // reset them. It is one more connection to the peer, like one the peer
      // dialed itself.
      auto c = co_await self->DialAddr(rctx, p, a, std::nullopt, false, mayPunch);
      {
        std::lock_guard l(race->mu);
        ++race->finished;
        if (!c)
          race->errs.push_back(base::Wrapf(c.error(), "dial {}", a.ToString()));
        else
          race->won = true;
      }
      race->wake.Notify();
    }(this, race, rctx, p, std::move(a), mayPunch));
    uint64_t gen;
    {
      std::lock_guard l(race->mu);
      gen = race->staggerGen;
    }
    stagger.expires_after(kDialStagger);
    stagger.async_wait([race, gen](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard l(race->mu);
        if (race->staggerGen == gen) race->staggerDue = true;
      }
      race->wake.Notify();
    });
  }
  stagger.cancel();
  // The attempts still under way end with the race; their tasks are the
  // host's, so Close waits for them.
  rcancel();
  std::lock_guard l(race->mu);
  if (race->won) co_return base::Error();
  if (ctx.Done()) co_return ctx.Err();
  co_return base::WithCause(
      fmt::format("failed to dial {}: {}", p.ToString(), base::Join(race->errs).Message()),
      race->errs.empty() ? ErrNoAddresses : race->errs.back());
}

asio::awaitable<base::Error> Host::Connect(base::Context ctx, AddrInfo info) {
  if (info.ID == id_) co_return ErrDialToSelf;
  if (!info.Addrs.empty()) AddAddrs(info.ID, info.Addrs, Options::kTempAddrTTL);
  // A limited connection counts: dialing again would only add another
  // circuit. Streams that need an unlimited one refuse it in NewStream.
  if (BestConn(info.ID, true)) co_return base::Error();
  std::shared_ptr<PendingDial> pending;
  bool leader = false;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrHostClosed;
    auto it = dialing_.find(info.ID);
    if (it != dialing_.end()) {
      pending = it->second;
    } else {
      auto b = backoff_.find(info.ID);
      if (b != backoff_.end() && b->second.until > steady_clock::now()) co_return ErrDialBackoff;
      pending = std::make_shared<PendingDial>();
      auto [dctx, finish] = base::WithCancel(base::Context::Background());
      pending->done = dctx;
      pending->finish = finish;
      dialing_[info.ID] = pending;
      leader = true;
    }
  }
  if (!leader) {
    // Wait for the dial in flight, or for our own context.
    base::Context done = pending->done;
    auto [wctx, wcancel] = base::WithCancel(ctx);
    base::Subscription sub = done.OnDone(wcancel);
    co_await wctx.AsyncWait();
    if (!done.Done()) co_return ctx.Err();
    std::lock_guard l(mu_);
    co_return pending->err;
  }
  base::Error err = co_await DialPeer(ctx, info.ID, PeerAddrs(info.ID));
  if (err) Log().Debugf("dial {} failed: {}", info.ID.ToString(), err.Message());
  {
    std::lock_guard l(mu_);
    pending->err = err;
    dialing_.erase(info.ID);
    if (err && !ctx.Done()) {
      auto& b = backoff_[info.ID];
      int factor = std::min(1 << std::min(b.failures, 4), kMaxBackoffFactor);
      b.until = steady_clock::now() + opts_.dialBackoff * factor;
      ++b.failures;
    }
  }
  pending->finish();
  co_return err;
}

asio::awaitable<base::Error> Host::ProbeDial(base::Context ctx, PeerId p, Multiaddr addr) {
  auto* t = TransportFor(addr, false);
  if (!t) co_return transport::NoTransportFor(addr);
  auto [dctx, cancel] = base::WithTimeout(ctx, opts_.dialTimeout);
  auto mc = co_await t->Dial(dctx, addr, &p);
  cancel();
  if (!mc) co_return mc.error();
  base::Error err;
  if ((*mc)->RemotePeer() != p) err = base::Errorf("dial {}: peer id mismatch", addr.ToString());
  (void)co_await (*mc)->Close();
  co_return err;
}

asio::awaitable<base::Error> Host::DialDirect(base::Context ctx, PeerId p,
                                              std::vector<Multiaddr> addrs,
                                              std::optional<bool> simultaneousClient) {
  if (p == id_) co_return ErrDialToSelf;
  std::vector<Multiaddr> dialable;
  base::Error lastErr;
  for (const auto& a : addrs) {
    Multiaddr clean = a;
    if (auto id = a.GetPeerId()) {
      if (*id != p) continue;
      clean = a.DecapsulateCode(core::kP2p);
    }
    if (core::IsRelayAddr(clean)) continue;
    if (!TransportFor(clean, false)) {
      lastErr = transport::NoTransportFor(clean);
      continue;
    }
    if (std::find(dialable.begin(), dialable.end(), clean) == dialable.end())
      dialable.push_back(clean);
  }
  if (dialable.empty()) co_return lastErr ? lastErr : ErrNoAddresses;
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrHostClosed;
  }
  // Every dial starts now (a simultaneous open needs all of them out at
  // once); the dials outlive this call only until they see the cancel.
  struct Race {
    std::mutex mu;
    size_t pending = 0;
    bool won = false;
    std::vector<base::Error> errs;
    std::shared_ptr<core::AsyncSignal> done;
  };
  auto race = std::make_shared<Race>();
  race->pending = dialable.size();
  race->done = std::make_shared<core::AsyncSignal>(ex_);
  auto [rctx, rcancel] = base::WithCancel(ctx);
  for (const auto& a : dialable) {
    Spawn([](Host* self, std::shared_ptr<Race> race, base::Context rctx, PeerId p, Multiaddr a,
             std::optional<bool> sc) -> asio::awaitable<void> {
      // A plain direct dial often precedes a hole punch to the same
      // address: it leaves from a fresh port (see DialFromFreshPort).
      auto c = co_await self->DialAddr(rctx, p, a, sc, !sc.has_value());
      std::lock_guard l(race->mu);
      --race->pending;
      if (c)
        race->won = true;
      else
        race->errs.push_back(base::Wrapf(c.error(), "dial {}", a.ToString()));
      race->done->Notify();
    }(this, race, rctx, p, a, simultaneousClient));
  }
  for (;;) {
    co_await race->done->Wait();
    std::lock_guard l(race->mu);
    if (race->won) break;
    if (race->pending == 0) {
      rcancel();
      co_return base::WithCause(fmt::format("failed to dial {} directly: {}", p.ToString(),
                                            base::Join(race->errs).Message()),
                                race->errs.back());
    }
  }
  rcancel();
  co_return base::Error();
}
}  // namespace libp2p::host
