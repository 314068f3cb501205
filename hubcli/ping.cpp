// Round-trip times to the members and their connection state.
#include <cstdio>
#include <exception>

#include "hubcli/client.h"

namespace hubcli {

namespace {

const base::Error ErrNoDaemon = base::New("current network daemon not connected");

}  // namespace

void Client::PingAll(base::Context pctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    if (!Cur) return;
    for (const auto& [k, m] : Cur->LocalPeers) ids.push_back(m.p2p_id());
  }
  std::vector<std::thread> pings;
  pings.reserve(ids.size());
  for (const auto& id : ids) pings.emplace_back([this, pctx, id] { PingAndSore(pctx, id); });
  for (auto& t : pings) t.join();
}

void Client::PingAndSore(base::Context pctx, const std::string& id) {
  try {
    auto daemon = currentDaemon();
    if (!daemon) return;
    auto r = daemon->Ping(pctx, id);
    // A failed ping keeps the older time.
    if (!r.err) ping.table.Store(id, r.rtt);
  } catch (const std::exception& e) {
    // One ping task ends; the process goes on.
    std::printf("PingAndSore panic: %s\n", e.what());
    std::fflush(stdout);
  }
}

base::Result<std::chrono::nanoseconds> Client::Ping(base::Context pctx, const std::string& id) {
  auto daemon = currentDaemon();
  if (!daemon) return ErrNotConnected;
  auto r = daemon->Ping(pctx, id);
  if (r.err) return r.err;
  return r.rtt;
}

base::Result<std::string> Client::GetPeerStatus(const std::string& id) {
  std::shared_ptr<nexmesh2::core::Daemon> daemon;
  {
    std::lock_guard lk(mu);
    if (!Cur) return ErrNotConnected;
    if (!Cur->Daemon) return ErrNoDaemon;
    daemon = Cur->Daemon;
  }
  return daemon->PeerState(id);
}

std::map<std::string, std::chrono::nanoseconds> Client::GetPingMap() {
  std::map<std::string, std::chrono::nanoseconds> out;
  ping.table.Range([&](const std::string& k, const std::chrono::nanoseconds& v) {
    out[k] = v;
    return true;
  });
  return out;
}

std::chrono::nanoseconds Client::GetPing(const std::string& id) {
  return ping.table.Load(id).first;
}

std::optional<std::map<std::string, pv::OnlineMember>> Client::GetLocalPeers() {
  std::lock_guard lk(mu);
  if (!Cur) return std::nullopt;
  return Cur->LocalPeers;
}

std::optional<std::map<std::string, pv::RouteInfo>> Client::GetRoutes() {
  std::lock_guard lk(mu);
  if (!Cur) return std::nullopt;
  return Cur->Routes;
}

std::optional<std::map<std::string, pv::OtherMember>> Client::GetOtherMembers() {
  std::lock_guard lk(mu);
  if (!Cur) return std::nullopt;
  return Cur->OtherMembers;
}

void Client::StartPingOffline() {
  std::lock_guard lk(pingMu);
  pingDue = clock->Now() + ping.t;
  pingTimer = clock->NewFuncTimer(pingDue, [this](base::TimePoint) { pingTick(); });
}

// On the clock's timer thread: re-arms and hands the pass to a task. The
// due times are on the clock's monotonic line; a tick that comes late (a
// stalled process) skips the periods it missed rather than firing them back
// to back.
void Client::pingTick() {
  std::lock_guard lk(pingMu);
  pingDue += ping.t;
  if (const auto now = clock->Now(); pingDue <= now) pingDue = now + ping.t;
  pingTimer->Reset(pingDue);
  if (pingBusy) {
    pingPending = true;
    return;
  }
  pingBusy = true;
  goTask([this] { pingPasses(); });
}

void Client::pingPasses() {
  for (;;) {
    bool due;
    {
      std::lock_guard lk(mu);
      due = Cur && !Cur->LocalPeers.empty();
    }
    if (due && !ctx.Done()) (void)doPing();
    std::lock_guard lk(pingMu);
    if (!pingPending) {
      pingBusy = false;
      return;
    }
    pingPending = false;
  }
}

// One pass keeps the table current between the agent's member listings:
// every online member whose state can be read is pinged, the pass bounded
// by one period.
base::Error Client::doPing() {
  auto [pctx, pcancel] = base::WithTimeout(ctx, ping.t);
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    if (Cur) {
      for (const auto& [k, m] : Cur->LocalPeers) ids.push_back(m.p2p_id());
    }
  }
  std::vector<std::thread> pings;
  for (const auto& id : ids) {
    if (!GetPeerStatus(id).ok()) continue;
    pings.emplace_back([this, pctx = pctx, id] { PingAndSore(pctx, id); });
  }
  for (auto& t : pings) t.join();
  pcancel();
  return {};
}

}  // namespace hubcli
