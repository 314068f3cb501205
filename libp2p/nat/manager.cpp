/*
 * Runs port mapping on a thread of its own. New starts run, which finds a gateway once, then
 * loops: it calls sync and sleeps for the renew interval until Close cancels the context. sync
 * reads the listen addresses through wanted, maps each reachable IPv4 TCP or UDP port, deletes
 * mappings that are no longer wanted and reports whether the external addresses changed, which
 * triggers onChange. The entries, the gateway type and the internal IP are shared with caller
 * threads under mu_. sync edits a copy of the entries and stores it back at the end. Refresh cuts
 * the current sleep short, and after the loop run deletes every mapping still held.
 */
#include <random>
#include <set>

#include "libp2p/nat/log.h"
#include "libp2p/nat/nat.h"

namespace libp2p::nat {

namespace {

// Attempts per mapping and sync: the wished port, then random ones (the
// wished one may be held by another host behind the same router).
constexpr int kPortAttempts = 4;

// The parts of an /ip4 TCP or UDP address. rest keeps the trailing text so the external twin can
// carry the same suffix.
struct Split {
  std::string ip;
  Protocol protocol;
  int port;
  std::string rest;  // the components after the port, as text
};

// /ip4/<ip>/<tcp|udp>/<port>/...
std::optional<Split> SplitAddr(const Multiaddr& a) {
  auto comps = a.Components();
  if (comps.size() < 2 || comps[0].Code() != core::kIp4) return std::nullopt;
  Split s;
  if (comps[1].Code() == core::kTcp)
    s.protocol = Protocol::kTCP;
  else if (comps[1].Code() == core::kUdp)
    s.protocol = Protocol::kUDP;
  else
    return std::nullopt;
  s.ip = comps[0].ValueString();
  s.port = std::stoi(comps[1].ValueString());
  std::string text = a.ToString();
  std::string prefix = "/ip4/" + s.ip + "/" + (s.protocol == Protocol::kTCP ? "tcp/" : "udp/") +
                       std::to_string(s.port);
  if (!text.starts_with(prefix)) return std::nullopt;
  s.rest = text.substr(prefix.size());
  return s;
}

// The router forwards to internalIP, so only listeners on it (or on every
// address) can be mapped.
bool Mappable(const Multiaddr& a, const Split& s, const std::string& internalIP) {
  // The router cannot reach loopback listeners. An unspecified listener also listens on
  // internalIP.
  if (s.port <= 0 || core::IsLoopback(a)) return false;
  return core::IsUnspecified(a) || s.ip == internalIP;
}

}  // namespace

std::unique_ptr<Manager> Manager::New(Options opts, ListenAddrsFunc listenAddrs,
                                      ChangeFunc onChange) {
  auto m = std::unique_ptr<Manager>(
      new Manager(std::move(opts), std::move(listenAddrs), std::move(onChange)));
  // The thread holds a raw pointer. The destructor calls Close, which joins the thread, so run
  // ends before the object is destroyed.
  m->thread_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

Manager::Manager(Options opts, ListenAddrsFunc listenAddrs, ChangeFunc onChange)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      listenAddrs_(std::move(listenAddrs)),
      onChange_(std::move(onChange)),
      ctx_(base::Context::Background()) {
  // ctx_ is replaced by a cancellable child. cancel_ ends the loop and stops further mapping
  // attempts.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Manager::~Manager() { Close(); }

void Manager::Close() {
  {
    std::lock_guard lk(mu_);
    // Only the first Close cancels and joins. Later calls return here.
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  // The join also waits for run's last step, which deletes the mappings.
  if (thread_.joinable()) thread_.join();
}

void Manager::Refresh() {
  std::lock_guard lk(mu_);
  // wakePending_ catches a Refresh that arrives during a sync, while no wait is armed. run checks
  // it before it sleeps.
  wakePending_ = true;
  if (wakeWait_) wakeWait_();
}

std::string Manager::GatewayType() const {
  std::lock_guard lk(mu_);
  return gwType_;
}

bool Manager::DiscoveryDone() const {
  std::lock_guard lk(mu_);
  return discoveryDone_;
}

std::vector<Mapping> Manager::Mappings() const {
  std::lock_guard lk(mu_);
  std::vector<Mapping> out;
  for (const auto& [k, e] : entries_)
    if (e.ok) out.push_back(e.m);
  return out;
}

std::vector<Multiaddr> Manager::ExternalAddrs(const std::vector<Multiaddr>& addrs) const {
  std::lock_guard lk(mu_);
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    auto s = SplitAddr(a);
    // Before discovery internalIP_ is empty, and entries_ is empty too, so nothing is listed.
    if (!s || !Mappable(a, *s, internalIP_)) continue;
    auto it = entries_.find(Key{s->protocol, s->port});
    if (it == entries_.end() || !it->second.ok) continue;
    const Mapping& m = it->second.m;
    auto ext = Multiaddr::FromString("/ip4/" + m.externalIP + "/" +
                                     (m.protocol == Protocol::kTCP ? "tcp/" : "udp/") +
                                     std::to_string(m.externalPort) + s->rest);
    if (!ext.ok()) continue;
    if (std::find(addrs.begin(), addrs.end(), *ext) != addrs.end()) continue;
    if (std::find(out.begin(), out.end(), *ext) != out.end()) continue;
    out.push_back(*ext);
  }
  return out;
}

std::vector<Manager::Key> Manager::wanted(const std::string& internalIP) {
  // The set removes keys that appear twice and keeps the result sorted.
  std::set<Key> keys;
  for (const auto& a : listenAddrs_()) {
    auto s = SplitAddr(a);
    if (s && Mappable(a, *s, internalIP)) keys.insert(Key{s->protocol, s->port});
  }
  return {keys.begin(), keys.end()};
}

int Manager::pickPort(const Key& k, int attempt) {
  // Later attempts draw from 1024 to 65535, so a wished port that is already held is retried
  // elsewhere. Each thread seeds its engine once.
  if (attempt == 0) return k.port;
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(1024, 65535)(rng);
}

bool Manager::sync() {
  auto ext = gw_->ExternalIP();
  if (!ext.ok()) Log().Warnw("NAT gateway gave no external address", "err", ext.error().Message());
  // An empty external IP leaves every wanted entry unmapped for this round.
  std::string extIP = ext.ok() ? *ext : "";
  auto want = wanted(gw_->InternalIP());

  std::map<Key, Entry> cur;
  {
    std::lock_guard lk(mu_);
    // Working on a copy keeps the lock free during gateway calls.
    cur = entries_;
  }
  bool changed = false;
  for (auto it = cur.begin(); it != cur.end();) {
    if (std::find(want.begin(), want.end(), it->first) != want.end()) {
      ++it;
      continue;
    }
    // Only mapped entries are deleted on the router, and each such deletion counts as a change.
    if (it->second.ok) {
      changed = true;
      if (auto err =
              gw_->DeletePortMapping(it->first.protocol, it->first.port, it->second.m.externalPort))
        Log().Debugw("failed to remove port mapping", "err", err.Message());
    }
    it = cur.erase(it);
  }
  for (const Key& k : want) {
    // If Close has cancelled the context, the remaining keys are left as they are in cur.
    if (ctx_.Done()) break;
    // A wanted key seen for the first time gets a default entry here.
    Entry& e = cur[k];
    Entry before = e;
    e.m.protocol = k.protocol;
    e.m.internalPort = k.port;
    // ok is reset so a failed renewal withdraws the address and a lapsed mapping is not kept.
    e.ok = false;
    if (!extIP.empty()) {
      for (int attempt = 0; attempt < kPortAttempts && !ctx_.Done(); attempt++) {
        // A held external port is asked for again first, so its advertised address stays the same.
        // A failed entry keeps its old external port as that first wish.
        int port = attempt == 0 && before.m.externalPort > 0 ? before.m.externalPort
                                                             : pickPort(k, attempt);
        auto r = gw_->AddPortMapping(k.protocol, k.port, port, opts_.description, opts_.lifetime);
        if (r.ok()) {
          // The router may grant a different port than the one asked for, so the granted port is
          // stored.
          e.m.externalPort = *r;
          e.ok = true;
          break;
        }
        Log().Debugw("failed to establish port mapping", "protocol",
                     std::string(ToString(k.protocol)), "internal", k.port, "external", port, "err",
                     r.error().Message());
      }
    }
    e.m.externalIP = extIP;
    if (e.ok && !before.ok)
      Log().Infow("established port mapping", "protocol", std::string(ToString(k.protocol)),
                  "internal", k.port, "external", extIP + ":" + std::to_string(e.m.externalPort));
    // A change is a flip of ok, or a new external port or IP while mapped. A renewal with the same
    // values is not a change.
    if (before.ok != e.ok || (e.ok && (before.m.externalPort != e.m.externalPort ||
                                       before.m.externalIP != e.m.externalIP)))
      changed = true;
  }
  std::lock_guard lk(mu_);
  entries_ = std::move(cur);
  return changed;
}

void Manager::run() {
  auto discover = opts_.discover ? opts_.discover : DiscoverGateway;
  auto g = discover(opts_.discoveryTimeout);
  {
    std::lock_guard lk(mu_);
    // This flag is set even when discovery fails, so DiscoveryDone returns true and stops waiters.
    discoveryDone_ = true;
    if (g.ok()) {
      gwType_ = (*g)->Type();
      internalIP_ = (*g)->InternalIP();
    }
  }
  if (!g.ok()) {
    Log().Debugw("port mapping off", "err", g.error().Message());
    // With no gateway, the thread ends here and nothing is ever mapped.
    return;
  }
  gw_ = std::move(*g);
  Log().Infow("found NAT gateway", "type", gw_->Type(), "internal", gw_->InternalIP());

  while (!ctx_.Done()) {
    // onChange is skipped if Close came during the sync.
    if (sync() && !ctx_.Done() && onChange_) onChange_();
    // The wait context is a child of ctx_, so both Close and Refresh end the sleep.
    auto [wctx, wcancel] = base::WithCancel(ctx_);
    {
      std::lock_guard lk(mu_);
      if (wakePending_) {
        wakePending_ = false;
        // A Refresh that arrived during the sync cancels the wait before it starts, so the next
        // sync runs at once.
        wcancel();
      }
      wakeWait_ = wcancel;
    }
    clock_.Sleep(wctx, opts_.renewInterval);
    {
      std::lock_guard lk(mu_);
      wakeWait_ = nullptr;
      // After the wait, a Refresh during the next sync only sets wakePending_. It does not cancel
      // this finished context.
      wakePending_ = false;
    }
    wcancel();
  }

  std::map<Key, Entry> last;
  {
    std::lock_guard lk(mu_);
    // Swapping empties entries_, so ExternalAddrs lists nothing from here on.
    last.swap(entries_);
  }
  for (const auto& [k, e] : last) {
    if (!e.ok) continue;
    if (auto err = gw_->DeletePortMapping(k.protocol, k.port, e.m.externalPort))
      Log().Debugw("failed to remove port mapping", "err", err.Message());
  }
  gw_.reset();
}

}  // namespace libp2p::nat
