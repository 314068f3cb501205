/*
 * Runs both sides of the AutoNAT exchange: the client side picks a connected peer, asks it over a
 * stream to dial us back, and feeds the outcome into a Verdict. The server side answers such
 * requests from others by dialing back. AutoNAT owns a background thread running Loop, which
 * alternates ProbeOnce with timed waits that a local-address event can cut short. The thread
 * shares verdict_, lastAsked_, wake_ and addrsChanged_ with the public getters and the event
 * callback under mu_. Server registers a stream handler that reaches it through a shared Alive
 * block, so Close can detach the handler and then wait for requests still running.
 */
#include "libp2p/protocol/autonat/autonat.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <random>

#include "libp2p/core/msgio.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::protocol::autonat {

// Verdict::Record tells these two apart with base::Is: only ErrDialFailed counts as evidence that
// we are unreachable.
const base::Error ErrDialFailed = base::New("dial back failed");
const base::Error ErrDialRefused = base::New("dial back refused");

namespace {

const libp2p::logging::Logger& Log() {
  static const auto log = libp2p::logging::Subsystem("autonat");
  return log;
}

asio::awaitable<base::Error> Send(core::ByteStream& s, const pb::Message& m) {
  const std::vector<uint8_t> body = pb::Encode(m);
  core::MsgWriter w(s);
  auto err = co_await w.WriteMsg(body);
  co_return err;
}

// Reads one framed message of at most kMaxMsgSize bytes; a read error is returned as is, otherwise
// the decode result, which may itself be an error.
asio::awaitable<base::Result<pb::Message>> Receive(core::ByteStream& s) {
  core::MsgReader r(s, kMaxMsgSize);
  auto body = co_await r.ReadMsg();
  if (!body) co_return body.error();
  co_return pb::Decode(*body);
}

std::vector<std::string> Protos() { return {std::string(kProtocolId)}; }

// Only the first components are compared: true just when both are ip4 or both ip6 with identical
// address bytes; an address not starting with an IP never matches.
bool SameIp(const Multiaddr& a, const Multiaddr& b) {
  auto x = a.First(), y = b.First();
  return x && y && x->Code() == y->Code() && (x->Code() == core::kIp4 || x->Code() == core::kIp6) &&
         std::equal(x->value.begin(), x->value.end(), y->value.begin(), y->value.end());
}

// An IP and a TCP or UDP port at least.
bool Dialable(const Multiaddr& a) {
  auto c = a.Components();
  return c.size() >= 2 && (c[0].Code() == core::kIp4 || c[0].Code() == core::kIp6) &&
         (c[1].Code() == core::kTcp || c[1].Code() == core::kUdp) && !core::IsRelayAddr(a);
}

}  // namespace

std::string_view ToString(Reachability r) {
  switch (r) {
    case Reachability::kUnknown:
      return "Unknown";
    case Reachability::kPublic:
      return "Public";
    case Reachability::kPrivate:
      return "Private";
  }
  // Reached only for a value outside the enum's three members.
  return "?";
}

