/*
 * Runs the DHT on a host. The server side admits inbound streams through a shared gate and answers
 * one request after another on each. The client side sends one request per stream and walks the
 * routing table towards a key. Walks, inbound handlers and refresh loops all hang off root_, so
 * cancelling it in Close ends them; Close then waits until the gate has no running handler and
 * refreshRunning_ is zero before joining the refresh threads. Routing-table membership follows
 * identify events and the outcome of each query.
 */
#include "libp2p/kad/dht.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <list>
#include <map>

#include "libp2p/core/msgio.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::kad {

const base::Error ErrNotFound = base::New("routing: not found");
const base::Error ErrDhtClosed = base::New("dht closed");
const base::Error ErrEmptyTable = base::New("no peers to query");

namespace {

// Made once, on first use, and shared by every caller.
const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("dht");
  return log;
}

// A deadline that is cancelled (its timer released) when it goes out of scope.
struct Deadline {
  // ctx starts from Background only so the member has a value; WithTimeout replaces it at once and
  // supplies cancel.
  Deadline(const base::Context& parent, base::Duration d) : ctx(base::Context::Background()) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, d);
  }
  ~Deadline() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// Calls cancel on every way out of the scope, co_return included.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

bool ListsKad(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), kProtocolId) != protocols.end();
}

// Polls until cond holds; used by Close, which may run on the only thread
// that drives the work it waits for.
asio::awaitable<void> WaitUntil(std::function<bool()> cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!cond()) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Lets the stream handler, which the host may still hold after Close, find
// out that the Dht is gone without touching it; and shares the inbound
// streams among the peers that open them.
struct Dht::Gate {
  // One admitted stream. It is shared, so the slots list and the handler holding it see the same
  // counted flag.
  struct Slot {
    core::PeerId peer;
    base::CancelFunc evict;  // makes the stream's handler reset it
    bool counted = true;     // false once it gave way
  };
  std::mutex mu;
  bool closed = false;
  size_t running = 0;  // handlers, those that gave way included
  size_t limit = 0;
  size_t perPeer = 0;
  std::list<std::shared_ptr<Slot>> slots;  // counted ones, oldest first
  std::map<core::PeerId, size_t> held;     // counted slots per peer
  uint64_t accepted = 0, refused = 0, evicted = 0;

  enum class Entry { kIn, kFull, kClosed };
  struct Admission {
    Entry entry = Entry::kFull;
    std::shared_ptr<Slot> slot;  // kIn: the new stream's
    base::CancelFunc giveWay;    // kIn: the stream that must make room, if any
  };
  // Admits p's stream or refuses it, all under mu. The per-peer quota is checked first, then the
  // total. When the total is reached, the stream may still come in by taking the oldest counted
  // slot of the peer that holds the most. The victim's evict is only handed back, not called, so
  // the caller runs it after the lock is released.
  Admission Enter(const core::PeerId& p, base::CancelFunc evict) {
    std::lock_guard lk(mu);
    Admission a;
    if (closed) {
      a.entry = Entry::kClosed;
      return a;
    }
    auto mine = held.find(p);
    const size_t have = mine == held.end() ? 0 : mine->second;
    if (have >= perPeer) {
      ++refused;
      return a;
    }
    // With limit zero nothing is ever admitted: slots and held both stay empty, and the search
    // below finds no peer.
    if (slots.size() >= limit) {
      // Full: the peer holding the most gives up its oldest stream to one
      // that holds fewer.
      auto most = std::max_element(held.begin(), held.end(), [](const auto& x, const auto& y) {
        return x.second < y.second;
      });
      // A peer is taken from only when it holds at least two more than p. With have 1, most 2
      // refuses, while most 3 evicts and leaves both holding 2, so the victim never ends up with
      // fewer than the newcomer.
      if (most == held.end() || most->second <= have + 1) {
        ++refused;
        return a;
      }
      const core::PeerId victim = most->first;
      // slots runs oldest first, so this finds the victim's oldest stream. A peer in held always
      // has a counted slot in slots, so the search finds one.
      auto it = std::find_if(slots.begin(), slots.end(),
                             [&](const auto& sl) { return sl->peer == victim; });
      a.giveWay = (*it)->evict;
      // Uncounted at once, so the newcomer's slot keeps slots within limit, and the victim's later
      // Leave only lowers running.
      Uncount(it);
      ++evicted;
    }
    ++accepted;
    a.entry = Entry::kIn;
    a.slot = std::make_shared<Slot>(Slot{p, std::move(evict)});
    slots.push_back(a.slot);
    ++held[p];
    ++running;
    return a;
  }
  // Called once per admitted handler when it ends. A slot already taken by an eviction is no
  // longer in slots, so only running changes.
  void Leave(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lk(mu);
    --running;
    if (!slot->counted) return;
    Uncount(std::find(slots.begin(), slots.end(), slot));
  }
  // Every running handler counts, those that gave way included, so Close also waits for streams
  // still being reset after an eviction.
  bool Idle() {
    std::lock_guard lk(mu);
    return running == 0;
  }

