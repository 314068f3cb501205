// The route table: peer route entries (cfg->Peers) turned into kernel routes
// on the TUN device and into the prefix table the node writer resolves
// destinations with.
//
// Every edit is incremental: each prefix keeps the list of entries that name
// it (routeRefs), and only the prefixes an edit touched get their candidate
// list folded again and their kernel route installed if it is not in place,
// so adding routes one call at a time costs the same per call at 10 routes
// as at 10,000. Destinations are resolved longest prefix first.
#include <algorithm>

#include "nexmesh2/daemon/daemon_impl.h"

namespace nexmesh2::daemon {

namespace {

// Refs of one prefix are kept in entry order, an entry's own addresses
// before the prefixes it routes: the order the candidate list is folded in.
int Kind(bool addr) { return addr ? 0 : 1; }

// The host's protection of a peer while it has a route entry: the peerstore
// keeps what it knows of the peer however many others pass through, and the
// connection manager leaves its connections alone.
constexpr char kRouteProtectTag[] = "route";

}  // namespace

void Daemon::refAdd(const config::Peer& e, uint64_t seq, bool valid, bool addr, const Prefix& raw,
                    uint8_t prio, std::unordered_set<Prefix>& touched) {
  const Prefix m = raw.Masked();
  auto& refs = routeRefs[m];
  auto at = std::find_if(refs.begin(), refs.end(), [&](const routeRef& r) {
    return r.seq > seq || (r.seq == seq && Kind(r.addr) > Kind(addr));
  });
  refs.insert(at, routeRef{seq, addr, valid, raw, e.ID, prio});
  touched.insert(m);
  if (valid) sourcesLocked(e.ID)->Add(raw);
}

void Daemon::refRemove(const config::Peer& e, uint64_t seq, bool addr, const Prefix& raw,
                       std::unordered_set<Prefix>& touched) {
  const Prefix m = raw.Masked();
  auto it = routeRefs.find(m);
  if (it == routeRefs.end()) return;
  auto& refs = it->second;
  auto r = std::find_if(refs.begin(), refs.end(), [&](const routeRef& x) {
    return x.seq == seq && x.addr == addr && x.raw == raw;
  });
  if (r == refs.end()) return;
  if (r->valid) sourcesLocked(e.ID)->Remove(raw);
  refs.erase(r);
  if (refs.empty()) routeRefs.erase(it);
  touched.insert(m);
}

void Daemon::indexEntry(const config::Peer& e, uint64_t seq, bool add,
                        std::unordered_set<Prefix>& touched) {
  bool valid = true;
  if (add) {
    auto pid = PeerId::Decode(e.ID);
    valid = pid.ok();
    if (!valid) {
      log.Debugf("failed to parse peer [{}]: {}", e.ID, pid.error().Message());
    } else {
      AddPeer(*pid);
      host->Protect(*pid, kRouteProtectTag);
    }
  }
  for (const auto& a : e.Addrs) {
    if (add) {
      refAdd(e, seq, valid, true, a, 255, touched);
    } else {
      refRemove(e, seq, true, a, touched);
    }
  }
  for (const auto& [prefix, prio] : e.Routes) {
    if (add) {
      refAdd(e, seq, valid, false, prefix, prio, touched);
    } else {
      refRemove(e, seq, false, prefix, touched);
    }
  }
}

void Daemon::rebuildPrefix(const Prefix& m) {
  std::vector<peerRoute> list;
  auto it = routeRefs.find(m);
  if (it != routeRefs.end()) {
    for (const auto& r : it->second) {
      if (!r.valid) continue;
      if (r.addr) {
        list = {peerRoute{r.id, 255}};
        continue;
      }
      auto at = std::find_if(list.begin(), list.end(),
                             [&](const peerRoute& c) { return c.priority < r.priority; });
      list.insert(at, peerRoute{r.id, r.priority});
    }
  }
  const bool held = routesHeld.count(m) != 0;
  if (list.empty()) {
    if (held) {
      routeTable.routes.Delete(m);
      routeLens.Remove(m);
      routesHeld.erase(m);
    }
    return;
  }
  routeTable.routes.Store(m, std::move(list));
  if (!held) {
    routeLens.Add(m);
    routesHeld.insert(m);
  }
  // Kernel routes go in once: one that is in place is not asked for again.
  for (const auto& r : it->second) {
    if (!r.valid || kernelRoutes.count(r.raw)) continue;
    if (auto err = dev->AddRoute(r.raw, cfg->Metric)) {
      log.Warnf("fail to add {}'s route {}: {}", r.id, r.raw.String(), err.Message());
    } else {
      kernelRoutes.insert(r.raw);
      log.Debugf("successfully add {}'s route: {}", r.id, r.raw.String());
    }
  }
}

void Daemon::rebuildTouched(const std::unordered_set<Prefix>& touched) {
  for (const auto& m : touched) rebuildPrefix(m);
}

std::shared_ptr<PrefixSet> Daemon::sourcesLocked(const std::string& id) {
  auto& s = sourceSets[id];
  if (!s) s = std::make_shared<PrefixSet>();
  return s;
}

std::shared_ptr<PrefixSet> Daemon::sourcesOf(const std::string& id) {
  std::lock_guard lk(routeMu);
  return sourcesLocked(id);
}

void Daemon::AddPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                           const core::Routes& routes) {
  std::lock_guard lk(routeMu);
  std::unordered_set<Prefix> touched;
  bool found = false;
  for (size_t i = 0; i < cfg->Peers.size(); ++i) {
    auto& e = cfg->Peers[i];
    if (e.ID != id) continue;
    found = true;
    const uint64_t seq = entrySeq[i];
    auto pid = PeerId::Decode(e.ID);
    const bool valid = pid.ok();
    if (valid) AddPeer(*pid);
    for (const auto& a : addrs) {
      if (std::find(e.Addrs.begin(), e.Addrs.end(), a) != e.Addrs.end()) continue;
      e.Addrs.push_back(a);
      refAdd(e, seq, valid, true, a, 255, touched);
    }
    for (const auto& [prefix, prio] : routes) {
      auto [at, fresh] = e.Routes.insert_or_assign(prefix, prio);
      if (fresh) {
        refAdd(e, seq, valid, false, prefix, prio, touched);
        continue;
      }
      auto& refs = routeRefs[prefix.Masked()];
      for (auto& r : refs) {
        if (r.seq == seq && !r.addr && r.raw == prefix) r.priority = prio;
      }
      touched.insert(prefix.Masked());
    }
  }
  if (!found) {
    cfg->Peers.push_back(config::Peer{id, addrs, routes});
    entrySeq.push_back(nextEntrySeq++);
    indexEntry(cfg->Peers.back(), entrySeq.back(), true, touched);
  }
  rebuildTouched(touched);
}

