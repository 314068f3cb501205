// The route table: peer route entries (cfg->Peers) turned into kernel routes
// on the TUN device and into the prefix table the node writer resolves
// destinations with.
#include <algorithm>

#include "nexmesh2/daemon/daemon_impl.h"

namespace nexmesh2::daemon {

void Daemon::AddPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                           const core::Routes& routes) {
  std::lock_guard lk(routeMu);
  bool found = false;
  for (auto& e : cfg->Peers) {
    if (e.ID != id) continue;
    found = true;
    for (const auto& a : addrs) {
      if (std::find(e.Addrs.begin(), e.Addrs.end(), a) == e.Addrs.end()) e.Addrs.push_back(a);
    }
    for (const auto& [prefix, prio] : routes) e.Routes[prefix] = prio;
  }
  if (!found) cfg->Peers.push_back(config::Peer{id, addrs, routes});
  setRoutesLocked();
}

void Daemon::SetPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                           const core::Routes& routes) {
  std::lock_guard lk(routeMu);
  bool found = false;
  for (auto& e : cfg->Peers) {
    if (e.ID != id) continue;
    found = true;
    e.Addrs = addrs;
    e.Routes = routes;
  }
  if (!found) cfg->Peers.push_back(config::Peer{id, addrs, routes});
  setRoutesLocked();
}

void Daemon::DeletePeerRoutes(const std::string& id) {
  std::lock_guard lk(routeMu);
  std::vector<config::Peer> kept;
  for (auto& e : cfg->Peers) {
    if (e.ID != id) {
      kept.push_back(std::move(e));
      continue;
    }
    for (const auto& a : e.Addrs) {
      if (auto err = dev->DelRoute(a))
        log.Warnf("failed to delete route for peer {}, err:{}", e.ID, err.Message());
      log.Infof("peer {}'s addr[{}] has been deleted", e.ID, a.String());
    }
    for (const auto& [prefix, prio] : e.Routes) {
      if (auto err = dev->DelRoute(prefix)) {
        log.Warnf("failed to delete route for peer {}, err:{}", e.ID, err.Message());
      }
      log.Infof("peer {}'s route[{}] has been deleted", e.ID, prefix.String());
    }
  }
  cfg->Peers = std::move(kept);
  std::vector<Addr> gone;
  routeTable.addr.Range([&](const Addr& dst, const std::shared_ptr<Peer>& p) {
    if (p->ID().ToString() == id) gone.push_back(dst);
    return true;
  });
  for (const auto& dst : gone) routeTable.addr.Delete(dst);
  setRoutesLocked();
}

std::vector<config::Peer> Daemon::PeerRoutes() {
  std::lock_guard lk(routeMu);
  return cfg->Peers;
}

void Daemon::setRoutesLocked() {
  // Emptied through its own walk: readers keep a valid table throughout.
  std::vector<Prefix> old;
  routeTable.routes.Range([&](const Prefix& p, const std::vector<peerRoute>&) {
    old.push_back(p);
    return true;
  });
  for (const auto& p : old) routeTable.routes.Delete(p);

  auto addKernelRoute = [&](const std::string& id, const Prefix& prefix) {
    if (auto err = dev->AddRoute(prefix, cfg->Metric)) {
      log.Warnf("fail to add {}'s route {}: {}", id, prefix.String(), err.Message());
    } else {
      log.Debugf("successfully add {}'s route: {}", id, prefix.String());
    }
  };
  for (const auto& e : cfg->Peers) {
    auto pid = PeerId::Decode(e.ID);
    if (!pid.ok()) {
      log.Debugf("failed to parse peer [{}]: {}", e.ID, pid.error().Message());
      continue;
    }
    AddPeer(*pid);
    for (const auto& a : e.Addrs) {
      routeTable.routes.Store(a, {peerRoute{e.ID, 255}});
      addKernelRoute(e.ID, a);
    }
    for (const auto& [prefix, prio] : e.Routes) {
      auto [list, ok] = routeTable.routes.Load(prefix);
      if (ok) {
        auto at = std::find_if(list.begin(), list.end(),
                               [&](const peerRoute& r) { return r.priority < prio; });
        list.insert(at, peerRoute{e.ID, prio});
      } else {
        list = {peerRoute{e.ID, prio}};
      }
      routeTable.routes.Store(prefix, std::move(list));
      addKernelRoute(e.ID, prefix);
    }
  }
}

base::Result<std::shared_ptr<Peer>> Daemon::addPeerByDst(const Addr& dst) {
  log.Debugf("try to add peer by dst addr: {}", dst.String());
  if (auto [p, ok] = routeTable.addr.Load(dst); ok) {
    log.Debugf("find node by dst addr: {}", dst.String());
    return p;
  }
  std::string id;
  routeTable.routes.Range([&](const Prefix& prefix, const std::vector<peerRoute>& list) {
    if (list.empty() || !prefix.Contains(dst)) return true;
    id = list.front().id;
    return false;
  });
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

std::vector<std::pair<Prefix, std::vector<peerRoute>>> Daemon::RouteTableSnapshot() const {
  std::vector<std::pair<Prefix, std::vector<peerRoute>>> out;
  routeTable.routes.Range([&](const Prefix& p, const std::vector<peerRoute>& l) {
    out.emplace_back(p, l);
    return true;
  });
  return out;
}

}  // namespace nexmesh2::daemon
