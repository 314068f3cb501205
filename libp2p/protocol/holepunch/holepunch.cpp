/*
 * Upgrades relayed connections to direct ones by hole punching. Over a stream on the relayed path,
 * the initiator sends CONNECT with its public addresses, the responder answers with its own, and
 * the initiator measures the round trip and sends SYNC. The responder then dials at once, and the
 * initiator dials half a round trip later. The responder path is Handle, RespondOn, Punch;
 * automatic upgrades start on identification or address events and go through MaybeUpgrade,
 * Connect, Initiate, InitiateOn, Punch. Per-peer budgets, running punches and per-connection retry
 * state are shared under mu_. Host callbacks reach the service through an Alive record that Close
 * clears, and tasks_ counts running coroutines so Close can wait for them.
 */
#include "libp2p/protocol/holepunch/holepunch.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strand.h"
#include "libp2p/core/msgio.h"
#include "libp2p/protocol/holepunch/pb.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::protocol::holepunch {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

const base::Error ErrNoPublicAddrs = base::New("no public addresses to offer");
const base::Error ErrNoPeerAddrs = base::New("peer sent no usable addresses");
const base::Error ErrClosed = base::New("hole punch service closed");

namespace {

// Built once, on the first call.
const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("p2p-holepunch");
  return log;
}

// Reads and decodes one framed message and rejects any type but want. The error text calls every
// expected type other than CONNECT "SYNC".
asio::awaitable<base::Result<pb::HolePunch>> ReadMsg(core::MsgReader& r, pb::Type want) {
  auto body = co_await r.ReadMsg();
  if (!body) co_return body.error();
  auto m = pb::Decode(*body);
  if (!m) co_return m.error();
  if (m->type != want)
    co_return base::Errorf("expected a {} message, got type {}",
                           want == pb::Type::kConnect ? "CONNECT" : "SYNC", uint32_t(m->type));
  co_return std::move(*m);
}

// Frames one encoded message. SYNC is sent with an empty address list.
asio::awaitable<base::Error> WriteMsg(core::ByteStream& s, pb::Type type,
                                      std::vector<Multiaddr> addrs) {
  pb::HolePunch m{type, std::move(addrs)};
  const std::vector<uint8_t> body = pb::Encode(m);
  core::MsgWriter w(s);
  auto err = co_await w.WriteMsg(body);
  co_return err;
}

// Waits d unless ctx ends first; false then.
asio::awaitable<bool> Sleep(base::Context ctx, std::chrono::nanoseconds d) {
  // A zero or negative wait returns at once, true unless ctx has already ended.
  if (d.count() <= 0) co_return !ctx.Done();
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r =
      co_await base::OnStrand(t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.AsyncWait());
  // Index 0 means the timer finished first. A timer that fires just as ctx ends still yields
  // false.
  co_return r.index() == 0 && !ctx.Done();
}

// How long Connect keeps checking for a direct connection after its own dial failed.
constexpr std::chrono::milliseconds kListenerGrace{500};

// /ip4|ip6/.../tcp/... or /ip4|ip6/.../udp/.../quic-v1: what a hole punch dials.
bool PunchableKind(const Multiaddr& a) {
  // A component is a protocol with its value, so /ip4/A/tcp/P has two and /ip4/A/udp/P/quic-v1 has
  // three. DNS names and any trailing /p2p are rejected; Usable strips /p2p before calling this.
  auto c = a.Components();
  if (c.size() < 2 || (c[0].Code() != core::kIp4 && c[0].Code() != core::kIp6)) return false;
  if (c.size() == 2) return c[1].Code() == core::kTcp;
  return c.size() == 3 && c[1].Code() == core::kUdp && c[2].Code() == core::kQuicV1;
}