void Daemon::SetPeerRoutes(const std::string& id, const std::vector<Prefix>& addrs,
                           const core::Routes& routes) {
  std::lock_guard lk(routeMu);
  std::unordered_set<Prefix> touched;
  bool found = false;
  for (size_t i = 0; i < cfg->Peers.size(); ++i) {
    auto& e = cfg->Peers[i];
    if (e.ID != id) continue;
    found = true;
    indexEntry(e, entrySeq[i], false, touched);
    e.Addrs = addrs;
    e.Routes = routes;
    indexEntry(e, entrySeq[i], true, touched);
  }
  if (!found) {
    cfg->Peers.push_back(config::Peer{id, addrs, routes});
    entrySeq.push_back(nextEntrySeq++);
    indexEntry(cfg->Peers.back(), entrySeq.back(), true, touched);
  }
  rebuildTouched(touched);
}

void Daemon::DeletePeerRoutes(const std::string& id) {
  std::lock_guard lk(routeMu);
  std::unordered_set<Prefix> touched;
  std::vector<config::Peer> kept;
  std::vector<uint64_t> keptSeq;
  for (size_t i = 0; i < cfg->Peers.size(); ++i) {
    auto& e = cfg->Peers[i];
    if (e.ID != id) {
      kept.push_back(std::move(e));
      keptSeq.push_back(entrySeq[i]);
      continue;
    }
    for (const auto& a : e.Addrs) {
      if (auto err = dev->DelRoute(a))
        log.Warnf("failed to delete route for peer {}, err:{}", e.ID, err.Message());
      kernelRoutes.erase(a);
      log.Infof("peer {}'s addr[{}] has been deleted", e.ID, a.String());
    }
    for (const auto& [prefix, prio] : e.Routes) {
      if (auto err = dev->DelRoute(prefix)) {
        log.Warnf("failed to delete route for peer {}, err:{}", e.ID, err.Message());
      }
      kernelRoutes.erase(prefix);
      log.Infof("peer {}'s route[{}] has been deleted", e.ID, prefix.String());
    }
    indexEntry(e, entrySeq[i], false, touched);
    if (auto pid = PeerId::Decode(e.ID); pid.ok()) (void)host->Unprotect(*pid, kRouteProtectTag);
  }
  cfg->Peers = std::move(kept);
  entrySeq = std::move(keptSeq);
  std::vector<Addr> gone;
  routeTable.addr.Range([&](const Addr& dst, const std::shared_ptr<Peer>& p) {
    if (p->ID().ToString() == id) gone.push_back(dst);
    return true;
  });
  for (const auto& dst : gone) routeTable.addr.Delete(dst);
  // A prefix another entry still routes gets its kernel route back.
  rebuildTouched(touched);
}

std::vector<config::Peer> Daemon::PeerRoutes() {
  std::lock_guard lk(routeMu);
  return cfg->Peers;
}

void Daemon::setRoutesLocked() {
  std::unordered_set<Prefix> touched;
  entrySeq.clear();
  for (const auto& e : cfg->Peers) {
    entrySeq.push_back(nextEntrySeq++);
    indexEntry(e, entrySeq.back(), true, touched);
  }
  rebuildTouched(touched);
}

base::Result<std::shared_ptr<Peer>> Daemon::addPeerByDst(const Addr& dst) {
  log.Debugf("try to add peer by dst addr: {}", dst.String());
  if (auto [p, ok] = routeTable.addr.Load(dst); ok) {
    log.Debugf("find node by dst addr: {}", dst.String());
    return p;
  }
  // The most specific prefix wins: a member's own address inside a subnet
  // that another member routes reaches that member.
  std::string id;
  LongestFirst(routeLens, dst, [&](const Prefix& m) {
    auto [list, ok] = routeTable.routes.Load(m);
    if (!ok || list.empty()) return false;
    id = list.front().id;
    return true;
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