// Opens a stream, sends one DIAL naming our id and addrs, reads one reply, then maps its status to
// the result or error.
asio::awaitable<base::Result<Multiaddr>> RequestDialBack(host::Host& h, base::Context ctx, PeerId p,
                                                         std::vector<Multiaddr> addrs) {
  auto protos = Protos();
  auto s = co_await h.NewStream(ctx, p, std::move(protos));
  if (!s) co_return s.error();
  pb::Message req;
  req.type = pb::MessageType::kDial;
  req.dial = pb::Dial{h.ID().Bytes(), std::move(addrs)};
  // A placeholder; the block below always overwrites it.
  base::Result<pb::Message> resp = base::New("unset");
  {
    // The guard resets the stream if ctx ends while sending or receiving, so a stalled peer cannot
    // hold the exchange past the deadline.
    core::ResetOnDone guard(ctx, **s);
    auto err = co_await Send(**s, req);
    if (err)
      resp = err;
    else
      resp = co_await Receive(**s);
  }
  if (!resp) {
    (*s)->Reset();
    // The context's error comes first, so a timeout or cancellation is reported as such rather
    // than as the read failure it caused.
    co_return ctx.Err() ? ctx.Err() : resp.error();
  }
  (void)co_await (*s)->Close();
  if (resp->type != pb::MessageType::kDialResponse || !resp->dialResponse)
    co_return base::New("autonat: expected a DIAL_RESPONSE");
  const auto& r = *resp->dialResponse;
  switch (r.status) {
    case pb::Status::kOk:
      // An OK reply without an address yields an empty Multiaddr, still a success.
      co_return r.addr.value_or(Multiaddr());
    case pb::Status::kDialError:
      co_return base::Wrap(ErrDialFailed, r.statusText);
    case pb::Status::kDialRefused:
      co_return base::Wrap(ErrDialRefused, r.statusText);
    // Unknown statuses become a plain error, which Verdict::Record ignores.
    default:
      co_return base::Errorf("autonat: status {}: {}", uint32_t(r.status), r.statusText);
  }
}

std::string NetworkOf(const Multiaddr& a) {
  auto first = a.First();
  if (first && first->Code() == core::kIp4 && first->value.size() == 4)
    return fmt::format("ip4/{}.{}", first->value[0], first->value[1]);
  if (first && first->Code() == core::kIp6 && first->value.size() == 16)
    return fmt::format("ip6/{:02x}{:02x}:{:02x}{:02x}", first->value[0], first->value[1],
                       first->value[2], first->value[3]);
  return a.ToString();
}

// Trace with confirmations 2: networks A and B reached us, so yes=2, no=0 and the status becomes
// public. C fails: 2 to 1, still public. D and E fail: 2 to 3, no≥2 and no>yes, so it becomes
// private.
bool Verdict::Record(const base::Result<Multiaddr>& outcome, const std::string& network) {
  bool reached;
  if (outcome) {
    reached = true;
  } else if (base::Is(outcome.error(), ErrDialFailed)) {
    reached = false;
  } else {
    return false;  // refused, or the exchange broke: nothing about us
  }
  // A network's earlier answer is replaced, so repeated answers from one network still count once.
  std::erase_if(recent_, [&](const Answer& a) { return a.network == network; });
  recent_.push_back({network, reached});
  // Keeps at most kRecentNetworks answers by dropping the oldest.
  if (recent_.size() > kRecentNetworks) recent_.erase(recent_.begin());
  int yes = 0, no = 0;
  for (const auto& a : recent_) ++(a.reached ? yes : no);
  const Reachability before = status_;
  if (yes >= confirmations_ && yes > no) {
    status_ = Reachability::kPublic;
  } else if (no >= confirmations_ && no > yes) {
    status_ = Reachability::kPrivate;
  }
  return status_ != before;
}

// Each recent answer adds one if it matches the status and subtracts one if not. For example,
// public with four reached and one failed gives 3, clamped to kMaxConfidence.
int Verdict::Confidence() const {
  if (status_ == Reachability::kUnknown) return 0;
  int agree = 0;
  for (const auto& a : recent_) agree += a.reached == (status_ == Reachability::kPublic) ? 1 : -1;
  return std::clamp(agree, 0, kMaxConfidence);
}

bool Verdict::Heard(const std::string& network) const {
  return std::any_of(recent_.begin(), recent_.end(),
                     [&](const Answer& a) { return a.network == network; });
}

// ---- client

AutoNAT::AutoNAT(host::Host& h, Options opts)
    : h_(h), opts_(std::move(opts)), verdict_(opts_.confirmations) {
  // Close cancels root_, which ends the loop's waits and any request whose context derives from
  // it.
  std::tie(root_, cancel_) = base::WithCancel(base::Context::Background());
}

AutoNAT::~AutoNAT() { Close(); }