// The relay of a circuit address (.../p2p/R/p2p-circuit...).
std::optional<PeerId> RelayOf(const Multiaddr& circuit) {
  // Cutting at /p2p-circuit leaves .../p2p/R, whose peer id is the relay. The result is empty when
  // nothing before the circuit names a peer.
  return circuit.DecapsulateCode(core::kP2pCircuit).GetPeerId();
}

std::string Ms(std::chrono::nanoseconds d) {
  // For example, 1.5 ms is printed as "1.500ms".
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

// What the host's callbacks reach: cleared by Close, so a callback that the
// host had already picked up finds the service gone instead of freed.
struct Alive {
  // Callbacks hold mu for their whole call. Close clears svc under the same lock, so it waits for
  // any callback already running.
  std::mutex mu;
  Service* svc = nullptr;
};

class Service::Watcher final : public host::Notifiee {
 public:
  Watcher(std::shared_ptr<Alive> alive) : alive_(std::move(alive)) {}
  void Disconnected(const std::shared_ptr<host::Conn>& c) override {
    // Locks alive's mutex, then the service's mu_, the same order the event callback uses when its
    // calls take mu_. Forgetting the closed connection lets a running upgrade task find its entry
    // gone.
    std::lock_guard l(alive_->mu);
    if (!alive_->svc) return;
    std::lock_guard l2(alive_->svc->mu_);
    alive_->svc->triedConns_.erase(c->Id());
  }
  std::shared_ptr<Alive> alive_;
};

Service::Service(host::Host& h, Options opts) : h_(h), opts_(std::move(opts)) {
  // root_ is the parent of every timeout the service makes. Close cancels it to end waits and
  // dials.
  std::tie(root_, cancel_) = base::WithCancel(base::Context::Background());
  auto alive = std::make_shared<Alive>();
  alive->svc = this;
  watcher_ = std::make_unique<Watcher>(alive);
  h_.SetStreamHandler(std::string(kProtocolId),
                      [alive](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                        Service* svc;
                        {
                          std::lock_guard l(alive->mu);
                          svc = alive->svc;
                          // The count is raised under alive's lock, so a Close that has already
                          // cleared svc cannot finish waiting on tasks_ while this handler still
                          // uses the service.
                          if (svc) svc->tasks_.fetch_add(1);
                        }
                        if (!svc) {
                          s->Reset();
                          co_return;
                        }
                        co_await svc->Handle(std::move(s));
                        svc->tasks_.fetch_sub(1);
                      });
  h_.Notify(watcher_.get());
  // Runs under alive's lock, so Close cannot clear svc in the middle of OnIdentified or
  // OnAddrsChanged.
  subscription_ = h_.Subscribe("holepunch", [alive](const host::Event& e) {
    const auto* identified = std::get_if<host::EvtPeerIdentificationCompleted>(&e);
    const bool addrs = std::holds_alternative<host::EvtLocalAddressesUpdated>(e);
    if (!identified && !addrs) return;
    std::lock_guard l(alive->mu);
    if (!alive->svc) return;
    if (identified)
      alive->svc->OnIdentified(identified->peer);
    else
      alive->svc->OnAddrsChanged();
  });
}

Service::~Service() = default;

// The completion handler lowers the count whether the task returned or threw.
void Service::Spawn(asio::awaitable<void> task) {
  tasks_.fetch_add(1);
  asio::co_spawn(h_.GetExecutor(), std::move(task),
                 [this](std::exception_ptr) { tasks_.fetch_sub(1); });
}

bool Service::HasDirect(const PeerId& p) const {
  // Only open, non-relayed connections count.
  for (const auto& c : h_.ConnsToPeer(p))
    if (!c->IsClosed() && !core::IsRelayAddr(c->RemoteMultiaddr())) return true;
  return false;
}

bool Service::Initiates(const PeerId& p) const {
  // When both peers reached each other through relays, only the lower id initiates. If p's id is
  // higher, we initiate. Otherwise we step back when we hold an outbound circuit to p, which p
  // sees as inbound, so p starts.
  if (p > h_.ID()) return true;
  for (const auto& c : h_.ConnsToPeer(p))
    if (!c->IsClosed() && c->Dir() == host::Direction::kOutbound &&
        core::IsRelayAddr(c->RemoteMultiaddr()))
      return false;
  return true;
}

std::vector<Multiaddr> Service::Usable(const std::vector<Multiaddr>& in) const {
  std::vector<Multiaddr> out;
  for (const auto& a : in) {
    // Order of filters: drop circuits, strip /p2p, keep dialable kinds, apply addrFilter or else
    // require a public address, drop duplicates, stop at pb::kMaxAddrs.
    if (core::IsRelayAddr(a)) continue;
    Multiaddr m = a.GetPeerId() ? a.DecapsulateCode(core::kP2p) : a;
    if (m.Empty() || !PunchableKind(m)) continue;
    if (!(opts_.addrFilter ? opts_.addrFilter(m) : core::IsPublic(m))) continue;
    if (std::find(out.begin(), out.end(), m) != out.end()) continue;
    out.push_back(std::move(m));
    if (out.size() == pb::kMaxAddrs) break;
  }
  return out;
}

std::vector<Multiaddr> Service::OwnAddrs() const {
  return Usable(opts_.ownAddrs ? opts_.ownAddrs() : h_.AllAddrs());
}

bool Service::BeginExchange(const PeerId& p, bool responder) {
  std::lock_guard l(mu_);
  const auto now = opts_.clock->Now();
  // A sliding window: timestamps older than exchangeWindow no longer count, so once kMaxAttempts
  // exchanges with p began inside the window, the next is refused until the oldest ages out. A
  // refusal records no timestamp.
  const auto since = now - std::chrono::duration_cast<base::TimePoint::duration>(opts_.exchangeWindow);
  if (budgets_.size() > 4096)
    std::erase_if(budgets_, [&](const auto& kv) {
      // Entries still responding are kept, so EndExchange can still find them and lower
      // responding_.
      return !kv.second.responding &&
             (kv.second.recent.empty() || kv.second.recent.back() <= since);
    });
  Budget& b = budgets_[p];
  std::erase_if(b.recent, [&](base::TimePoint t) { return t <= since; });
  // A responder also needs no exchange already answering p and fewer than maxResponding answering
  // overall.
  if (responder && (b.responding || responding_ >= opts_.maxResponding)) return false;
  if (b.recent.size() >= size_t(kMaxAttempts)) return false;
  b.recent.push_back(now);
  if (responder) {
    b.responding = true;
    ++responding_;
  }
  return true;
}

bool Service::BeginDirectDials(const PeerId& p) {
  std::lock_guard l(mu_);
  const auto now = opts_.clock->Now();
  // The same window as BeginExchange, counting direct-dial rounds per peer.
  const auto since =
      now - std::chrono::duration_cast<base::TimePoint::duration>(opts_.exchangeWindow);
  if (dialBudgets_.size() > 4096)
    std::erase_if(dialBudgets_, [&](const auto& kv) { return kv.second.back() <= since; });
  auto& recent = dialBudgets_[p];
  std::erase_if(recent, [&](base::TimePoint t) { return t <= since; });
  if (recent.size() >= size_t(kMaxAttempts)) return false;
  recent.push_back(now);
  return true;
}

void Service::EndExchange(const PeerId& p, bool responder) {
  // Only responders hold slots. The responding flag makes a second call for the same exchange a
  // no-op.
  if (!responder) return;
  std::lock_guard l(mu_);
  auto it = budgets_.find(p);
  if (it == budgets_.end() || !it->second.responding) return;
  it->second.responding = false;
  --responding_;
}

void Service::MaybeUpgrade(const PeerId& p) {
  if (!opts_.automatic) return;
  std::shared_ptr<host::Conn> relayed;
  // Only a relayed connection we accepted starts an upgrade.
  for (const auto& c : h_.ConnsToPeer(p))
    if (!c->IsClosed() && c->Dir() == host::Direction::kInbound &&
        core::IsRelayAddr(c->RemoteMultiaddr()))
      relayed = c;
  if (!relayed || HasDirect(p)) return;
  if (!Initiates(p)) {
    Log().Debugf("we both reached {} through a relay: it starts the upgrade", p.ToString());
    return;
  }
  bool again = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // State is kept per relayed connection. A known connection is tried again only after its last
    // run ended without any punch attempt (retryable), while not running, and under kMaxAttempts
    // retries.
    auto [it, fresh] = triedConns_.try_emplace(relayed->Id(), Tried{p});
    if (!fresh) {
      Tried& t = it->second;
      if (t.running || !t.retryable || t.retries >= kMaxAttempts) return;
      t.running = true;
      t.retryable = false;
      ++t.retries;
      again = true;
    }
  }
  if (again)
    Log().Debugf("addresses changed: upgrading the relayed connection with {} again", p.ToString());
  else
    Log().Debugf("got inbound relayed connection from {}", p.ToString());
  // Takes the connection id rather than the connection, and looks it up again under mu_ after
  // Connect, because Watcher may have erased the entry meanwhile.
  Spawn([](Service* self, PeerId p, uint64_t conn) -> asio::awaitable<void> {
    Outcome out = Outcome::kNotPunched;
    auto err = co_await self->Connect(p, true, out);
    if (err)
      Log().Debugf("direct connection upgrade with {} failed: {}", p.ToString(), err.Message());
    bool again = false;
    {
      std::lock_guard l(self->mu_);
      // Gone when the connection closed meanwhile.
      if (auto it = self->triedConns_.find(conn); it != self->triedConns_.end()) {
        it->second.running = false;
        // Only kNotPunched is retryable; kPunchFailed and kDirect end this connection's upgrades.
        it->second.retryable = out == Outcome::kNotPunched;
        // Takes and clears the flag, so one address change starts at most one retry.
        again = it->second.retryable && std::exchange(it->second.changedMeanwhile, false);
      }
    }
    // A change that came while this ran found it running and left it.
    if (again) self->MaybeUpgrade(p);
  }(this, p, relayed->Id()));
}

