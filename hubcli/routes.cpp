// Route reconciliation: each membership message becomes one route entry per
// peer, and only the difference to the set last pushed reaches the daemon
// (every route call there rebuilds its table and re-adds kernel routes).
#include <algorithm>
#include <unordered_map>

#include "hubcli/client.h"
#include "hubcli/logger.h"

namespace hubcli {

namespace {

using nexmesh2::protocol::Prefix;

// Every route the control plane hands out ranks below the peers' own
// addresses (255 in the daemon).
constexpr uint8_t kRoutePriority = 200;

// Go's %v of a map of messages: keys in order, each value's text form.
template <typename M>
std::string MapText(const google::protobuf::Map<std::string, M>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i] + ":" + m.at(keys[i]).ShortDebugString();
  }
  return out + "]";
}

}  // namespace

bool addPeerRoutesHelper::Equal(const addPeerRoutesHelper& other) const {
  if (id != other.id || addrs.size() != other.addrs.size() ||
      routes.size() != other.routes.size() || name != other.name) {
    return false;
  }
  for (const auto& a : addrs) {
    if (std::find(other.addrs.begin(), other.addrs.end(), a) == other.addrs.end()) return false;
  }
  for (const auto& [p, prio] : routes) {
    auto it = other.routes.find(p);
    if (it == other.routes.end() || it->second != prio) return false;
  }
  return true;
}

bool Equal(const addPeerRoutesHelpers& a, const addPeerRoutesHelpers& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) return false;
  }
  return true;
}

int sortFunc(const addPeerRoutesHelper& a, const addPeerRoutesHelper& b) {
  return a.id <= b.id ? -1 : 1;
}

addPeerRoutesHelpers Client::GetOldRoute() {
  std::lock_guard lk(mu);
  return OldRoute;
}

void Client::handleStreamResponse(const pv::StreamResponse& resp) {
  // Held for the whole message: the current network and its daemon cannot
  // change under the daemon calls below.
  std::lock_guard lk(mu);
  // A network whose daemon is closed (being left) takes nothing more.
  if (resp.code() != 0 || !Cur || !Cur->Daemon ||
      (resp.members().empty() && resp.routes().empty()))
    return;

  clientLogger().Info("members: " + MapText(resp.members()));
  clientLogger().Info("routes: " + MapText(resp.routes()));
  clientLogger().Info("other members: " + MapText(resp.other_members()));
  Cur->OtherMembers = {resp.other_members().begin(), resp.other_members().end()};

  addPeerRoutesHelpers entries;
  for (const auto& [key, m] : resp.members()) {
    auto addr = Prefix::Parse(m.ip() + "/32");
    if (!addr.ok()) {
      clientLogger().Error(addr.error().Message());
      continue;
    }
    entries.push_back({m.p2p_id(), {*addr}, {}, m.name()});
  }
  for (const auto& [key, r] : resp.routes()) {
    auto gw = Prefix::Parse(r.gateway() + "/32");
    if (!gw.ok()) {
      clientLogger().Error(gw.error().Message());
      continue;
    }
    auto routed = Prefix::Parse(key);
    if (!routed.ok()) {
      clientLogger().Error(routed.error().Message());
      continue;
    }
    entries.push_back({r.p2p_id(), {*gw}, {{*routed, kRoutePriority}}, ""});
  }

  // One entry per peer: later entries fold into the first of their id,
  // which keeps its name (so a member's name survives its routes).
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size();) {
      if (entries[j].id != entries[i].id) {
        ++j;
        continue;
      }
      auto& into = entries[i];
      into.addrs.insert(into.addrs.end(), entries[j].addrs.begin(), entries[j].addrs.end());
      for (const auto& [p, prio] : entries[j].routes) into.routes.emplace(p, prio);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });

  std::unordered_map<std::string, const addPeerRoutesHelper*> old, now;
  for (const auto& e : OldRoute) old[e.id] = &e;
  for (const auto& e : entries) now[e.id] = &e;
  std::vector<const addPeerRoutesHelper*> adds, changes;
  std::vector<std::string> deletes;
  for (const auto& e : entries) {
    auto it = old.find(e.id);
    if (it == old.end()) {
      adds.push_back(&e);
    } else if (!e.Equal(*it->second)) {
      changes.push_back(&e);
    }
  }
  for (const auto& e : OldRoute) {
    if (!now.count(e.id)) deletes.push_back(e.id);
  }
  if (adds.empty() && deletes.empty() && changes.empty()) return;

  auto& daemon = Cur->Daemon;
  for (const auto* e : adds) {
    std::string line = "add peer route id: " + e->id + ",routes:";
    for (const auto& [p, prio] : e->routes) line += p.String() + ",";
    line += "addrs :";
    for (const auto& a : e->addrs) line += a.String() + ",";
    clientLogger().Info(line);
    daemon->AddPeerRoutes(e->id, e->addrs, e->routes);
    // A new peer is measured at once; its ping may first have to find and
    // connect the peer, so it runs on its own under the client's context.
    goTask([this, id = e->id] { PingAndSore(ctx, id); });
  }
  for (const auto& id : deletes) {
    clientLogger().Info("delete peer route " + id);
    daemon->DeletePeerRoutes(id);
  }
  for (const auto* e : changes) {
    std::string line = "set peer route id:" + e->id + " routes:";
    for (const auto& [p, prio] : e->routes) line += p.String() + ",";
    line += "addrs :";
    for (const auto& a : e->addrs) line += " " + a.String() + ",";
    clientLogger().Info(line);
    daemon->SetPeerRoutes(e->id, e->addrs, e->routes);
  }

  OldRoute = std::move(entries);
  Cur->Routes = {resp.routes().begin(), resp.routes().end()};
  Cur->LocalPeers = {resp.members().begin(), resp.members().end()};
}

}  // namespace hubcli