void AutoNAT::Start() {
  std::lock_guard l(mu_);
  // A joined thread or a cancelled root_ stops a second start; after Close the object cannot be
  // restarted.
  if (thread_.joinable() || root_.Done()) return;
  // The callback only flags the change and ends the current wait; Loop does the probing on its own
  // thread.
  subscription_ = h_.Subscribe("autonat", [this](const host::Event& e) {
    if (!std::holds_alternative<host::EvtLocalAddressesUpdated>(e)) return;
    std::lock_guard l(mu_);
    addrsChanged_ = true;
    if (wake_) wake_();
  });
  thread_ = std::thread([this] { Loop(); });
}

// Cancelling before the join lets the probing thread leave its sleep or request and return.
void AutoNAT::Close() {
  cancel_();
  if (subscription_) h_.Unsubscribe(subscription_);
  subscription_ = 0;
  if (thread_.joinable()) thread_.join();
}

Reachability AutoNAT::Status() const {
  std::lock_guard l(mu_);
  return verdict_.Status();
}

int AutoNAT::Confidence() const {
  std::lock_guard l(mu_);
  return verdict_.Confidence();
}

// Keeps our dialable addresses that pass the filter, or public ones by default, up to
// pb::kMaxAddrs.
std::vector<Multiaddr> AutoNAT::OfferedAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : h_.Addrs()) {
    if (!Dialable(a)) continue;
    if (!(opts_.addrFilter ? opts_.addrFilter(a) : core::IsPublic(a))) continue;
    out.push_back(a);
    if (out.size() == pb::kMaxAddrs) break;
  }
  return out;
}

bool AutoNAT::ProbeOnce() {
  auto& clock = *opts_.clock;
  const auto now = clock.Now();
  std::vector<PeerId> peers = h_.Peers();
  // Shuffling spreads probes across peers instead of always asking the same one first.
  std::shuffle(peers.begin(), peers.end(), std::mt19937(std::random_device()()));
  std::optional<PeerId> pick;
  std::string network;
  {
    std::lock_guard l(mu_);
    // Forgets peers asked at least throttlePeerPeriod ago, making them eligible again.
    std::erase_if(lastAsked_,
                  [&](const auto& kv) { return now - kv.second >= opts_.throttlePeerPeriod; });
    // A peer of a network not heard from lately first: agreement counts
    // only across networks.
    std::optional<PeerId> fallback;
    std::string fallbackNetwork;
    for (const auto& p : peers) {
      if (lastAsked_.count(p)) continue;
      if (h_.SupportsProtocols(p, Protos()).empty()) continue;
      // The server refuses relayed connections, and so would we.
      std::optional<Multiaddr> at;
      // Uses the first open, non-relayed connection whose remote address passes the peer filter;
      // that address also decides the peer's network.
      for (const auto& c : h_.ConnsToPeer(p)) {
        const Multiaddr remote = c->RemoteMultiaddr();
        if (c->IsClosed() || core::IsRelayAddr(remote)) continue;
        if (!(opts_.peerFilter ? opts_.peerFilter(remote) : core::IsPublic(remote))) continue;
        at = remote;
        break;
      }
      if (!at) continue;
      std::string net = NetworkOf(*at);
      if (!verdict_.Heard(net)) {
        pick = p;
        network = std::move(net);
        break;
      }
      if (!fallback) {
        fallback = p;
        fallbackNetwork = std::move(net);
      }
    }
    if (!pick && fallback) {
      pick = fallback;
      network = std::move(fallbackNetwork);
    }
    // Marked before the request, so a peer that fails or times out is not asked again within the
    // throttle period.
    if (pick) lastAsked_[*pick] = now;
  }
  if (!pick) return false;
  // The timeout derives from root_, so Close also cancels a request in flight.
  auto [ctx, cancel] = base::WithTimeout(root_, opts_.requestTimeout);
  auto run =
      [](host::Host& h, base::Context ctx, PeerId p,
         std::vector<Multiaddr> addrs) -> asio::awaitable<std::optional<base::Result<Multiaddr>>> {
    co_return co_await RequestDialBack(h, ctx, p, std::move(addrs));
  };
  auto fut =
      asio::co_spawn(h_.GetExecutor(), run(h_, ctx, *pick, OfferedAddrs()), asio::use_future);
  // Blocks the calling thread until the request coroutine finishes on the host's executor.
  base::Result<Multiaddr> r = std::move(*fut.get());
  cancel();
  // After Close the outcome is not recorded, but the call still reports that a probe ran.
  if (root_.Done()) return true;
  bool changed;
  Reachability now_;
  {
    std::lock_guard l(mu_);
    changed = verdict_.Record(r, network);
    now_ = verdict_.Status();
  }
  if (r)
    Log().Debugf("dial back from {} ({}) reached us at {}", pick->ToString(), network,
                 r->ToString());
  else
    Log().Debugf("dial back from {} ({}): {}", pick->ToString(), network, r.error().Message());
  if (changed) {
    Log().Infof("reachability changed to {}", ToString(now_));
    if (opts_.onChange) opts_.onChange(now_);
  }
  probes_.fetch_add(1);
  return true;
}