void Service::OnAddrsChanged() {
  // Without usable own addresses an exchange would fail with ErrNoPublicAddrs, so nothing is
  // retried.
  if (!opts_.automatic || OwnAddrs().empty()) return;
  std::vector<PeerId> waiting;
  {
    std::lock_guard l(mu_);
    for (auto& [id, t] : triedConns_) {
      // Running attempts are only marked; the task retries itself when it ends.
      if (t.running) t.changedMeanwhile = true;
      if (t.retryable && !t.running && t.retries < kMaxAttempts) waiting.push_back(t.peer);
    }
  }
  // Called outside mu_, since MaybeUpgrade takes it.
  for (const auto& p : waiting) MaybeUpgrade(p);
}

void Service::OnIdentified(const PeerId& p) {
  MaybeUpgrade(p);
  if (!opts_.automatic) return;
  // Identification can change our observed addresses. Comparing with lastOwn_ turns each new set
  // into a single OnAddrsChanged.
  auto own = OwnAddrs();
  {
    std::lock_guard l(mu_);
    if (own == lastOwn_) return;
    lastOwn_ = own;
  }
  OnAddrsChanged();
}

asio::awaitable<base::Error> Service::DirectConnect(PeerId p) {
  Outcome out = Outcome::kNotPunched;
  // Not automatic, so the Initiates check in Connect is skipped.
  co_return co_await Connect(p, false, out);
}

