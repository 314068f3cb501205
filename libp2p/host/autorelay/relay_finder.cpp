/*
 * Finds relays for a host and keeps slot reservations on them. A background loop owns the timers
 * and turns connectedness events, timer firings and flags into work. A candidate loop asks the
 * peer source for nodes when a permit from the scheduled work allows it, and tests each node. A
 * third task reserves slots on shuffled candidates until desiredRelays are held. Candidates and
 * backoff are guarded by candidateMx, relays and the address cache by relayMx. Start launches the
 * tasks; Stop cancels them and waits for every one.
 */
#include <algorithm>
#include <random>

#include "libp2p/host/autorelay/autorelay.h"
#include "libp2p/host/autorelay/log.h"

namespace libp2p::host::autorelay {

namespace {

// The formatted text with the cause still reachable.
base::Error Errorw(std::string text, const base::Error& cause) {
  return base::WithCause(std::move(text), cause);
}

// A reservation expires at the relay's Unix time; the finder schedules on the
// clock's own (monotonic) time line, which a step of the wall clock leaves
// behind.
circuitv2Reservation OnClockLine(circuitv2Reservation r, ClockWithInstantTimer& clock) {
  // Example: Wall() at 1000 s, Now() at 50 s and a stated expiry of 1090 s give 140 s on the clock
  // line, 90 s from now however the wall clock was set.
  r.expiration = clock.Now() + (r.expiration - clock.Wall());
  return r;
}

}  // namespace

// These are sentinels, matched with base::Is, also through the causes Errorw attaches.
const base::Error ErrRelayFinderRunning = base::New("relayFinder already running");
const base::Error ErrNotPublicNode = base::New("not a public node");
const base::Error ErrProtocolNotSupported = base::New("doesn't speak circuit v2");

// bootTime is taken here, not in Start, so the boot-delay gate in maybeConnectToRelay counts from
// construction and does not restart on a second Start.
relayFinder::relayFinder(Host& h, PeerSource ps, config& c)
    : bootTime(c.clock->Now()),
      host(h),
      conf(c),
      peerSource(std::move(ps)),
      metricsTracer(c.metricsTracer) {}

// Stop waits for every task that captures this before the members go away.
relayFinder::~relayFinder() { (void)Stop(); }

// A set ctxCancel marks the engine as running; ctxCancelMx makes the check and the launch one
// step.
base::Error relayFinder::Start() {
  std::lock_guard lk(ctxCancelMx);
  if (ctxCancel) return ErrRelayFinderRunning;
  Log().Debug("starting relay finder");
  // The counts still held are added back, pairing with what resetMetrics took out on a previous
  // Stop.
  if (metricsTracer) {
    metricsTracer->DesiredReservations(conf.desiredRelays);
    std::lock_guard rl(relayMx);
    metricsTracer->ReservationOpened(static_cast<int>(relays.size()));
  }
  if (metricsTracer) {
    std::lock_guard cl(candidateMx);
    metricsTracer->CandidateAdded(static_cast<int>(candidates.size()));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctxCancel = cancel;
  // Every task goes through refCount, so Stop can wait for all of them, including those the
  // background task starts.
  refCount.Go([this, ctx = ctx] { background(ctx); });
  return {};
}

// Does nothing when not running. ctxCancelMx stays held through the wait, so a racing Start
// proceeds only after every task has ended. Clearing ctxCancel afterwards is what allows a later
// Start.
base::Error relayFinder::Stop() {
  std::lock_guard lk(ctxCancelMx);
  if (!ctxCancel) return {};
  Log().Debug("stopping relay finder");
  ctxCancel();
  refCount.Wait();
  ctxCancel = nullptr;
  resetMetrics();
  return {};
}

// Subtracts the current counts from the tracer rather than setting them, matching the increments
// made in Start and as relays and candidates came and went.
void relayFinder::resetMetrics() {
  if (!metricsTracer) return;
  metricsTracer->DesiredReservations(0);
  {
    std::lock_guard rl(relayMx);
    metricsTracer->ReservationEnded(static_cast<int>(relays.size()));
  }
  {
    std::lock_guard cl(candidateMx);
    metricsTracer->CandidateRemoved(static_cast<int>(candidates.size()));
  }
  metricsTracer->RelayAddressCount(0);
  metricsTracer->ScheduledWorkUpdated(scheduledWorkTimes{});
}

void relayFinder::background(base::Context ctx) {
  // Shared with the candidate task, which may outlive this function.
  auto permit = std::make_shared<base::Chan<char>>(1);
  // The permit channel holds one token, so at most one peer-source call is allowed ahead of
  // findNodes.
  refCount.Go([this, ctx, permit] { findNodes(ctx, *permit); });
  refCount.Go([this, ctx] { handleNewCandidates(ctx); });

  // Only disconnections are recorded. The callback runs on the host's threads, so it just notes
  // the peer and wakes the loop; handleDisconnect runs on this task.
  auto sub = host.SubscribeConnectedness("autorelay (relay finder)",
                                         [this](const PeerId& p, Connectedness c) {
                                           if (c != Connectedness::kNotConnected) return;
                                           {
                                             std::lock_guard lk(disconnectedMx);
                                             disconnected.insert(p);
                                           }
                                           (void)loopWake.TryPut(0);
                                         });
  // On failure the tasks already launched stay idle: no scheduled work runs, so no permit is
  // issued and the peer source is never called until Stop cancels them.
  if (!sub.ok()) {
    Log().Errorw("failed to subscribe to the EvtPeerConnectednessChanged");
    return;
  }
  auto unsubscribe = base::Defer([&] { host.Unsubscribe(*sub); });

  // The timers' functions record the firing and wake this loop.
  std::mutex firedMx;
  // These flags are written by timer callbacks on the clock's threads and read by this loop, both
  // under firedMx.
  bool bootFired = false;
  std::optional<TimePoint> workFired;
  TimePoint now = conf.clock->Now();
  // The boot timer fires once; the loop then triggers a connect attempt, so candidates held back
  // by the boot-delay gate are tried.
  auto bootTimer = conf.clock->NewFuncTimer(now + conf.bootDelay, [&](TimePoint) {
    {
      std::lock_guard lk(firedMx);
      bootFired = true;
    }
    (void)loopWake.TryPut(0);
  });

  scheduledWorkTimes times;
  // lfi becomes the largest of minInterval, backoff, maxCandidateAge and the refresh interval,
  // with a zero replaced by the next value. It caps how far ahead the work timer is armed; for
  // example, 30 s, 1 h, 30 min and 1 min give 1 h.
  Duration lfi = conf.minInterval;
  if (conf.backoff > lfi || lfi == Duration::zero()) lfi = conf.backoff;
  if (conf.maxCandidateAge > lfi || lfi == Duration::zero()) lfi = conf.maxCandidateAge;
  if (kRsvpRefreshInterval > lfi || lfi == Duration::zero()) lfi = kRsvpRefreshInterval;
  times.leastFrequentInterval = lfi;
  times.nextRefresh = now + kRsvpRefreshInterval;
  times.nextBackoff = now + conf.backoff;
  times.nextOldCandidateCheck = now + conf.maxCandidateAge;
  // This deadline lies 1 s in the past, so the first run of the scheduled work below issues a
  // permit at once.
  times.nextAllowedCallToPeerSource = now - std::chrono::seconds(1);

  // The timer is armed from one immediate run of the scheduled work. Each firing then reruns that
  // work with the firing time and re-arms at the returned deadline.
  auto workTimer = conf.clock->NewFuncTimer(runScheduledWork(ctx, now, times, *permit),
                                            [&](TimePoint at) {
                                              {
                                                std::lock_guard lk(firedMx);
                                                workFired = at;
                                              }
                                              (void)loopWake.TryPut(0);
                                            });

  // Take fails once ctx is cancelled, which ends the loop. Each pass drains all recorded state, so
  // one wake-up can stand for several events.
  while (loopWake.Take(ctx).ok()) {
    std::set<PeerId> gone;
    {
      std::lock_guard lk(disconnectedMx);
      // The set is swapped out so handleDisconnect runs without disconnectedMx, which the host
      // callback also needs.
      gone.swap(disconnected);
    }
    for (const auto& p : gone) handleDisconnect(p);

    bool boot = false;
    std::optional<TimePoint> fired;
    {
      std::lock_guard lk(firedMx);
      boot = std::exchange(bootFired, false);
      fired = std::exchange(workFired, std::nullopt);
    }
    // A new candidate, or the end of the boot delay, may now allow a reservation.
    if (candidateFound.TryTake() || boot) maybeConnectToRelayTrigger.Notify();
    if (relayUpdated.TryTake()) clearCachedAddrsAndSignalAddressChange();
    // Scheduled work runs with the time the timer was due, not Now(), so deadlines are compared
    // against the scheduled instant.
    if (fired) workTimer->Reset(runScheduledWork(ctx, *fired, times, *permit));
    // findNodes requests this after taking a permit. The returned deadline is dropped, and the
    // work timer keeps the one it was armed with.
    if (triggerRunScheduledWork.TryTake())
      (void)runScheduledWork(ctx, conf.clock->Now(), times, *permit);
  }

  // The timer callbacks reference locals of this frame, so both timers are stopped before it
  // returns.
  workTimer->Stop();
  bootTimer->Stop();
}

// Only a held relay counts, and it stays protected. The cache is cleared after relayMx is
// released, because clearCachedAddrsAndSignalAddressChange takes relayMx itself.
void relayFinder::handleDisconnect(const PeerId& p) {
  bool deleted = false;
  {
    std::lock_guard lk(relayMx);
    if (relays.count(p)) {
      Log().Debugw("disconnected from relay", "id", p.ToString());
      relays.erase(p);
      maybeConnectToRelayTrigger.Notify();
      maybeRequestNewCandidates.Notify();
      deleted = true;
    }
  }
  if (deleted) {
    clearCachedAddrsAndSignalAddressChange();
    if (metricsTracer) metricsTracer->ReservationEnded(1);
  }
}

// Each task runs only once now is strictly past its deadline, then moves that deadline on. The
// result is the earliest pending deadline, never later than now + leastFrequentInterval. Example
// with minInterval 30 s: a permit at 0 s sets the next allowed call to 30 s. The timer fires at 30
// s, but 30 is not past 30, so the deadline becomes 30 s + 1 ns and the permit comes then.
TimePoint relayFinder::runScheduledWork(const base::Context& ctx, TimePoint now,
                                        scheduledWorkTimes& times, base::Chan<char>& permit) {
  TimePoint next = now + times.leastFrequentInterval;

  // The deadline moves before refreshing, so failing refreshes are retried one interval later
  // rather than in a loop. Only a failure, which drops a relay, changes the advertised addresses.
  if (now > times.nextRefresh) {
    times.nextRefresh = now + kRsvpRefreshInterval;
    if (refreshReservations(ctx, now)) clearCachedAddrsAndSignalAddressChange();
  }
  if (now > times.nextBackoff) times.nextBackoff = clearBackoff(now);
  if (now > times.nextOldCandidateCheck) times.nextOldCandidateCheck = clearOldCandidates(now);
  if (now > times.nextAllowedCallToPeerSource) {
    // TryPut fails while the previous permit is unused; the deadline then stays passed, and the
    // waiting permit serves the next request.
    if (permit.TryPut(0)) {
      times.nextAllowedCallToPeerSource = now + conf.minInterval;
      next = std::min(next, times.nextAllowedCallToPeerSource);
    }
  } else {
    next = std::min(next, times.nextAllowedCallToPeerSource);
  }
  next = std::min({next, times.nextRefresh, times.nextBackoff, times.nextOldCandidateCheck});
  // Without the extra nanosecond, a deadline equal to now would re-arm a timer that the strict
  // comparisons above would not act on.
  if (next == now) next += std::chrono::nanoseconds(1);
  if (metricsTracer) metricsTracer->ScheduledWorkUpdated(times);
  return next;
}

// backoff maps a peer to its last reservation attempt. An entry expires backoff after that
// attempt, with expiry equal to now counting as expired. Returns the earliest remaining expiry, or
// now + backoff when none is left. Example with a 1 h backoff: an attempt at 0 s is cleared by the
// first run at or after 1 h.
TimePoint relayFinder::clearBackoff(TimePoint now) {
  TimePoint next = now + conf.backoff;
  std::lock_guard lk(candidateMx);
  for (auto it = backoff.begin(); it != backoff.end();) {
    TimePoint expiry = it->second + conf.backoff;
    if (!(expiry > now)) {
      Log().Debugw("removing backoff for node", "id", it->first.ToString());
      it = backoff.erase(it);
    } else {
      next = std::min(next, expiry);
      ++it;
    }
  }
  return next;
}

// Uses the same pattern for candidates older than maxCandidateAge. Removing any of them asks
// findNodes for replacements, after candidateMx is released.
TimePoint relayFinder::clearOldCandidates(TimePoint now) {
  TimePoint next = now + conf.maxCandidateAge;
  bool deleted = false;
  {
    std::lock_guard lk(candidateMx);
    std::vector<PeerId> old;
    for (const auto& [id, c] : candidates) {
      TimePoint expiry = c.added + conf.maxCandidateAge;
      if (!(expiry > now)) {
        Log().Debugw("deleting candidate due to age", "id", id.ToString());
        old.push_back(id);
      } else {
        next = std::min(next, expiry);
      }
    }
    for (const auto& id : old) removeCandidateLocked(id);
    deleted = !old.empty();
  }
  if (deleted) maybeRequestNewCandidates.Notify();
  return next;
}

// The source is asked only when no channel is open and fewer than minCandidates are held, so with
// minCandidates of zero or less it is never called. Each call takes one permit, which
// runScheduledWork hands out at most once per minInterval. Records are then read until the channel
// closes, and each acceptable node is tested in its own task.
void relayFinder::findNodes(base::Context ctx, base::Chan<char>& permit) {
  base::WaitGroup tests;
  std::unique_ptr<base::Chan<AddrInfo>> peerChan;
  auto state = [&](CandidateLoopState s) {
    if (metricsTracer) metricsTracer->CandidateLoopState(s);
  };
  // The node tests capture this and ctx, so they are waited for on every return.
  auto finish = base::Defer([&] {
    tests.Wait();
    state(CandidateLoopState::kStopped);
  });
  for (;;) {
    size_t numCandidates;
    {
      std::lock_guard lk(candidateMx);
      numCandidates = candidates.size();
    }
    if (!peerChan && numCandidates < static_cast<size_t>(std::max(conf.minCandidates, 0))) {
      state(CandidateLoopState::kPeerSourceRateLimited);
      if (!permit.Take(ctx).ok()) return;
      // maxCandidates is passed as the number of records wanted.
      peerChan = peerSource(ctx, conf.maxCandidates);
      // This flags the main loop to rerun the scheduled work, which re-evaluates the peer-source
      // deadline.
      triggerRunScheduledWork.Notify();
      if (!peerChan) continue;  // a source with nothing to offer; wait for the next permit
    }
    if (!peerChan) {
      state(CandidateLoopState::kWaitingForTrigger);
      // Wait returns false on cancellation; removals of candidates and relays notify this trigger.
      if (!maybeRequestNewCandidates.Wait(ctx)) return;
      continue;
    }
    // While the channel is open a request for new candidates has nothing to
    // add, so the records are read to the channel's end.
    state(CandidateLoopState::kWaitingOnPeerChan);
    for (;;) {
      auto rec = peerChan->Take(ctx);
      if (!rec.ok()) {
        // A failed Take means either cancellation, which ends the task, or a closed channel, which
        // ends this batch.
        if (ctx.Done()) return;
        break;  // closed
      }
      AddrInfo pi = std::move(*rec);
      Log().Debugw("found node", "id", pi.ID.ToString());
      size_t num;
      std::optional<TimePoint> last;
      {
        std::lock_guard lk(candidateMx);
        num = candidates.size();
        if (auto it = backoff.find(pi.ID); it != backoff.end()) last = it->second;
      }
      // A node in backoff is skipped without a test until clearBackoff removes its entry.
      if (last) {
        auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(conf.clock->Since(*last));
        Log().Debugw("skipping node that we recently failed to obtain a reservation with", "id",
                     pi.ID.ToString(), "last attempt", fmt::format("{}ms", since.count()));
        continue;
      }
      // Tests still in flight are not counted here, so handleNewNode checks the count again under
      // candidateMx.
      if (num >= static_cast<size_t>(std::max(conf.maxCandidates, 0))) {
        Log().Debugw("skipping node. Already have enough candidates", "id", pi.ID.ToString(), "num",
                     num, "max", conf.maxCandidates);
        continue;
      }
      tests.Go([this, ctx, pi = std::move(pi)] { handleNewNode(ctx, pi); });
    }
    // The batch's tests finish before the count is read again, so the next request sees their
    // results.
    tests.Wait();
    peerChan.reset();
  }
}

bool relayFinder::usingRelay(const PeerId& p) {
  std::lock_guard lk(relayMx);
  return relays.count(p) > 0;
}

// A node already held as a relay is not tested again, and each test is bounded by
// kNodeTestTimeout. Only a missing hop protocol is reported to the tracer as a failed check.
// tryNode returns true on every success, so candidates added here always have supportsRelayV2 set.
void relayFinder::handleNewNode(base::Context ctx, AddrInfo pi) {
  if (usingRelay(pi.ID)) return;
  auto [tctx, cancel] = base::WithTimeout(ctx, kNodeTestTimeout);
  auto r = tryNode(tctx, pi);
  cancel();
  if (!r.ok()) {
    Log().Debugf("node {} not accepted as a candidate: {}", pi.ID.ToString(), r.error().Message());
    if (base::Is(r.error(), ErrProtocolNotSupported) && metricsTracer)
      metricsTracer->CandidateChecked(false);
    return;
  }
  {
    std::lock_guard lk(candidateMx);
    if (candidates.size() > static_cast<size_t>(std::max(conf.maxCandidates, 0))) return;
    Log().Debugw("node supports relay protocol", "peer", pi.ID.ToString(), "supports circuit v2",
                 *r);
    // added is the time that aging and the filter in selectCandidates measure from.
    addCandidateLocked(candidate{conf.clock->Now(), *r, pi});
  }
  // This runs after candidateMx is released.
  notifyNewCandidate();
}

// A node reached over any relayed connection is refused as not public. Identify must finish on
// some connection before the protocol query. If ConnsToPeer returns nothing, no waiter runs, and
// the wait ends only with ctx, which handleNewNode bounds by its timeout.
base::Result<bool> relayFinder::tryNode(const base::Context& ctx, const AddrInfo& pi) {
  if (auto err = host.Connect(ctx, pi)) {
    return Errorw(fmt::format("error connecting to relay {}: {}", pi.ID.ToString(), err.Message()),
                  err);
  }
  auto conns = host.ConnsToPeer(pi.ID);
  for (const auto& c : conns) {
    if (isRelayAddr(c.remote)) return ErrNotPublicNode;
  }
  {
    // One waiter per connection; the first to see identify done wins. The
    // others are told to stop once the answer is in.
    base::Chan<char> ready(1);
    // stopWaiters and waiters.Wait must both run before ready leaves scope, since every waiter
    // holds a reference to it.
    auto [wctx, stopWaiters] = base::WithCancel(ctx);
    base::WaitGroup waiters;
    for (const auto& c : conns) {
      waiters.Go([this, &ready, wctx = wctx, id = pi.ID, connId = c.id] {
        if (host.WaitIdentified(wctx, id, connId)) (void)ready.TryPut(0);
      });
    }
    bool ok = ready.Take(ctx).ok();
    stopWaiters();
    waiters.Wait();
    // A failed Take for which ctx reports no error still yields an error.
    if (!ok) return ctx.Err() ? ctx.Err() : base::Error(base::New("context canceled"));
  }
  auto supported = host.SupportsProtocols(pi.ID, {std::string(kHopProtocol)});
  if (!supported.ok()) {
    return Errorw(fmt::format("error checking relay protocol support for peer {}: {}",
                              pi.ID.ToString(), supported.error().Message()),
                  supported.error());
  }
  if (supported->empty()) return ErrProtocolNotSupported;
  return true;
}

// The caller holds candidateMx. Re-adding a known peer replaces its entry without counting it
// again.
void relayFinder::addCandidateLocked(const candidate& c) {
  bool fresh = candidates.count(c.ai.ID) == 0;
  candidates[c.ai.ID] = c;
  if (fresh && metricsTracer) metricsTracer->CandidateAdded(1);
}

// The tracer is told only when an entry was actually erased, so a second removal changes no count.
void relayFinder::removeCandidateLocked(const PeerId& p) {
  if (candidates.erase(p) && metricsTracer) metricsTracer->CandidateRemoved(1);
}

// Each trigger runs one connect round, and rounds never overlap.
void relayFinder::handleNewCandidates(base::Context ctx) {
  while (maybeConnectToRelayTrigger.Wait(ctx)) maybeConnectToRelay(ctx);
}

// With no relay held, fewer than minCandidates and the boot delay not yet over, it waits for more
// candidates or the boot timer. With minCandidates 1, one tested candidate is enough to reserve at
// once.
void relayFinder::maybeConnectToRelay(const base::Context& ctx) {
  size_t numRelays;
  {
    std::lock_guard lk(relayMx);
    numRelays = relays.size();
  }
  if (numRelays >= static_cast<size_t>(std::max(conf.desiredRelays, 0))) return;
  std::vector<candidate> selected;
  {
    std::lock_guard lk(candidateMx);
    if (numRelays == 0 &&
        candidates.size() < static_cast<size_t>(std::max(conf.minCandidates, 0)) &&
        conf.clock->Since(bootTime) < conf.bootDelay) {
      return;
    }
    if (candidates.empty()) return;
  }
  // This is called after candidateMx is released, since selectCandidates takes the lock itself.
  selected = selectCandidates();
  for (const auto& cand : selected) {
    if (ctx.Done()) return;
    const PeerId& id = cand.ai.ID;
    // A candidate that has meanwhile become a relay is discarded, and a replacement is requested.
    if (usingRelay(id)) {
      {
        std::lock_guard lk(candidateMx);
        removeCandidateLocked(id);
      }
      maybeRequestNewCandidates.Notify();
      continue;
    }
    // connectToRelay removes the candidate whatever the outcome.
    auto rsvp = connectToRelay(ctx, cand);
    if (!rsvp.ok()) {
      Log().Debugw("failed to connect to relay", "peer", id.ToString(), "error",
                   rsvp.error().Message());
      maybeRequestNewCandidates.Notify();
      if (metricsTracer) metricsTracer->ReservationRequestFinished(false, rsvp.error());
      continue;
    }
    Log().Debugw("adding new relay", "id", id.ToString());
    size_t n;
    {
      std::lock_guard lk(relayMx);
      // The relay's wall-time expiry is moved onto the clock line so refreshReservations can
      // compare it with Now().
      relays[id] = OnClockLine(std::move(*rsvp), *conf.clock);
      n = relays.size();
    }
    maybeRequestNewCandidates.Notify();
    // The relay stays protected after a disconnect; only a failed refresh unprotects it.
    host.Protect(id, std::string(kProtectTag));
    // The main loop reacts by dropping the address cache and signalling the host.
    relayUpdated.Notify();
    if (metricsTracer) metricsTracer->ReservationRequestFinished(false, base::Error());
    if (n >= static_cast<size_t>(std::max(conf.desiredRelays, 0))) break;
  }
}

// Candidates older than maxCandidateAge are left out even before clearOldCandidates removes them.
// The order is shuffled with a per-thread generator, so attempts spread over the candidates.
std::vector<candidate> relayFinder::selectCandidates() {
  std::vector<candidate> out;
  TimePoint now = conf.clock->Now();
  {
    std::lock_guard lk(candidateMx);
    for (const auto& [id, c] : candidates) {
      if (c.added + conf.maxCandidateAge > now) out.push_back(c);
    }
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The whole attempt is bounded by kReserveTimeout. A failed connect drops the candidate without
// recording a backoff. Once connected, the backoff is recorded before reserving, so a successful
// reservation also leaves a backoff entry. A candidate without relay v2 support yields
// ErrProtocolNotSupported without any reservation request. The candidate is removed on every path.
base::Result<circuitv2Reservation> relayFinder::connectToRelay(const base::Context& parent,
                                                               const candidate& cand) {
  auto [ctx, cancel] = base::WithTimeout(parent, kReserveTimeout);
  auto guard = base::Defer([c = cancel] { c(); });
  const PeerId& id = cand.ai.ID;
  if (host.ConnectednessTo(id) != Connectedness::kConnected) {
    if (auto err = host.Connect(ctx, cand.ai)) {
      std::lock_guard lk(candidateMx);
      removeCandidateLocked(id);
      return Errorw("failed to connect: " + err.Message(), err);
    }
  }
  {
    std::lock_guard lk(candidateMx);
    backoff[id] = conf.clock->Now();
  }
  base::Result<circuitv2Reservation> rsvp = ErrProtocolNotSupported;
  if (cand.supportsRelayV2) {
    rsvp = host.Reserve(ctx, cand.ai);
    if (!rsvp.ok())
      rsvp = Errorw("failed to reserve slot: " + rsvp.error().Message(), rsvp.error());
  }
  {
    std::lock_guard lk(candidateMx);
    removeCandidateLocked(id);
  }
  return rsvp;
}

// A reservation is due once it expires within kRsvpExpirationSlack of now, boundary included. Due
// relays are refreshed in parallel, and all finish before returning, which keeps ctx and failed
// alive for them. Returns true when any refresh failed.
bool relayFinder::refreshReservations(const base::Context& ctx, TimePoint now) {
  std::vector<PeerId> due;
  {
    std::lock_guard lk(relayMx);
    for (const auto& [id, r] : relays) {
      if (!(r.expiration > now + kRsvpExpirationSlack)) due.push_back(id);
    }
  }
  if (due.empty()) return false;
  std::atomic<bool> failed{false};
  {
    base::WaitGroup g;
    for (const auto& id : due) {
      g.Go([this, &ctx, &failed, id] {
        if (refreshRelayReservation(ctx, id)) failed = true;
      });
    }
    g.Wait();
  }
  return failed.load();
}

base::Error relayFinder::refreshRelayReservation(const base::Context& ctx, const PeerId& p) {
  // Reserve is called without relayMx, using addresses from the peerstore rather than those of the
  // reserved candidate.
  auto rsvp = host.Reserve(ctx, AddrInfo{p, host.PeerAddrs(p)});
  base::Error err;
  bool existed = false;
  {
    std::lock_guard lk(relayMx);
    if (!rsvp.ok()) {
      err = rsvp.error();
      Log().Debugw("failed to refresh relay slot reservation", "relay", p.ToString(), "error",
                   err.Message());
      // A failure drops the relay and removes its protection. ReservationEnded is counted only if
      // the relay was still held, since a disconnect may have removed it already.
      existed = relays.erase(p) > 0;
      (void)host.Unprotect(p, std::string(kProtectTag));
    } else {
      Log().Debugw("refreshed relay slot reservation", "relay", p.ToString());
      relays[p] = OnClockLine(std::move(*rsvp), *conf.clock);
    }
  }
  if (existed && metricsTracer) metricsTracer->ReservationEnded(1);
  // The first argument is true here and false for the first reservations made in
  // maybeConnectToRelay.
  if (metricsTracer) metricsTracer->ReservationRequestFinished(true, err);
  return err;
}

// The cache is dropped before the host is told, so any address query the signal prompts rebuilds
// from the current relays.
void relayFinder::clearCachedAddrsAndSignalAddressChange() {
  {
    std::lock_guard lk(relayMx);
    cachedAddrs.reset();
  }
  host.SignalAddressChange();
  if (metricsTracer) metricsTracer->RelayAddressUpdated();
}

size_t relayFinder::NumRelays() {
  std::lock_guard lk(relayMx);
  return relays.size();
}

// The copy is taken under relayMx, and its order follows the relays map.
std::vector<PeerId> relayFinder::Relays() {
  std::lock_guard lk(relayMx);
  std::vector<PeerId> out;
  for (const auto& [id, r] : relays) out.push_back(id);
  return out;
}

size_t relayFinder::NumCandidates() {
  std::lock_guard lk(candidateMx);
  return candidates.size();
}

// An expired entry still counts until clearBackoff has removed it.
bool relayFinder::HasBackoff(const PeerId& p) {
  std::lock_guard lk(candidateMx);
  return backoff.count(p) > 0;
}

}  // namespace libp2p::host::autorelay
