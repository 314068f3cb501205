/*
 * Builds the front object that ties the relay finder to the host. Options fill a config, and
 * NewAutoRelay rejects any config without a peer source. The constructor wraps the host's address
 * factory; once Start has marked the node private, advertised addresses also pass through
 * relayFinder::relayAddrs. A shared FactoryGate lets copies of that factory outlive the object:
 * the destructor clears the gate's pointer, waits until no call is inside, closes, and restores
 * the previous factory. Close cancels the context, joins the start task and only then stops the
 * finder.
 */
#include "libp2p/host/autorelay/autorelay.h"

#include <algorithm>

#include "libp2p/host/autorelay/log.h"

namespace libp2p::host::autorelay {

Option WithPeerSource(PeerSource source) {
  return [source = std::move(source)](config& c) -> base::Error {
    // A second peer source is refused, and NewAutoRelay returns this error.
    if (c.peerSource) return base::New("can only use a single WithPeerSource or WithStaticRelays");
    c.peerSource = source;
    return {};
  };
}

Option WithBootDelay(Duration d) {
  return [d](config& c) -> base::Error {
    c.bootDelay = d;
    return {};
  };
}

Option WithMinCandidates(int n) {
  return [n](config& c) -> base::Error {
    // Clamped by maxCandidates as it stands when this option runs: with the default 20,
    // WithMinCandidates(50) gives 20.
    c.minCandidates = std::min(n, c.maxCandidates);
    c.setMinCandidates = true;
    return {};
  };
}

Option WithMetricsTracer(std::shared_ptr<MetricsTracer> mt) {
  return [mt = std::move(mt)](config& c) -> base::Error {
    c.metricsTracer = mt;
    return {};
  };
}

Option WithClock(ClockWithInstantTimer& clock) {
  return [&clock](config& c) -> base::Error {
    c.clock = &clock;
    return {};
  };
}

base::Result<std::unique_ptr<AutoRelay>> NewAutoRelay(Host& host, std::vector<Option> opts) {
  auto conf = std::make_unique<config>();
  for (auto& o : opts) {
    // The first failing option ends construction with its error, and the options after it never
    // run.
    if (auto err = o(*conf)) return err;
  }
  if (!conf->peerSource) return base::New("no peer source");
  return std::unique_ptr<AutoRelay>(new AutoRelay(host, std::move(conf)));
}

AutoRelay::AutoRelay(Host& h, std::unique_ptr<config> c) : conf(std::move(c)), host(h) {
  auto [cx, cancel] = base::WithCancel(base::Context::Background());
  ctx = cx;
  ctxCancel = cancel;
  metricsTracer = conf->metricsTracer;
  relayFinder_ = std::make_unique<relayFinder>(host, conf->peerSource, *conf);
  previousFactory = host.GetAddrsFactory();
  gate = std::make_shared<FactoryGate>();
  gate->self = this;
  gate->previous = previousFactory;
  // The factory captures the gate, not this, so copies the host keeps stay valid after the
  // AutoRelay is destroyed.
  host.SetAddrsFactory([g = gate](std::vector<Multiaddr> addrs) {
    AutoRelay* self;
    {
      std::lock_guard lk(g->mu);
      self = g->self;
      // The count is raised under mu, so the destructor's wait sees every call that has already
      // read a non-null self.
      if (self) g->calls++;
    }
    if (!self) return g->previous ? g->previous(std::move(addrs)) : addrs;
    // Done's destructor lowers the count and wakes the destructor however hostAddrs leaves.
    struct Done {
      FactoryGate& g;
      ~Done() {
        {
          std::lock_guard lk(g.mu);
          g.calls--;
        }
        g.idle.notify_all();
      }
    } done{*g};
    return self->hostAddrs(std::move(addrs));
  });
}

AutoRelay::~AutoRelay() {
  {
    std::unique_lock lk(gate->mu);
    gate->self = nullptr;
    // New calls now see self as null; this waits for calls already inside hostAddrs to leave.
    gate->idle.wait(lk, [&] { return gate->calls == 0; });
  }
  (void)Close();
  // Hand the slot back; copies of our factory still held elsewhere pass
  // addresses through unchanged.
  host.SetAddrsFactory(previousFactory);
}

std::vector<Multiaddr> AutoRelay::hostAddrs(std::vector<Multiaddr> addrs) {
  // The previous factory runs first, and relay addresses are built from its output.
  std::vector<Multiaddr> base =
      previousFactory ? previousFactory(std::move(addrs)) : std::move(addrs);
  std::lock_guard lk(mx);
  // Until Start's task sets kPrivate, the addresses from the previous factory are advertised
  // unchanged.
  if (status != Reachability::kPrivate) return base;
  return relayFinder_->relayAddrs(base);
}

void AutoRelay::Start() {
  refCount.Go([this] {
    {
      std::lock_guard lk(mx);
      status = Reachability::kPrivate;
    }
    // Close may already have run its course; then nothing is started.
    if (ctx.Done()) return;
    auto err = relayFinder_->Start();
    if (err == ErrRelayFinderRunning) {
      Log().Debug("tried to start already running relay finder");
    } else if (err) {
      Log().Errorw("failed to start relay finder", "error", err.Message());
    } else if (metricsTracer) {
      metricsTracer->RelayFinderStatus(true);
    }
  });
}

base::Error AutoRelay::Close() {
  // A second Close does nothing and returns no error.
  if (closed) return {};
  closed = true;
  ctxCancel();
  // The start task first: stopping the engine before it has been started
  // would leave it running after Close.
  refCount.Wait();
  return relayFinder_->Stop();
}

Reachability AutoRelay::Status() {
  std::lock_guard lk(mx);
  return status;
}

}  // namespace libp2p::host::autorelay