 private:
  // Clears the flag, lowers the peer's count and drops the peer from held at zero. This keeps
  // max_element in Enter from choosing a peer with nothing to give.
  void Uncount(std::list<std::shared_ptr<Slot>>::iterator it) {
    (*it)->counted = false;
    auto h = held.find((*it)->peer);
    if (--h->second == 0) held.erase(h);
    slots.erase(it);
  }
};

Dht::Dht(host::Host& h, Options opts)
    : host_(h),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      rt_(h.ID(), opts_.k, clock_),
      providers_(opts_.providers, clock_),
      gate_(std::make_shared<Gate>()),
      root_(base::Context::Background()) {
  gate_->limit = opts_.maxInboundStreams;
  // A per-peer quota of zero is raised to one, so the per-peer check alone does not refuse every
  // stream.
  gate_->perPeer = std::max<size_t>(opts_.maxInboundStreamsPerPeer, 1);
  // root_ gets its real value here; the Background in the initialiser list only gives the member a
  // starting value. Every walk, handler and refresh loop is tied to it.
  std::tie(root_, cancelRoot_) = base::WithCancel(base::Context::Background());
}

// Cancels root_ and joins any refresh thread still held. After Close the list is empty, so this
// joins nothing.
Dht::~Dht() {
  cancelRoot_();
  for (auto& t : refreshThreads_)
    if (t.joinable()) t.join();
}

// Options are checked before the Dht is built, so a failure registers nothing with the host.
base::Result<std::unique_ptr<Dht>> Dht::New(host::Host& h, Options opts) {
  if (opts.k == 0) return base::New("dht: bucket size must be positive");
  if (opts.alpha == 0) return base::New("dht: concurrency must be positive");
  if (opts.refreshInterval <= base::Duration::zero())
    return base::New("dht: refresh interval must be positive");
  if (opts.maxRefreshCpl < 0 || opts.maxRefreshCpl > 20)
    return base::New("dht: refresh depth out of range");
  std::unique_ptr<Dht> d(new Dht(h, std::move(opts)));
  Dht* self = d.get();
  if (d->opts_.mode == Mode::kServer) d->SetServer(true);
  // The callback holds a raw pointer; Close unsubscribes it, and Close must complete before the
  // Dht goes.
  d->subToken_ = h.Subscribe("dht", [self](const host::Event& e) { self->OnEvent(e); });
  // Peers identified before we were made.
  for (const auto& p : h.Peers())
    if (ListsKad(h.PeerProtocols(p))) d->rt_.TryAdd(p);
  return d;
}

// The counters are read one at a time, so the result may mix moments. The gate's three counters
// are read together under its mutex.
Stats Dht::GetStats() const {
  Stats st{requestsSent_.load(),    requestsFailed_.load(),     requestsServed_.load(), 0, 0, 0,
           bootstrapRounds_.load(), bootstrapRoundsDone_.load()};
  std::lock_guard lk(gate_->mu);
  st.inboundAccepted = gate_->accepted;
  st.inboundRefused = gate_->refused;
  st.inboundEvicted = gate_->evicted;
  return st;
}