void AutoNAT::Loop() {
  auto& clock = *opts_.clock;
  // Waits d; a wake (an address change) ends the wait early. False once
  // closed.
  auto wait = [&](std::chrono::nanoseconds d) {
    for (;;) {
      auto [ctx, cancel] = base::WithCancel(root_);
      {
        std::lock_guard l(mu_);
        if (addrsChanged_) {
          addrsChanged_ = false;
          d = std::min(d, opts_.addrChangeDelay);
        }
        wake_ = cancel;
      }
      bool slept = clock.Sleep(ctx, d);
      {
        std::lock_guard l(mu_);
        wake_ = nullptr;
      }
      cancel();
      // Checked before slept, so a wait that ends because of Close returns false rather than true.
      if (root_.Done()) return false;
      if (slept) return true;
    }
  };
  if (!wait(opts_.bootDelay)) return;
  for (;;) {
    bool probed = ProbeOnce();
    if (root_.Done()) return;
    bool unsure;
    {
      std::lock_guard l(mu_);
      unsure =
          verdict_.Status() == Reachability::kUnknown || verdict_.Confidence() < kMaxConfidence;
    }
    // While answers come in but do not settle it, the next peer soon.
    auto next =
        !probed ? opts_.retryInterval : (unsure ? opts_.confirmInterval : opts_.refreshInterval);
    if (!wait(next)) return;
  }
}

// ---- server

struct Server::Alive {
  std::mutex mu;
  Server* s = nullptr;
};

Server::Server(host::Host& h, ServerOptions opts)
    : h_(h), opts_(std::move(opts)), alive_(std::make_shared<Alive>()) {
  alive_->s = this;
  h_.SetStreamHandler(std::string(kProtocolId),
                      [alive = alive_](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                        Server* srv;
                        {
                          std::lock_guard l(alive->mu);
                          srv = alive->s;
                          // Counting under alive->mu means Close, which clears s under the same
                          // mutex, sees every handler that got hold of the server.
                          if (srv) srv->tasks_.fetch_add(1);
                        }
                        if (!srv) {
                          s->Reset();
                          co_return;
                        }
                        co_await srv->Handle(std::move(s));
                        srv->tasks_.fetch_sub(1);
                      });
}

Server::~Server() = default;

