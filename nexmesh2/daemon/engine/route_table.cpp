/*
 * Keeps the peers' route entries and derives from them a longest-prefix table of candidate peers
 * per masked prefix, each peer's source set, and the kernel routes each edit must add or delete.
 * Every mutator takes mu_ and updates entries_ together with its parallel entrySeq_ and
 * entryValid_ vectors. It then adjusts the per-prefix ref lists through indexEntry, refAdd and
 * refRemove, collecting the prefixes it touched, and rebuildTouched recomputes only those into
 * routes_, lens_ and the returned RouteEdit. Resolve and Snapshot read routes_ without the lock.
 */
#include "nexmesh2/daemon/engine/route_table.h"

#include <algorithm>

namespace nexmesh2::daemon::engine {

namespace {

// Refs of one prefix are kept in entry order, an entry's own addresses
// before the prefixes it routes: the order the candidate list is folded in.
int Kind(bool addr) { return addr ? 0 : 1; }

}  // namespace

// An entry whose ID fails checkID_ is still stored and indexed, but its refs are marked invalid,
// so it never routes or adds sources.
bool RouteTable::checkLocked(const RouteEntry& e, RouteEdit& edit) {
  if (base::Error err = checkID_(e.ID)) {
    edit.invalid.emplace_back(e.ID, err);
    return false;
  }
  edit.named.push_back(e.ID);
  return true;
}

void RouteTable::refAdd(const RouteEntry& e, uint64_t seq, bool valid, bool addr, const Prefix& raw,
                        uint8_t prio, Touched& touched) {
  const Prefix m = raw.Masked();
  auto& refs = refs_[m];
  // Inserts before the first ref with a later seq, or with the same seq and a higher Kind. For
  // example, with refs (seq 1 route, seq 2 addr), adding a seq 2 route lands it last.
  auto at = std::find_if(refs.begin(), refs.end(), [&](const routeRef& r) {
    return r.seq > seq || (r.seq == seq && Kind(r.addr) > Kind(addr));
  });
  refs.insert(at, routeRef{seq, addr, valid, raw, e.ID, prio});
  touched.insert(m);
  // The raw prefix joins the source set; PrefixSet masks it and counts duplicates, so the matching
  // Remove in refRemove keeps the count balanced.
  if (valid) sourcesLocked(e.ID)->Add(raw);
}

void RouteTable::refRemove(const RouteEntry& e, uint64_t seq, bool addr, const Prefix& raw,
                           Touched& touched) {
  const Prefix m = raw.Masked();
  auto it = refs_.find(m);
  if (it == refs_.end()) return;
  auto& refs = it->second;
  auto r = std::find_if(refs.begin(), refs.end(), [&](const routeRef& x) {
    return x.seq == seq && x.addr == addr && x.raw == raw;
  });
  if (r == refs.end()) return;
  if (r->valid) sourcesLocked(e.ID)->Remove(raw);
  refs.erase(r);
  if (refs.empty()) refs_.erase(it);
  touched.insert(m);
}

void RouteTable::indexEntry(const RouteEntry& e, uint64_t seq, bool valid, bool add,
                            Touched& touched) {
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

void RouteTable::rebuildPrefix(const Prefix& m, RouteEdit& edit) {
  std::vector<peerRoute> list;
  auto it = refs_.find(m);
  if (it != refs_.end()) {
    for (const auto& r : it->second) {
      if (!r.valid) continue;
      if (r.addr) {
        // An address drops every candidate before it. A route folded in later always lands behind
        // it, since no priority is below 255.
        list = {peerRoute{r.id, 255}};
        continue;
      }
      // Candidates are kept in descending priority, and a tie goes behind the candidates already
      // there. For example, seq 1 at 10, seq 2 at 20 and seq 3 at 20 give the order 2, 3, 1.
      auto at = std::find_if(list.begin(), list.end(),
                             [&](const peerRoute& c) { return c.priority < r.priority; });
      list.insert(at, peerRoute{r.id, r.priority});
    }
  }
  const bool held = held_.count(m) != 0;
  // An empty list is deleted, never stored. held_ records which prefixes lens_ has counted, so its
  // Add and Remove stay paired.
  if (list.empty()) {
    if (held) {
      routes_.Delete(m);
      lens_.Remove(m);
      held_.erase(m);
    }
    return;
  }
  routes_.Store(m, std::move(list));
  if (!held) {
    lens_.Add(m);
    held_.insert(m);
  }
  // Kernel routes go in once: one that is in place is not asked for again,
  // and one prefix is asked for once per edit.
  for (const auto& r : it->second) {
    // A raw prefix that several entries refer to is asked for once, by the first valid ref in
    // order, and not at all once Installed has reported it.
    if (!r.valid || kernel_.count(r.raw) || !asked_.insert(r.raw).second) continue;
    edit.add.push_back(KernelRoute{r.raw, r.id, r.addr});
  }
}

void RouteTable::rebuildTouched(const Touched& touched, RouteEdit& edit) {
  asked_.clear();
  for (const auto& m : touched) rebuildPrefix(m, edit);
}

std::shared_ptr<PrefixSet> RouteTable::sourcesLocked(const std::string& id) {
  // Creates an empty set on first use, so a receiver can hold an ID's sources before its entry
  // arrives; later edits update that same object.
  auto& s = sources_[id];
  if (!s) s = std::make_shared<PrefixSet>();
  return s;
}

std::shared_ptr<const PrefixSet> RouteTable::SourcesOf(const std::string& id) {
  std::lock_guard lk(mu_);
  return sourcesLocked(id);
}

RouteEdit RouteTable::Build(std::vector<RouteEntry> entries) {
  std::lock_guard lk(mu_);
  RouteEdit edit;
  Touched touched;
  // Appends to what the table already holds; each entry's new seq places it behind all earlier
  // entries in precedence.
  for (auto& e : entries) {
    const bool valid = checkLocked(e, edit);
    entries_.push_back(std::move(e));
    entrySeq_.push_back(nextEntrySeq_++);
    entryValid_.push_back(valid);
    indexEntry(entries_.back(), entrySeq_.back(), valid, true, touched);
  }
  rebuildTouched(touched, edit);
  return edit;
}

RouteEdit RouteTable::Add(const std::string& id, const std::vector<Prefix>& addrs,
                          const std::unordered_map<Prefix, uint8_t>& routes) {
  std::lock_guard lk(mu_);
  RouteEdit edit;
  Touched touched;
  bool found = false;
  // Every entry with this ID is updated, each under its own seq and validity.
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (e.ID != id) continue;
    found = true;
    const uint64_t seq = entrySeq_[i];
    const bool valid = entryValid_[i];
    if (valid) edit.named.push_back(e.ID);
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
      // A route that is already present only has its priority changed; the prefix is still touched
      // so its order is recomputed.
      for (auto& r : refs_[prefix.Masked()]) {
        if (r.seq == seq && !r.addr && r.raw == prefix) r.priority = prio;
      }
      touched.insert(prefix.Masked());
    }
  }
  if (!found) {
    entries_.push_back(RouteEntry{id, addrs, routes});
    const bool valid = checkLocked(entries_.back(), edit);
    entrySeq_.push_back(nextEntrySeq_++);
    entryValid_.push_back(valid);
    indexEntry(entries_.back(), entrySeq_.back(), valid, true, touched);
  }
  rebuildTouched(touched, edit);
  return edit;
}

