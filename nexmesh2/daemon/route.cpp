// The route operations: edits of the engine's route table, with the kernel
// routes they ask for applied on the TUN device and the nodes they name made
// known to the host.
#include <algorithm>

#include "nexmesh2/daemon/daemon_impl.h"

namespace nexmesh2::daemon {

namespace {

// The host's protection of a peer while it has a route entry: the peerstore
// keeps what it knows of the peer however many others pass through, and the
// connection manager leaves its connections alone.
constexpr char kRouteProtectTag[] = "route";

std::vector<engine::RouteEntry> FromConfig(const std::vector<config::Peer>& peers) {
  std::vector<engine::RouteEntry> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(engine::RouteEntry{p.ID, p.Addrs, p.Routes});
  return out;
}

}  // namespace

void Daemon::applyEdit(const engine::RouteEdit& e, const std::function<void()>& before) {
  for (const auto& [id, err] : e.invalid)
    log.Debugf("failed to parse peer [{}]: {}", id, err.Message());
  for (const auto& id : e.named) {
    auto pid = PeerId::Decode(id);
    if (!pid.ok()) continue;
    AddPeer(*pid);
    host->Protect(*pid, kRouteProtectTag);
  }
  for (const auto& k : e.del) {
    if (auto err = dev->DelRoute(k.prefix))
      log.Warnf("failed to delete route for peer {}, err:{}", k.id, err.Message());
    if (k.addr) {
      log.Infof("peer {}'s addr[{}] has been deleted", k.id, k.prefix.String());
    } else {
      log.Infof("peer {}'s route[{}] has been deleted", k.id, k.prefix.String());
    }
  }
  for (const auto& id : e.unnamed) {
    if (auto pid = PeerId::Decode(id); pid.ok()) (void)host->Unprotect(*pid, kRouteProtectTag);
  }
  if (before) before();
  for (const auto& k : e.add) {
    if (auto err = dev->AddRoute(k.prefix, cfg->Metric)) {
      log.Warnf("fail to add {}'s route {}: {}", k.id, k.prefix.String(), err.Message());
    } else {
      routeTable.routes.Installed(k.prefix);
      log.Debugf("successfully add {}'s route: {}", k.id, k.prefix.String());
    }
  }
}

void Daemon::setRoutes() {
  std::lock_guard lk(editMu);
  applyEdit(routeTable.routes.Build(FromConfig(cfg->Peers)));
}

void Daemon::AddPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                           const core::Routes& routes) {
  std::lock_guard lk(editMu);
  applyEdit(routeTable.routes.Add(id, addrs, routes));
}

void Daemon::SetPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                           const core::Routes& routes) {
  std::lock_guard lk(editMu);
  applyEdit(routeTable.routes.Set(id, addrs, routes));
}

void Daemon::DeletePeerRoutes(const std::string& id) {
  std::lock_guard lk(editMu);
  applyEdit(routeTable.routes.Delete(id), [&] {
    // The node's destinations are forgotten; its state and streams stay.
    std::vector<Addr> gone;
    routeTable.addr.Range([&](const Addr& dst, const std::shared_ptr<Peer>& p) {
      if (p->ID().ToString() == id) gone.push_back(dst);
      return true;
    });
    for (const auto& dst : gone) routeTable.addr.Delete(dst);
  });
}

std::vector<config::Peer> Daemon::PeerRoutes() {
  std::vector<config::Peer> out;
  for (auto& e : routeTable.routes.Entries())
    out.push_back(config::Peer{std::move(e.ID), std::move(e.Addrs), std::move(e.Routes)});
  return out;
}

bool Daemon::isMember(const PeerId& id) { return routeTable.routes.IsMember(id.ToString()); }

base::Result<std::shared_ptr<Peer>> Daemon::addPeerByDst(const Addr& dst) {
  log.Debugf("try to add peer by dst addr: {}", dst.String());
  if (auto [p, ok] = routeTable.addr.Load(dst); ok) {
    log.Debugf("find node by dst addr: {}", dst.String());
    return p;
  }
  const std::string id = routeTable.routes.Resolve(dst);
  if (id.empty())
    return base::Errorf("the routing rule corresponding to {} was not found", dst.String());
  if (auto [p, ok] = routeTable.id.Load(id); ok) {
    log.Debugf("find peer by id: {}", id);
    routeTable.addr.Store(dst, p);
    return p;
  }
  log.Debugf("create new node [{}][{}]", id, dst.String());
  auto pid = PeerId::Decode(id);
  if (!pid.ok()) return pid.error();
  auto p = findOrMakePeer(*pid);
  p->WriteSignal();
  routeTable.addr.Store(dst, p);
  return p;
}

}  // namespace nexmesh2::daemon
