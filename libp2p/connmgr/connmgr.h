// libp2p::connmgr — keeps the number of connections between two watermarks.
//
// When the host holds more than high_water connections, it trims back to
// low_water: peers that are protected (under any tag) or that connected
// within the grace period are never touched; of the rest, the peers of least
// tag value go first, all their connections at once, oldest peers first
// among equals. The choice is the pure function SelectConnsToTrim; the
// ConnManager only keeps protection tags and tag values and asks it.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::connmgr {

using core::PeerId;
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct Config {
  static constexpr size_t kDefaultLowWater = 160;
  static constexpr size_t kDefaultHighWater = 192;
  static constexpr Duration kDefaultGracePeriod = std::chrono::minutes(1);
  static constexpr Duration kDefaultTrimInterval = std::chrono::minutes(1);

  // Trimming stops at this many connections.
  size_t low_water = kDefaultLowWater;
  // Trimming starts above this many connections.
  size_t high_water = kDefaultHighWater;
  // New connections of a peer shield it this long.
  Duration grace_period = kDefaultGracePeriod;
  // Besides on every new connection, the host trims this often, so that
  // connections kept through their grace period go once it is over.
  Duration trim_interval = kDefaultTrimInterval;
};

// One live connection as the trimming sees it.
struct ConnInfo {
  uint64_t id = 0;
  PeerId peer;
  TimePoint opened{};
  bool is_protected = false;  // the peer holds a protection tag
  int value = 0;              // sum of the peer's tag values
};

// The ids of the connections to close, empty when at or below high water.
std::vector<uint64_t> SelectConnsToTrim(std::span<const ConnInfo> conns, const Config& cfg,
                                        TimePoint now);

class ConnManager {
 public:
  explicit ConnManager(const Config& cfg = {}) : cfg_(cfg) {}

  const Config& GetConfig() const { return cfg_; }

  void Protect(const PeerId& p, const std::string& tag);
  // Removes the tag; true while the peer still holds other tags.
  bool Unprotect(const PeerId& p, const std::string& tag);
  // With an empty tag: protected under any tag.
  bool IsProtected(const PeerId& p, const std::string& tag = "") const;

  // Tag values rank peers for trimming (higher is kept longer).
  void TagPeer(const PeerId& p, const std::string& tag, int value);
  void UntagPeer(const PeerId& p, const std::string& tag);
  int PeerValue(const PeerId& p) const;

  // Fills in protection and values, then SelectConnsToTrim.
  std::vector<uint64_t> TrimCandidates(std::vector<ConnInfo> conns, TimePoint now) const;

 private:
  Config cfg_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, std::set<std::string>> protected_ BASE_GUARDED_BY(mu_);
  std::unordered_map<PeerId, std::map<std::string, int>> tags_ BASE_GUARDED_BY(mu_);
};

}  // namespace libp2p::connmgr
