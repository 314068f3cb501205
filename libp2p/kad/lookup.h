// The iterative lookup: starting from seed peers, ask up to alpha peers at a
// time for the peers they know closest to a target, always asking the
// closest not yet asked, until the k closest peers that have not failed have
// all answered (or the query budget is spent, or ctx ends). The network part
// is a function, so the walk itself runs against fakes in tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/kad/keyspace.h"

namespace libp2p::kad {

namespace asio = boost::asio;

struct LookupConfig {
  size_t k = 20;
  size_t alpha = 3;
  // Upper bound on the peers one lookup asks, so that a network feeding us
  // ever closer unreachable peers cannot keep it going.
  size_t maxQueries = 200;
};

// Asks one peer; the peers it named (our own id among them is ignored), or
// an error when it failed to answer.
using QueryFn = std::function<asio::awaitable<base::Result<std::vector<core::PeerId>>>(
    base::Context, core::PeerId)>;
// Called for every peer heard of; true ends the lookup early.
using StopFn = std::function<bool(const core::PeerId&)>;

struct LookupResult {
  std::vector<core::PeerId> closest;  // up to k peers that answered, closest first
  size_t queries = 0;                 // requests sent
  size_t failures = 0;                // requests that failed
  size_t maxInFlight = 0;             // most requests outstanding at once
  bool stopped = false;               // StopFn ended it
};

asio::awaitable<LookupResult> RunLookup(asio::any_io_executor ex, base::Context ctx, Key target,
                                        core::PeerId self, std::vector<core::PeerId> seeds,
                                        LookupConfig cfg, QueryFn query, StopFn stop = {});

}  // namespace libp2p::kad