void Dht::SetReachability(bool publiclyReachable) {
  if (opts_.mode == Mode::kAuto) SetServer(publiclyReachable);
}

void Dht::SetServer(bool on) {
  std::lock_guard lk(modeMu_);
  // Asking for the current role does nothing, and after Close nothing registers the handler again.
  if (modeClosed_ || server_.load() == on) return;
  if (on) {
    // The host may keep this handler after Close, so the handler owns a share of the gate while
    // self is only borrowed.
    std::shared_ptr<Gate> gate = gate_;
    Dht* self = this;
    host_.SetStreamHandler(kProtocolId,
                           [gate, self](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                             // Gate says whether the Dht is alive (Close waits on the gate), so
                             // self is touched only once admitted.
                             auto [ctx, evict] = base::WithCancel(base::Context::Background());
                             // evict goes into the slot: a later newcomer that takes this slot
                             // cancels ctx, and HandleStream watches ctx.
                             auto a = gate->Enter(s->RemotePeer(), evict);
                             if (a.entry != Gate::Entry::kIn) {
                               s->Reset();
                               co_return;
                             }
                             // The displaced stream's cancel runs here, outside the gate's mutex.
                             if (a.giveWay) a.giveWay();
                             co_await self->HandleStream(std::move(s), ctx);
                             // Releases the context before Leave, whether or not an eviction
                             // already cancelled it.
                             evict();
                             gate->Leave(a.slot);
                           });
  } else {
    host_.RemoveStreamHandler(kProtocolId);
  }
  server_.store(on);
}

// Each completed identification decides membership: listing the protocol adds the peer, and not
// listing it removes the peer, so a peer that drops the protocol leaves the table.
void Dht::OnEvent(const host::Event& e) {
  if (const auto* ev = std::get_if<host::EvtPeerIdentificationCompleted>(&e)) {
    if (ListsKad(ev->protocols)) {
      rt_.TryAdd(ev->peer);
    } else {
      rt_.Remove(ev->peer);
    }
  }
}

// ---------------------------------------------------------------- client

asio::awaitable<base::Result<Message>> Dht::Request(base::Context parent, core::PeerId p,
                                                    Message req) {
  // Every call counts as sent and every error as failed, timeouts included.
  requestsSent_.fetch_add(1);
  auto [ctx, cancel] = base::WithTimeout(parent, opts_.queryTimeout);
  auto r = co_await Exchange(ctx, p, std::move(req));
  cancel();
  if (!r) requestsFailed_.fetch_add(1);
  co_return r;
}

// Sends one request and reads one answer on a fresh stream. The stream is closed only after a
// well-formed answer of the request's type, and reset on every failure.
asio::awaitable<base::Result<Message>> Dht::Exchange(base::Context ctx, core::PeerId p,
                                                     Message req) {
  std::vector<std::string> protos(1, std::string(kProtocolId));
  auto s = co_await host_.NewStream(ctx, p, std::move(protos));
  if (!s) co_return (s.error());
  base::Result<Message> resp = ErrBadMessage;
  {
    // The guard resets the stream when ctx ends, which unblocks a pending write or read.
    core::ResetOnDone guard(ctx, **s);
    core::MsgWriter w(**s);
    if (auto err = co_await w.WriteMsg(Encode(req))) {
      (*s)->Reset();
      // After a timeout or cancellation, the context's error is reported rather than the stream
      // error the reset produced.
      co_return (ctx.Err() ? ctx.Err() : err);
    }
    core::MsgReader r(**s, kMaxMessageSize);
    auto m = co_await r.ReadMsg();
    if (!m) {
      (*s)->Reset();
      co_return (ctx.Err() ? ctx.Err() : m.error());
    }
    resp = Decode(*m);
  }
  if (!resp) {
    (*s)->Reset();
    co_return (resp.error());
  }
  // A decodable answer of another type is refused, e.g. a PING answered with FIND_NODE.
  if (resp->type != req.type) {
    (*s)->Reset();
    co_return (base::Wrap(ErrBadMessage, "answer of another type"));
  }
  (void)co_await (*s)->Close();
  co_return resp;
}

