// The route table: the peer route entries (each node's own overlay
// addresses and the prefixes it routes, with a priority each) turned into
// the prefix table that destinations are resolved with, the sources each
// node may send from, and the kernel routes the TUN device needs.
//
// Every edit is incremental: each prefix keeps the list of entries that name
// it, and only the prefixes an edit touched get their candidate list folded
// again, so adding routes one call at a time costs the same per call at 10
// routes as at 10,000. An edit returns the kernel routes to delete and to
// add; the caller applies them and confirms each route that went in
// (Installed), so a route the kernel took is never asked for again and one
// it refused is asked for at the next edit that touches its prefix.
//
// Destinations resolve longest prefix first: a member's own address inside a
// subnet another member routes reaches that member.
//
// Locking: one lock (the route-entry lock) guards the entries and the index;
// edits hold it for the whole edit. Resolve and the source sets are read
// without it, through concurrent maps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "nexmesh2/daemon/engine/prefix.h"
#include "nexmesh2/pkgs/xmap/map.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::daemon::engine {

using protocol::Addr;
using protocol::Prefix;

// One node's route entry.
struct RouteEntry {
  std::string ID;                              // peer id text (base58)
  std::vector<Prefix> Addrs;                   // the node's own overlay addresses
  std::unordered_map<Prefix, uint8_t> Routes;  // prefixes routed through it, with priority
};

// One candidate of a routed prefix; the node's own addresses rank 255.
struct peerRoute {
  std::string id;
  uint8_t priority = 0;
};

// A kernel route an edit wants added or deleted.
struct KernelRoute {
  Prefix prefix;   // as the entry holds it
  std::string id;  // the entry's
  bool addr;       // one of the entry's own addresses, else a routed prefix
};

// What the caller does after an edit, in this order.
struct RouteEdit {
  std::vector<KernelRoute> del;
  std::vector<KernelRoute> add;
  // Entries whose id does not decode (skipped, kept), with the reason.
  std::vector<std::pair<std::string, base::Error>> invalid;
  // Nodes whose entries came or changed (valid ids) and nodes whose
  // entries went.
  std::vector<std::string> named, unnamed;
};

class RouteTable {
 public:
  // checkID: whether an entry's id text decodes as a peer id.
  explicit RouteTable(std::function<base::Error(const std::string&)> checkID)
      : checkID_(std::move(checkID)) {}
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // The first build, from the configuration's entries.
  RouteEdit Build(std::vector<RouteEntry> entries);
  // Merges into the node's entries (every one with that id), or adds one:
  // addresses not held yet are appended, routes set to the given priority.
  RouteEdit Add(const std::string& id, const std::vector<Prefix>& addrs,
                const std::unordered_map<Prefix, uint8_t>& routes);
  // Replaces the node's addresses and routes, or adds an entry. Prefixes
  // dropped leave the table; their kernel routes stay.
  RouteEdit Set(const std::string& id, const std::vector<Prefix>& addrs,
                const std::unordered_map<Prefix, uint8_t>& routes);
  // Removes the node's entries and asks for their kernel routes to go; a
  // prefix another entry still routes is asked back.
  RouteEdit Delete(const std::string& id);
  // The kernel took this route (one of an edit's add list).
  void Installed(const Prefix& prefix);

  // The first candidate's id for dst, longest prefix first; empty when no
  // prefix holds it. Takes no lock.
  std::string Resolve(const Addr& dst) const;
  // The sources the node may send from: its addresses and routed prefixes,
  // kept up to date by every edit (empty while no entry names it).
  std::shared_ptr<const PrefixSet> SourcesOf(const std::string& id);
  // Whether an entry with a valid id names the node.
  bool IsMember(const std::string& id) const;
  // A copy of the entries, in the order they came.
  std::vector<RouteEntry> Entries() const;
  // The prefix table, masked prefix to candidates (tests, diagnostics).
  std::vector<std::pair<Prefix, std::vector<peerRoute>>> Snapshot() const;

 private:
  // One reference of an entry to a prefix: the index's unit.
  struct routeRef {
    uint64_t seq;  // the entry's: entries keep their list order by it
    bool addr;     // one of the entry's own addresses, else a routed prefix
    bool valid;    // the entry's id decodes
    Prefix raw;    // as the entry holds it
    std::string id;
    uint8_t priority;
  };
  using Touched = std::unordered_set<Prefix>;

  bool checkLocked(const RouteEntry& e, RouteEdit& edit) BASE_REQUIRES(mu_);
  void refAdd(const RouteEntry& e, uint64_t seq, bool valid, bool addr, const Prefix& raw,
              uint8_t prio, Touched& touched) BASE_REQUIRES(mu_);
  void refRemove(const RouteEntry& e, uint64_t seq, bool addr, const Prefix& raw, Touched& touched)
      BASE_REQUIRES(mu_);
  // Adds (or removes) every reference of the entry.
  void indexEntry(const RouteEntry& e, uint64_t seq, bool valid, bool add, Touched& touched)
      BASE_REQUIRES(mu_);
  // Folds the masked prefix's candidate list again from its references and
  // asks for the kernel routes not in place.
  void rebuildPrefix(const Prefix& m, RouteEdit& edit) BASE_REQUIRES(mu_);
  void rebuildTouched(const Touched& touched, RouteEdit& edit) BASE_REQUIRES(mu_);
  std::shared_ptr<PrefixSet> sourcesLocked(const std::string& id) BASE_REQUIRES(mu_);

  std::function<base::Error(const std::string&)> checkID_;
  mutable std::mutex mu_;
  std::vector<RouteEntry> entries_ BASE_GUARDED_BY(mu_);
  // The sequence number of each entry (same order), and whether its id
  // decodes.
  std::vector<uint64_t> entrySeq_ BASE_GUARDED_BY(mu_);
  std::vector<bool> entryValid_ BASE_GUARDED_BY(mu_);
  uint64_t nextEntrySeq_ BASE_GUARDED_BY(mu_) = 0;
  // Each masked prefix's references in entry order, the prefixes in the
  // table, the kernel routes in place, and each node's sources.
  std::unordered_map<Prefix, std::vector<routeRef>> refs_ BASE_GUARDED_BY(mu_);
  std::unordered_set<Prefix> held_ BASE_GUARDED_BY(mu_);
  std::unordered_set<Prefix> kernel_ BASE_GUARDED_BY(mu_);
  Touched asked_ BASE_GUARDED_BY(mu_);  // kernel routes the running edit asks for
  std::unordered_map<std::string, std::shared_ptr<PrefixSet>> sources_ BASE_GUARDED_BY(mu_);
  // Read without the lock: masked prefix to candidates, and the lengths
  // present.
  pkgs::xmap::Map<Prefix, std::vector<peerRoute>> routes_;
  PrefixLengths lens_;
};

}  // namespace nexmesh2::daemon::engine
