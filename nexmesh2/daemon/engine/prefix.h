// Longest-prefix lookups over prefix tables kept in concurrent maps.
//
// A table keyed by masked prefixes is searched by trying, longest first,
// only the prefix lengths that the table holds: a lookup costs one map read
// per length present (two or three in a typical network), whatever the
// number of prefixes. Writers are serialised by their owner (the route
// table's lock); readers take no lock.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <unordered_map>

#include "nexmesh2/pkgs/xmap/map.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::daemon::engine {

// The prefix lengths a table holds, per address family, with a count each.
class PrefixLengths {
 public:
  // Writers only, serialised by the caller.
  void Add(const protocol::Prefix& p) {
    if (count(p)++ == 0) flip(p, true);
  }
  void Remove(const protocol::Prefix& p) {
    auto& c = count(p);
    if (c > 0 && --c == 0) flip(p, false);
  }

  // Calls f(bits) for every length held for a's family, longest first,
  // until f returns true; returns whether it did.
  template <class F>
  bool Walk(const protocol::Addr& a, F&& f) const {
    if (a.Is4()) return walkWord(m4_.load(std::memory_order_acquire), 0, f);
    if (!a.Is6()) return false;
    for (int w = 2; w >= 0; --w) {
      if (walkWord(m6_[w].load(std::memory_order_acquire), 64 * w, f)) return true;
    }
    return false;
  }

 private:
  template <class F>
  static bool walkWord(uint64_t bits, int base, F& f) {
    while (bits) {
      const int hi = 63 - std::countl_zero(bits);
      if (f(base + hi)) return true;
      bits &= ~(uint64_t{1} << hi);
    }
    return false;
  }
  uint32_t& count(const protocol::Prefix& p) {
    return p.Address().Is4() ? n4_[p.Bits()] : n6_[p.Bits()];
  }
  void flip(const protocol::Prefix& p, bool on) {
    const int b = p.Bits();
    std::atomic<uint64_t>& word = p.Address().Is4() ? m4_ : m6_[b / 64];
    const uint64_t bit = uint64_t{1} << (b % 64);
    if (on) {
      word.fetch_or(bit, std::memory_order_release);
    } else {
      word.fetch_and(~bit, std::memory_order_release);
    }
  }

  std::array<uint32_t, 33> n4_{};
  std::array<uint32_t, 129> n6_{};
  std::atomic<uint64_t> m4_{0};
  std::array<std::atomic<uint64_t>, 3> m6_{};
};

// Calls f(masked prefix) for the prefixes of the lengths in lens that could
// hold a, longest first, until f returns true.
template <class F>
bool LongestFirst(const PrefixLengths& lens, const protocol::Addr& a, F&& f) {
  return lens.Walk(a, [&](int bits) { return f(protocol::Prefix(a, bits).Masked()); });
}

// A set of prefixes with a membership test for addresses: does any prefix
// of the set contain the address. A prefix added twice stays until it has
// been removed twice. Add and Remove are serialised by the caller;
// Contains takes no lock.
class PrefixSet {
 public:
  void Add(const protocol::Prefix& p) {
    const protocol::Prefix m = p.Masked();
    if (refs_[m]++ != 0) return;
    set_.Store(m, true);
    lens_.Add(m);
  }
  void Remove(const protocol::Prefix& p) {
    const protocol::Prefix m = p.Masked();
    auto it = refs_.find(m);
    if (it == refs_.end()) return;
    if (--it->second != 0) return;
    refs_.erase(it);
    lens_.Remove(m);
    set_.Delete(m);
  }
  bool Contains(const protocol::Addr& a) const {
    return LongestFirst(lens_, a, [&](const protocol::Prefix& m) { return set_.Load(m).second; });
  }

 private:
  std::unordered_map<protocol::Prefix, uint32_t> refs_;  // writers only
  pkgs::xmap::Map<protocol::Prefix, bool> set_;
  PrefixLengths lens_;
};

}  // namespace nexmesh2::daemon::engine
