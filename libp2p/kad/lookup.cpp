/*
 * Runs the iterative walk. A distance-ordered map decides whom to ask, spawned queries report
 * through a bounded channel, and each pass of the loop first launches up to alpha queries and then
 * takes one result. Answers add candidates, and failures are skipped when counting the k closest.
 */
#include "libp2p/kad/lookup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>

namespace libp2p::kad {

namespace {

enum class State { kHeard, kWaiting, kAnswered, kFailed };

struct Candidate {
  core::PeerId id;
  State state = State::kHeard;
};

using ResultChan = asio::experimental::concurrent_channel<void(
    boost::system::error_code, core::PeerId, std::optional<std::vector<core::PeerId>>)>;

}  // namespace

asio::awaitable<LookupResult> RunLookup(asio::any_io_executor ex, base::Context parent, Key target,
                                        core::PeerId self, std::vector<core::PeerId> seeds,
                                        LookupConfig cfg, QueryFn query, StopFn stop) {
  // A k or alpha of zero is raised to 1, so the walk asks someone and the channel has room.
  cfg.k = std::max<size_t>(cfg.k, 1);
  cfg.alpha = std::max<size_t>(cfg.alpha, 1);
  // Cancelled when the lookup ends early, so outstanding requests end too.
  auto [ctx, cancel] = base::WithCancel(parent);
  auto results = std::make_shared<ResultChan>(ex, cfg.alpha);
  // Ordered by distance to the target.
  std::map<Key, Candidate> peers;
  LookupResult out;

  auto hear = [&](const core::PeerId& p) {
    if (p.Empty() || p == self) return;
    // try_emplace keeps the first entry for a distance, so a peer heard twice is not asked again
    // and its state is kept.
    peers.try_emplace(Xor(KeyFor(p), target), Candidate{p});
    if (stop && !out.stopped && stop(p)) out.stopped = true;
  };
  for (const auto& s : seeds) hear(s);

  size_t inFlight = 0;
  for (;;) {
    if (!out.stopped && !ctx.Done()) {
      size_t seen = 0;
      for (auto& [dist, c] : peers) {
        if (c.state == State::kFailed) continue;
        // Only the first k candidates that have not failed may be asked. With A failed and then B,
        // C, D in order and k=2, B and C qualify and D does not.
        if (seen++ == cfg.k) break;
        if (c.state != State::kHeard || inFlight >= cfg.alpha || out.queries >= cfg.maxQueries)
          continue;
        c.state = State::kWaiting;
        ++inFlight;
        ++out.queries;
        out.maxInFlight = std::max(out.maxInFlight, inFlight);
        asio::co_spawn(
            ex,
            [](QueryFn q, base::Context qctx, core::PeerId p,
               std::shared_ptr<ResultChan> ch) -> asio::awaitable<void> {
              auto r = co_await q(qctx, p);
              std::optional<std::vector<core::PeerId>> v;
              if (r) v = std::move(*r);
              // The channel has room for every request in flight.
              ch->try_send(boost::system::error_code(), std::move(p), std::move(v));
            }(query, ctx, c.id, results),
            asio::detached);
      }
    }
    if (inFlight == 0) break;
    // Once stopped or done, no new query starts. Cancelling cuts the rest short, yet the loop
    // still drains each one before it leaves.
    if (out.stopped || ctx.Done()) cancel();
    auto [p, closer] = co_await results->async_receive(asio::use_awaitable);
    --inFlight;
    auto it = peers.find(Xor(KeyFor(p), target));
    if (it == peers.end()) continue;
    if (!closer) {
      it->second.state = State::kFailed;
      ++out.failures;
      continue;
    }
    it->second.state = State::kAnswered;
    for (const auto& n : *closer) hear(n);
  }
  cancel();
  for (const auto& [dist, c] : peers) {
    // Only answered peers are listed, so peers that were heard of but never asked stay out.
    if (out.closest.size() == cfg.k) break;
    if (c.state == State::kAnswered) out.closest.push_back(c.id);
  }
  co_return out;
}

}  // namespace libp2p::kad