void Dht::LearnAddrs(const PeerInfo& p, base::Duration ttl) {
  if (p.id == host_.ID() || p.addrs.empty()) return;
  host_.AddAddrs(p.id, p.addrs, ttl);
}

// Sends a FIND_NODE to p, and its outcome updates the table. The addresses of the peers it names
// are stored with the temporary TTL, and FindPeer later reads them back from the host.
asio::awaitable<base::Result<std::vector<core::PeerId>>> Dht::QueryPeer(base::Context ctx,
                                                                        core::PeerId p,
                                                                        std::vector<uint8_t> key) {
  Message req;
  req.type = MessageType::kFindNode;
  req.key = std::move(key);
  auto resp = co_await Request(ctx, p, std::move(req));
  if (!resp) {
    // A lookup that ended early says nothing about the peer.
    if (!ctx.Done()) {
      Log().Debugf("query to {} failed: {}", p.ToString(), resp.error().Message());
      rt_.Remove(p);
    }
    co_return resp.error();
  }
  // It answered on the protocol, so it serves the DHT.
  rt_.TryAdd(p);
  rt_.MarkUseful(p);
  std::vector<core::PeerId> out;
  out.reserve(resp->closerPeers.size());
  for (const auto& c : resp->closerPeers) {
    LearnAddrs(c, peerstore::kTempAddrTTL);
    out.push_back(c.id);
  }
  co_return out;
}

// Runs one iterative lookup towards key. The lookup's context ends with the caller's or, through
// the root_ subscription, with Close. A walk that found peers is returned even when cut short;
// only an empty result turns into the caller's error or ErrDhtClosed.
asio::awaitable<base::Result<LookupResult>> Dht::Walk(base::Context parent,
                                                      std::vector<uint8_t> key, StopFn stop,
                                                      std::vector<core::PeerId> extraSeeds) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Subscription onClose = root_.OnDone(cancel);
  // Checked after subscribing, so a Close that came just before the subscription is not missed.
  if (root_.Done()) co_return ErrDhtClosed;
  Key target = KeyFor(key);
  // Up to k seeds come from the table, then each extra seed not already among them, so bootstrap
  // peers just dialled count even when the table is empty.
  auto seeds = rt_.NearestPeers(target, opts_.k);
  for (auto& s : extraSeeds)
    if (std::find(seeds.begin(), seeds.end(), s) == seeds.end()) seeds.push_back(std::move(s));
  if (seeds.empty()) co_return ErrEmptyTable;
  LookupConfig cfg{opts_.k, opts_.alpha, opts_.maxLookupQueries};
  QueryFn q = [this, key](base::Context c, core::PeerId p) {
    return QueryPeer(std::move(c), std::move(p), key);
  };
  auto r = co_await RunLookup(host_.GetExecutor(), ctx, target, host_.ID(), std::move(seeds), cfg,
                              std::move(q), std::move(stop));
  // Marked even when the walk failed or was cut short.
  rt_.MarkRefreshed(target);
  // A caller timeout with three peers found still returns those three.
  if (parent.Done() && r.closest.empty()) co_return parent.Err();
  if (root_.Done() && r.closest.empty()) co_return ErrDhtClosed;
  co_return r;
}

asio::awaitable<base::Result<LookupResult>> Dht::Lookup(base::Context ctx,
                                                        std::vector<uint8_t> key) {
  if (key.empty()) co_return base::New("dht: empty key");
  co_return co_await Walk(std::move(ctx), std::move(key), {}, {});
}

asio::awaitable<base::Result<std::vector<core::PeerId>>> Dht::GetClosestPeers(
    base::Context ctx, std::vector<uint8_t> key) {
  auto r = co_await Lookup(std::move(ctx), std::move(key));
  if (!r) co_return r.error();
  co_return std::move(r->closest);
}