asio::awaitable<base::Error> Service::Connect(PeerId p, bool automatic, Outcome& out) {
  out = Outcome::kNotPunched;
  if (HasDirect(p)) {
    out = Outcome::kDirect;
    co_return base::Error();
  }
  {
    std::lock_guard l(mu_);
    if (closed_) co_return ErrClosed;
    // One punch per peer at a time. Done below removes p on every return path.
    if (!active_.insert(p).second)
      co_return base::Errorf("a hole punch with {} is already running", p.ToString());
  }
  struct Done {
    Service* s;
    PeerId p;
    ~Done() {
      std::lock_guard l(s->mu_);
      s->active_.erase(p);
    }
  } done{this, p};

  // A peer with direct addresses of its own may simply be reachable. What
  // it lists is its word alone (it may name third parties), so these dials
  // are budgeted like the exchanges, before any goes out.
  if (auto known = Usable(h_.PeerAddrs(p)); !known.empty()) {
    if (!BeginDirectDials(p))
      co_return base::Errorf("too many direct connection upgrades with {} of late", p.ToString());
    // The budget is checked before any dial goes out, and the list is cut to maxDialAddrs.
    if (known.size() > opts_.maxDialAddrs) known.resize(opts_.maxDialAddrs);
    auto [ctx, cancel] = base::WithTimeout(root_, opts_.dialTimeout);
    auto err = co_await h_.DialDirect(ctx, p, known);
    cancel();
    if (!err) {
      Log().Debugf("direct connection to {} without hole punching", p.ToString());
      out = Outcome::kDirect;
      co_return base::Error();
    }
    Log().Debugf("direct dial to {} failed, hole punching: {}", p.ToString(), err.Message());
  }
  // Uses the protocols the host knows for p.
  if (h_.SupportsProtocols(p, std::vector<std::string>(1, std::string(kProtocolId))).empty())
    co_return base::Errorf("{} does not support {}", p.ToString(), kProtocolId);

  // Our dialing through the relay may have completed during the plain dial.
  if (automatic && !Initiates(p))
    co_return base::Errorf("{} reached us through a relay as well and starts the upgrade",
                           p.ToString());

  const auto start = steady_clock::now();
  base::Error last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // A closed service stops between attempts.
    if (root_.Done()) co_return ErrClosed;
    auto ex = co_await Initiate(p);
    // A failed exchange ends Connect at once, without further attempts.
    if (!ex) {
      failures_.fetch_add(1);
      co_return base::Wrapf(ex.error(), "hole punch with {}", p.ToString());
    }
    Log().Debugf("hole punch with {}: attempt {}, relay RTT {}, {} addresses", p.ToString(),
                 attempt, Ms(ex->rtt), ex->addrs.size());
    // Our dials go out half an RTT after SYNC, when it reaches the peer and
    // the peer's go out.
    if (!co_await Sleep(root_, ex->rtt / 2)) co_return ErrClosed;
    // Set before dialing, so a failed punch is not retryable in MaybeUpgrade.
    out = Outcome::kPunchFailed;
    base::Error err;
    // No dial when the peer's own dial has already connected.
    if (!HasDirect(p)) err = co_await Punch(p, ex->addrs, false);
    // Our dial loses to the peer's when its connection reached our listener
    // first; that connection may still be in its handshake.
    for (auto until = steady_clock::now() + kListenerGrace;
         err && !HasDirect(p) && steady_clock::now() < until;)
      if (!co_await Sleep(root_, std::chrono::milliseconds(10))) co_return ErrClosed;
    // Either our dial worked or the peer's arrived during the grace period.
    if (!err || HasDirect(p)) {
      out = Outcome::kDirect;
      successes_.fetch_add(1);
      Log().Infof("hole punch with {} successful after {} ({} attempt{})", p.ToString(),
                  Ms(steady_clock::now() - start), attempt, attempt == 1 ? "" : "s");
      co_return base::Error();
    }
    Log().Debugf("hole punch with {}: attempt {} failed: {}", p.ToString(), attempt, err.Message());
    last = err;
  }
  failures_.fetch_add(1);
  // All attempts failed; the last error is kept, wrapped.
  co_return base::Wrapf(last, "all {} hole punch attempts with {} failed", kMaxAttempts,
                        p.ToString());
}