asio::awaitable<void> Server::Close() {
  {
    std::lock_guard l(alive_->mu);
    if (!alive_->s) co_return;
    alive_->s = nullptr;
  }
  h_.RemoveStreamHandler(std::string(kProtocolId));
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Polls every 2 ms until every handler that started has finished.
  while (tasks_.load() > 0) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// A fixed window: the first call after throttlePeriod clears all counts. With defaults, a peer's
// fourth request within a minute, or any request after 30 in all, is refused.
bool Server::Admit(const PeerId& p) {
  std::lock_guard l(mu_);
  auto now = opts_.clock->Now();
  if (now - windowStart_ >= opts_.throttlePeriod) {
    windowStart_ = now;
    globalCount_ = 0;
    peerCount_.clear();
  }
  if (globalCount_ >= opts_.globalLimit || peerCount_[p] >= opts_.peerLimit) return false;
  ++globalCount_;
  ++peerCount_[p];
  return true;
}

asio::awaitable<pb::DialResponse> Server::Answer(host::Stream& s, const pb::Message& req) {
  using pb::Status;
  auto reply = [](Status st, std::string text) {
    return pb::DialResponse{st, std::move(text), std::nullopt};
  };
  if (req.type != pb::MessageType::kDial || !req.dial)
    co_return reply(Status::kBadRequest, "expected a DIAL message");
  const PeerId p = s.RemotePeer();
  // An empty peer id is accepted; a non-empty one must name the stream's remote peer.
  if (!req.dial->peerId.empty()) {
    auto id = PeerId::FromBytes(req.dial->peerId);
    if (!id || *id != p) co_return reply(Status::kBadRequest, "peer id mismatch");
  }
  // Only the IP the peer is connected from: anything else would let it
  // aim our dials at a third party. A relayed peer's IP is unknown.
  const Multiaddr observed = s.RemoteMultiaddr();
  if (core::IsRelayAddr(observed) || s.GetConn().Limited())
    co_return reply(Status::kDialRefused, "refusing to dial back over a relayed connection");
  std::vector<Multiaddr> candidates = req.dial->addrs;
  // The observed address goes last, so the peer's own claims on that IP are tried first;
  // duplicates are skipped below.
  candidates.push_back(observed);
  std::vector<Multiaddr> addrs;
  for (const auto& a : candidates) {
    // A trailing /p2p part is stripped before the checks and the dial.
    Multiaddr m = a.GetPeerId() ? a.DecapsulateCode(core::kP2p) : a;
    if (!Dialable(m) || !SameIp(m, observed)) continue;
    if (!(opts_.addrFilter ? opts_.addrFilter(m) : core::IsPublic(m))) continue;
    if (std::find(addrs.begin(), addrs.end(), m) != addrs.end()) continue;
    addrs.push_back(std::move(m));
    if (addrs.size() == opts_.maxAddrs) break;
  }
  if (addrs.empty()) co_return reply(Status::kDialRefused, "no dialable addresses");
  // Admission comes after validation, so malformed requests use up no quota.
  if (!Admit(p)) co_return reply(Status::kDialRefused, "too many dials");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.dialTimeout);
  base::Error last;
  // All dials share one dialTimeout, and the first address reached is returned.
  for (const auto& a : addrs) {
    if (ctx.Done()) break;
    last = co_await h_.ProbeDial(ctx, p, a);
    if (!last) {
      cancel();
      co_return pb::DialResponse{Status::kOk, "OK", a};
    }
  }
  cancel();
  Log().Debugf("dial back to {} failed: {}", p.ToString(), last ? last.Message() : "timed out");
  co_return reply(Status::kDialError, "dial failed");
}

asio::awaitable<void> Server::Handle(std::unique_ptr<host::Stream> s) {
  // Twice the dial timeout leaves room to read the request and write the reply around the dials.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.dialTimeout * 2);
  base::Error err;
  {
    core::ResetOnDone guard(ctx, *s);
    auto req = co_await Receive(*s);
    if (!req) {
      err = req.error();
    } else {
      pb::Message resp;
      resp.type = pb::MessageType::kDialResponse;
      resp.dialResponse = co_await Answer(*s, *req);
      err = co_await Send(*s, resp);
    }
  }
  // The guard is gone: ending ctx no longer resets the stream.
  cancel();
  // A failed exchange resets the stream; a complete one closes it normally.
  if (err) {
    Log().Debugf("autonat request from {}: {}", s->RemotePeer().ToString(), err.Message());
    s->Reset();
  } else {
    (void)co_await s->Close();
  }
}

}  // namespace libp2p::protocol::autonat