// A connected peer is answered from the host's address book without a walk. Otherwise the walk
// stops as soon as the target itself is met, and the answer is whatever addresses the host then
// holds. No address means ErrNotFound, even when the walk succeeded.
asio::awaitable<base::Result<core::AddrInfo>> Dht::FindPeer(base::Context ctx, core::PeerId id) {
  if (id.Empty()) co_return base::New("dht: empty peer id");
  if (host_.ConnectednessTo(id) == host::Connectedness::kConnected)
    co_return core::AddrInfo{id, host_.PeerAddrs(id)};
  auto r = co_await Walk(ctx, id.Bytes(), [&id](const core::PeerId& p) { return p == id; }, {});
  if (!r) co_return r.error();
  auto addrs = host_.PeerAddrs(id);
  if (addrs.empty()) co_return ErrNotFound;
  co_return core::AddrInfo{id, std::move(addrs)};
}

// ---------------------------------------------------------------- server

std::vector<PeerInfo> Dht::InfosFor(const std::vector<core::PeerId>& ids) {
  // Ourselves get the host's own addresses and any other peer gets what the host knows of it. A
  // peer with no known address is dropped, and at most kMaxAddrsPerPeer addresses go out per peer.
  std::vector<PeerInfo> out;
  for (const auto& id : ids) {
    PeerInfo p;
    p.id = id;
    p.addrs = id == host_.ID() ? host_.Addrs() : host_.PeerAddrs(id);
    if (p.addrs.empty()) continue;
    if (p.addrs.size() > kMaxAddrsPerPeer) p.addrs.resize(kMaxAddrsPerPeer);
    p.connection = id == host_.ID() || host_.ConnectednessTo(id) == host::Connectedness::kConnected
                       ? ConnectionType::kConnected
                       : ConnectionType::kNotConnected;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::optional<Message>> Dht::Answer(const core::PeerId& from, const Message& req) {
  // With k = 20, 21 peers are asked for. If the asker is among them, 20 remain; otherwise the 21st
  // is cut.
  auto closerTo = [&](std::span<const uint8_t> key) {
    // One more than k, so that k remain once the asker is left out.
    auto ids = rt_.NearestPeers(KeyFor(key), opts_.k + 1);
    std::erase(ids, from);
    if (ids.size() > opts_.k) ids.resize(opts_.k);
    return ids;
  };
  switch (req.type) {
    case MessageType::kFindNode: {
      if (req.key.empty()) return base::New("dht: FIND_NODE without key");
      Message resp;
      resp.type = req.type;
      resp.key = req.key;
      resp.clusterLevelRaw = req.clusterLevelRaw;
      std::vector<core::PeerId> ids;
      // Asked for our own id, we name only ourselves.
      if (req.key == host_.ID().Bytes()) {
        ids.push_back(host_.ID());
      } else {
        ids = closerTo(req.key);
        // A peer asked for by id that we are connected to is the best answer.
        if (auto target = core::PeerId::FromBytes(req.key);
            target && *target != from &&
            host_.ConnectednessTo(*target) == host::Connectedness::kConnected &&
            std::find(ids.begin(), ids.end(), *target) == ids.end()) {
          // The connected target goes first, and the farthest table peer is dropped to stay within
          // k. The asker is never named to itself.
          ids.insert(ids.begin(), *target);
          if (ids.size() > opts_.k) ids.pop_back();
        }
      }
      resp.closerPeers = InfosFor(ids);
      return std::optional<Message>(std::move(resp));
    }
    case MessageType::kGetProviders: {
      if (req.key.empty() || req.key.size() > kMaxKeySize)
        return base::New("dht: GET_PROVIDERS key size");
      Message resp;
      resp.type = req.type;
      resp.key = req.key;
      resp.clusterLevelRaw = req.clusterLevelRaw;
      // Both lists go through InfosFor, so providers whose addresses the host no longer knows are
      // left out.
      resp.providerPeers = InfosFor(providers_.Get(req.key));
      resp.closerPeers = InfosFor(closerTo(req.key));
      return std::optional<Message>(std::move(resp));
    }
    case MessageType::kAddProvider: {
      if (req.key.empty() || req.key.size() > kMaxKeySize)
        return base::New("dht: ADD_PROVIDER key size");
      for (const auto& p : req.providerPeers) {
        // Nobody announces for someone else.
        if (p.id != from || p.addrs.empty()) continue;
        LearnAddrs(p, peerstore::kProviderAddrTTL);
        providers_.Add(req.key, p.id);
      }
      // ADD_PROVIDER gets no answer, even when every record was ignored.
      return std::optional<Message>();
    }
    case MessageType::kPing:
      return std::optional<Message>(req);
    default:
      // Any other type is an error, so HandleStream resets the stream.
      return base::New("dht: unsupported message type");
  }
}

// Serves requests one after another on one inbound stream until EOF, an error, the idle deadline,
// Close or eviction.
asio::awaitable<void> Dht::HandleStream(std::unique_ptr<host::Stream> s, base::Context ctx) {
  core::PeerId from = s->RemotePeer();
  // Ends with the Dht, or when the stream gives way to another peer's.
  auto [live, end] = base::WithCancel(root_);
  CancelOnExit ended{end};
  // An eviction cancels ctx, which ends live too; the guard below then resets the stream.
  base::Subscription giveWay = ctx.OnDone(end);
  core::MsgReader r(*s, kMaxRequestSize);
  core::MsgWriter w(*s);
  enum class Next { kMore, kDone, kReset };
  for (;;) {
    Next next = Next::kMore;
    {
      // The stream is reset when the deadline passes, not when it is
      // cancelled: the guard goes before the deadline does.
      Deadline d(live, opts_.streamIdleTimeout);
      core::ResetOnDone guard(d.ctx, *s);
      auto m = co_await r.ReadMsg();
      if (!m) {
        // A clean EOF between requests ends the stream with a close. Any other read failure, a
        // reset from the guard included, resets it.
        next = base::Is(m.error(), core::ErrEOF) ? Next::kDone : Next::kReset;
      } else if (auto req = Decode(*m); !req) {
        Log().Debugf("bad message from {}: {}", from.ToString(), req.error().Message());
        next = Next::kReset;
      } else if (auto resp = Answer(from, *req); !resp) {
        Log().Debugf("request from {} refused: {}", from.ToString(), resp.error().Message());
        next = Next::kReset;
      } else {
        requestsServed_.fetch_add(1);
        // requestsServed counts every answered request, even one whose write then fails. An empty
        // answer writes nothing and keeps the stream open.
        if (*resp && co_await w.WriteMsg(Encode(**resp))) next = Next::kReset;
      }
    }
    if (next == Next::kReset) {
      s->Reset();
      co_return;
    }
    if (next == Next::kDone) break;
  }
  (void)co_await s->Close();
}

// ---------------------------------------------------------------- bootstrap

asio::awaitable<void> Dht::BootstrapRound(base::Context ctx) {
  // Counted at the start of the round, so the first round reads 1 below and always dials the
  // bootstrap peers.
  bootstrapRounds_.fetch_add(1);
  std::vector<core::PeerId> seeds;
  // Bootstrap peers are dialled again only while they are all we could ask.
  if (rt_.Size() == 0 || bootstrapRounds_.load() == 1) {
    using DialChan =
        asio::experimental::concurrent_channel<void(boost::system::error_code, core::PeerId, bool)>;
    auto ex = host_.GetExecutor();
    // Capacity is the number of bootstrap peers (at least one), so every try_send below fits
    // without waiting and none is dropped.
    auto done = std::make_shared<DialChan>(ex, std::max<size_t>(opts_.bootstrapPeers.size(), 1));
    size_t pending = 0;
    for (const auto& b : opts_.bootstrapPeers) {
      // Our own entry is skipped and not counted, so pending matches the sends that will come.
      if (b.ID == host_.ID()) continue;
      ++pending;
      asio::co_spawn(
          ex,
          [](host::Host& h, base::Context c, core::AddrInfo info,
             std::shared_ptr<DialChan> ch) -> asio::awaitable<void> {
            auto err = co_await h.Connect(c, info);
            if (err) Log().Debugf("bootstrap {} failed: {}", info.ID.ToString(), err.Message());
            ch->try_send(boost::system::error_code(), info.ID, !err);
          }(host_, ctx, b, done),
          asio::detached);
    }
    // Waits for every dial, successful or not; only the peers reached become extra seeds for the
    // self lookup.
    for (; pending > 0; --pending) {
      auto [id, ok] = co_await done->async_receive(asio::use_awaitable);
      if (ok) seeds.push_back(id);
    }
  }
  if (ctx.Done()) co_return;
  // A failed self lookup ends the round, leaving the stale buckets for the next one.
  auto self = co_await Walk(ctx, host_.ID().Bytes(), {}, seeds);
  if (!self) {
    Log().Debugf("self lookup: {}", self.error().Message());
    co_return;
  }
  // For each stale bucket's cpl, up to maxRefreshCpl, walks towards a random id from
  // RandomPeerWithCpl; Walk marks its target refreshed.
  for (int cpl : rt_.StaleBuckets(opts_.refreshInterval, opts_.maxRefreshCpl)) {
    if (ctx.Done()) co_return;
    auto id = RandomPeerWithCpl(rt_.LocalKey(), cpl);
    (void)co_await Walk(ctx, id.Bytes(), {}, {});
  }
}

// Runs on its own thread: the first round at once, then one per tick until ctx ends. Each round
// runs on the host's executor, and this thread blocks on its future, so rounds of one loop never
// overlap.
void Dht::RefreshLoop(base::Context ctx) {
  auto ticker = clock_.NewTicker(opts_.refreshInterval);
  for (bool first = true;; first = false) {
    if (!first) {
      auto tick = ticker->Ch().Take(ctx);
      if (!tick) break;
    }
    auto fut = asio::co_spawn(host_.GetExecutor(), BootstrapRound(ctx), asio::use_future);
    fut.wait();
    bootstrapRoundsDone_.fetch_add(1);
    if (ctx.Done()) break;
  }
  ticker->Stop();
  // Lowered last, after the ticker stops, so Close's wait ends only when the loop has finished.
  refreshRunning_.fetch_sub(1);
}

// Each call starts another loop on its own thread. The loop ends with the caller's ctx, or with
// root_ through a subscription kept until Close.
base::Error Dht::Bootstrap(base::Context ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return ErrDhtClosed;
  auto [runCtx, cancel] = base::WithCancel(ctx);
  bootstrapSubs_.push_back(root_.OnDone(cancel));
  // Raised before the thread exists, so Close never sees zero while a loop is about to start.
  refreshRunning_.fetch_add(1);
  refreshThreads_.emplace_back([this, runCtx = runCtx] { RefreshLoop(runCtx); });
  return base::Error();
}

// Only the first call does the work; a second call returns at once, without waiting for the first
// to finish.
asio::awaitable<void> Dht::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
  }
  // 1. No new inbound streams; 2. everything under the root context ends;
  // 3. wait for the handlers and the refresh threads to finish.
  host_.Unsubscribe(subToken_);
  {
    std::lock_guard lk(modeMu_);
    modeClosed_ = true;
    // Done under modeMu_, so a concurrent SetServer either registered before this removal or sees
    // modeClosed_ and does nothing.
    if (server_.load()) host_.RemoveStreamHandler(kProtocolId);
  }
  {
    std::lock_guard lk(gate_->mu);
    // A handler the host still dispatches after the removal now gets kClosed and never touches the
    // Dht.
    gate_->closed = true;
  }
  // Ends every walk, every handler's live context (which resets its stream) and every refresh
  // loop's context.
  cancelRoot_();
  co_await WaitUntil([this] { return gate_->Idle() && refreshRunning_.load() == 0; });
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Taken under mu_. Bootstrap refuses once closed_ is set, so no thread joins the list after
    // this.
    threads.swap(refreshThreads_);
    bootstrapSubs_.clear();
  }
  // Every loop has already lowered refreshRunning_, so these joins wait only for the threads to
  // return.
  for (auto& t : threads) t.join();
}

}  // namespace libp2p::kad