asio::awaitable<base::Result<Service::Exchange>> Service::InitiateOn(host::Stream& s,
                                                                     std::vector<Multiaddr> ours) {
  core::MsgReader r(s, kMaxMsgSize);
  // The round trip runs from before sending CONNECT to the end of reading the answer.
  const auto start = steady_clock::now();
  auto err = co_await WriteMsg(s, pb::Type::kConnect, std::move(ours));
  if (err) co_return base::Wrap(err, "failed to send CONNECT");
  auto m = co_await ReadMsg(r, pb::Type::kConnect);
  if (!m) co_return base::Wrap(m.error(), "failed to read CONNECT");
  const auto rtt = steady_clock::now() - start;
  auto addrs = Usable(m->obsAddrs);
  // With no usable peer address, SYNC is never sent and the peer does not dial.
  if (addrs.empty()) co_return ErrNoPeerAddrs;
  std::vector<Multiaddr> none;
  err = co_await WriteMsg(s, pb::Type::kSync, std::move(none));
  if (err) co_return base::Wrap(err, "failed to send SYNC");
  co_return Exchange{std::move(addrs), rtt};
}

asio::awaitable<base::Result<Service::Exchange>> Service::Initiate(PeerId p) {
  auto ours = OwnAddrs();
  // Checked before the budget, so a host with no address to offer spends no attempts.
  if (ours.empty()) co_return ErrNoPublicAddrs;
  if (!BeginExchange(p, false))
    co_return base::Errorf("too many hole punch exchanges with {} of late", p.ToString());
  auto [ctx, cancel] = base::WithTimeout(root_, opts_.streamTimeout);
  std::vector<std::string> protos(1, std::string(kProtocolId));
  // The last argument is true, so the stream may open on a limited relayed connection.
  auto s = co_await h_.NewStream(ctx, p, std::move(protos), true);
  if (!s) {
    cancel();
    co_return base::Wrap(s.error(), "failed to open hole punching stream");
  }
  // Placeholder, since the Result needs a value before the exchange runs.
  base::Result<Exchange> out = base::New("unset");
  {
    core::ResetOnDone guard(ctx, **s);
    out = co_await InitiateOn(**s, std::move(ours));
    // When the timeout or Close ended the exchange, the context's error is reported, with the
    // stream error's text.
    if (!out && ctx.Err()) out = base::Wrap(ctx.Err(), out.error().Message());
  }
  cancel();
  // The stream is closed on success and reset on failure.
  if (out)
    (void)co_await (*s)->Close();
  else
    (*s)->Reset();
  co_return out;
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> Service::RespondOn(host::Stream& s) {
  core::MsgReader r(s, kMaxMsgSize);
  // Waits for CONNECT, filters the peer's addresses, and only then sends ours. It returns the
  // peer's addresses once SYNC arrives.
  auto m = co_await ReadMsg(r, pb::Type::kConnect);
  if (!m) co_return base::Wrap(m.error(), "failed to read CONNECT");
  auto addrs = Usable(m->obsAddrs);
  if (addrs.empty()) co_return ErrNoPeerAddrs;
  auto ours = OwnAddrs();
  if (ours.empty()) co_return ErrNoPublicAddrs;
  auto err = co_await WriteMsg(s, pb::Type::kConnect, std::move(ours));
  if (err) co_return base::Wrap(err, "failed to send CONNECT");
  auto sync = co_await ReadMsg(r, pb::Type::kSync);
  if (!sync) co_return base::Wrap(sync.error(), "failed to read SYNC");
  co_return addrs;
}

asio::awaitable<void> Service::Handle(std::unique_ptr<host::Stream> s) {
  const PeerId p = s->RemotePeer();
  // Coordination only makes sense over the relayed path it replaces, and
  // through a relay that is not the peer itself (a peer "relaying" to
  // itself could send us dialing wherever it likes at no cost).
  if (!core::IsRelayAddr(s->RemoteMultiaddr())) {
    Log().Debugf("refused hole punch stream from {} over a direct connection", p.ToString());
    s->Reset();
    co_return;
  }
  if (auto relay = RelayOf(s->RemoteMultiaddr()); !relay || *relay == p) {
    Log().Debugf("refused hole punch stream from {} over a circuit through itself", p.ToString());
    s->Reset();
    co_return;
  }
  // Both of us started an upgrade (each reached the other through a relay):
  // the lower id's exchange is the one that runs, the other answers it.
  bool ours;
  {
    std::lock_guard l(mu_);
    // Example: if our id is lower and our own exchange with p is running, p's stream is refused
    // and p answers ours instead.
    ours = active_.count(p) > 0 && h_.ID() < p;
  }
  if (ours) {
    Log().Debugf("refused hole punch stream from {}: ours with it runs", p.ToString());
    s->Reset();
    co_return;
  }
  if (!BeginExchange(p, true)) {
    Log().Debugf("refused hole punch stream from {}: one running or too many of late",
                 p.ToString());
    s->Reset();
    co_return;
  }
  // Until our dials of this exchange are done. An exchange that fails is
  // ended before the peer hears of it: the peer may try again at once, and
  // must not find this one still holding its slot.
  struct Ending {
    Service* s;
    PeerId p;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) s->EndExchange(p, true);
    }
    ~Ending() { Now(); }
  } ending{this, p};
  // streamTimeout bounds the exchange alone; Punch has its own dialTimeout.
  auto [ctx, cancel] = base::WithTimeout(root_, opts_.streamTimeout);
  base::Result<std::vector<Multiaddr>> addrs = base::New("unset");
  {
    core::ResetOnDone guard(ctx, *s);
    addrs = co_await RespondOn(*s);
  }
  cancel();
  if (!addrs) {
    Log().Debugf("hole punch stream from {}: {}", p.ToString(), addrs.error().Message());
    ending.Now();
    s->Reset();
    co_return;
  }
  (void)co_await s->Close();
  // SYNC is the signal: dial at once.
  auto err = co_await Punch(p, std::move(*addrs), true);
  // The ending guard, destroyed when the coroutine returns, frees the responder slot only after
  // Punch.
  if (err)
    Log().Debugf("hole punch with {} failed: {}", p.ToString(), err.Message());
  else
    Log().Infof("hole punch with {} successful", p.ToString());
}