RouteEdit RouteTable::Set(const std::string& id, const std::vector<Prefix>& addrs,
                          const std::unordered_map<Prefix, uint8_t>& routes) {
  std::lock_guard lk(mu_);
  RouteEdit edit;
  Touched touched;
  bool found = false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (e.ID != id) continue;
    found = true;
    const bool valid = entryValid_[i];
    if (valid) edit.named.push_back(e.ID);
    // Reindexing under the unchanged seq replaces the contents but keeps the entry's precedence.
    indexEntry(e, entrySeq_[i], valid, false, touched);
    e.Addrs = addrs;
    e.Routes = routes;
    indexEntry(e, entrySeq_[i], valid, true, touched);
  }
  if (!found) {
    entries_.push_back(RouteEntry{id, addrs, routes});
    const bool valid = checkLocked(entries_.back(), edit);
    entrySeq_.push_back(nextEntrySeq_++);
    entryValid_.push_back(valid);
    indexEntry(entries_.back(), entrySeq_.back(), valid, true, touched);
  }
  rebuildTouched(touched, edit);
  return edit;
}

RouteEdit RouteTable::Delete(const std::string& id) {
  std::lock_guard lk(mu_);
  RouteEdit edit;
  Touched touched;
  std::vector<RouteEntry> kept;
  std::vector<uint64_t> keptSeq;
  std::vector<bool> keptValid;
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (e.ID != id) {
      kept.push_back(std::move(e));
      keptSeq.push_back(entrySeq_[i]);
      keptValid.push_back(entryValid_[i]);
      continue;
    }
    for (const auto& a : e.Addrs) {
      edit.del.push_back(KernelRoute{a, e.ID, true});
      kernel_.erase(a);
    }
    for (const auto& [prefix, prio] : e.Routes) {
      edit.del.push_back(KernelRoute{prefix, e.ID, false});
      kernel_.erase(prefix);
    }
    indexEntry(e, entrySeq_[i], entryValid_[i], false, touched);
    if (entryValid_[i]) edit.unnamed.push_back(e.ID);
  }
  // The three vectors are replaced together, so index i still pairs an entry with its seq and
  // validity.
  entries_ = std::move(kept);
  entrySeq_ = std::move(keptSeq);
  entryValid_ = std::move(keptValid);
  // A prefix another entry still routes gets its kernel route back.
  rebuildTouched(touched, edit);
  return edit;
}

void RouteTable::Installed(const Prefix& prefix) {
  std::lock_guard lk(mu_);
  // Once a prefix is recorded here, rebuildPrefix stops asking for it until Delete erases it.
  kernel_.insert(prefix);
}

std::string RouteTable::Resolve(const Addr& dst) const {
  std::string id;
  LongestFirst(lens_, dst, [&](const Prefix& m) {
    auto [list, ok] = routes_.Load(m);
    if (!ok || list.empty()) return false;
    id = list.front().id;
    return true;
  });
  return id;
}

bool RouteTable::IsMember(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entryValid_[i] && entries_[i].ID == id) return true;
  }
  return false;
}

std::vector<RouteEntry> RouteTable::Entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

std::vector<std::pair<Prefix, std::vector<peerRoute>>> RouteTable::Snapshot() const {
  std::vector<std::pair<Prefix, std::vector<peerRoute>>> out;
  routes_.Range([&](const Prefix& p, const std::vector<peerRoute>& l) {
    out.emplace_back(p, l);
    return true;
  });
  return out;
}

}  // namespace nexmesh2::daemon::engine