asio::awaitable<base::Error> Service::Punch(PeerId p, std::vector<Multiaddr> addrs, bool client) {
  // Cut to maxDialAddrs. The dial runs under dialTimeout and ends early when Close cancels root_.
  // The responder passes client as true; Connect passes false.
  if (addrs.size() > opts_.maxDialAddrs) addrs.resize(opts_.maxDialAddrs);
  auto [ctx, cancel] = base::WithTimeout(root_, opts_.dialTimeout);
  auto err = co_await h_.DialDirect(ctx, p, std::move(addrs), client);
  cancel();
  co_return err;
}

asio::awaitable<void> Service::Close() {
  {
    std::lock_guard l(mu_);
    // A second Close returns at once.
    if (closed_) co_return;
    closed_ = true;
  }
  {
    std::lock_guard l(watcher_->alive_->mu);
    // Cleared first, so callbacks the host has already picked up find no service.
    watcher_->alive_->svc = nullptr;
  }
  h_.RemoveStreamHandler(std::string(kProtocolId));
  h_.Unsubscribe(subscription_);
  h_.StopNotify(watcher_.get());
  // Cancelling root_ ends pending sleeps, streams and dials, so the tasks can finish.
  cancel_();
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Polls every 2 ms until every spawned task and every running handler has ended.
  while (tasks_.load() > 0) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace libp2p::protocol::holepunch
