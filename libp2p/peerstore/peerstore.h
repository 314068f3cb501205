// libp2p::peerstore — what the host knows about other peers: an address book
// whose entries expire, a protocol book, a key book and free-form metadata
// (the agent version among it).
//
// Addresses: AddAddrs never shortens a lifetime (an address already known
// for longer keeps its expiry); SetAddrs replaces it, and a lifetime of zero
// or less removes the address. Expired addresses are never returned and are
// pruned whenever their peer is touched and by GarbageCollect().
//
// Bounded, as peers fill it: at most kMaxAddrsPerPeer addresses per peer (a
// new one beyond takes the place of the one that expires first, when it
// lives longer; otherwise it is dropped), and at most maxPeers peers that
// are not pinned (pinned: connected or protected, as the host says). Beyond
// that the least recently seen (written) unpinned peer is forgotten.
//
// Thread-safe: one mutex, never held across a call out.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "libp2p/core/key.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::peerstore {

using core::Multiaddr;
using core::PeerId;
using Duration = std::chrono::nanoseconds;

// Lifetimes in common use.
inline constexpr Duration kPermanentAddrTTL = Duration::max();
inline constexpr Duration kConnectedAddrTTL = Duration::max() - Duration(1);
inline constexpr Duration kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
inline constexpr Duration kTempAddrTTL = std::chrono::minutes(2);
inline constexpr Duration kProviderAddrTTL = std::chrono::minutes(30);

// A peer announces at most this many protocols; more are refused.
inline constexpr size_t kMaxProtocolsPerPeer = 128;
// Addresses kept per peer.
inline constexpr size_t kMaxAddrsPerPeer = 64;
// Peers kept besides the pinned ones.
inline constexpr size_t kDefaultMaxPeers = 1000;

inline constexpr char kAgentVersionKey[] = "AgentVersion";
inline constexpr char kProtocolVersionKey[] = "ProtocolVersion";

extern const base::Error ErrTooManyProtocols;  // "too many protocols"
extern const base::Error ErrKeyMismatch;       // "public key does not match peer id"

class Peerstore {
 public:
  explicit Peerstore(base::Clock& clock = base::RealClock(), size_t maxPeers = kDefaultMaxPeers);
  Peerstore(const Peerstore&) = delete;
  Peerstore& operator=(const Peerstore&) = delete;

  // ---- address book
  void AddAddr(const PeerId& p, const Multiaddr& a, Duration ttl) { AddAddrs(p, {&a, 1}, ttl); }
  void AddAddrs(const PeerId& p, std::span<const Multiaddr> addrs, Duration ttl);
  void SetAddr(const PeerId& p, const Multiaddr& a, Duration ttl) { SetAddrs(p, {&a, 1}, ttl); }
  void SetAddrs(const PeerId& p, std::span<const Multiaddr> addrs, Duration ttl);
  // Gives every address that was added with old_ttl the lifetime new_ttl
  // from now (the host moves addresses between "connected" and "recently
  // connected" this way).
  void UpdateAddrs(const PeerId& p, Duration old_ttl, Duration new_ttl);
  // Live addresses, in the order they were first added.
  std::vector<Multiaddr> Addrs(const PeerId& p) const;
  void ClearAddrs(const PeerId& p);
  std::vector<PeerId> PeersWithAddrs() const;

  // ---- protocol book
  base::Error AddProtocols(const PeerId& p, std::span<const std::string> protos);
  base::Error SetProtocols(const PeerId& p, std::span<const std::string> protos);
  void RemoveProtocols(const PeerId& p, std::span<const std::string> protos);
  std::vector<std::string> GetProtocols(const PeerId& p) const;
  // The members of protos that p supports, in the order asked.
  std::vector<std::string> SupportsProtocols(const PeerId& p, std::span<const std::string> protos) const;
  // The first member of protos that p supports.
  std::optional<std::string> FirstSupportedProtocol(const PeerId& p, std::span<const std::string> protos) const;

  // ---- key book
  // Refuses a key from which p does not derive.
  base::Error AddPubKey(const PeerId& p, const core::PublicKey& key);
  // The stored key, else the one an identity-hash id inlines.
  std::optional<core::PublicKey> PubKey(const PeerId& p) const;

  // ---- metadata
  void Put(const PeerId& p, const std::string& key, std::string value);
  std::optional<std::string> Get(const PeerId& p, const std::string& key) const;
  void SetAgentVersion(const PeerId& p, std::string v) { Put(p, kAgentVersionKey, std::move(v)); }
  std::string AgentVersion(const PeerId& p) const { return Get(p, kAgentVersionKey).value_or(""); }

  // ---- whole peers
  // A pinned peer is never forgotten for the bound. Connected: a count (one
  // per Pin, ended by Unpin); protected: a flag.
  void Pin(const PeerId& p);
  void Unpin(const PeerId& p);
  void SetProtected(const PeerId& p, bool on);
  // Every peer with any record.
  std::vector<PeerId> Peers() const;
  void RemovePeer(const PeerId& p);
  // Drops expired addresses and peers left with no record at all.
  void GarbageCollect();

 private:
  struct Addr {
    Multiaddr addr;
    base::TimePoint expiry;
    Duration ttl;
  };
  struct Record {
    std::vector<Addr> addrs;
    std::vector<std::string> protocols;
    std::optional<core::PublicKey> key;
    std::map<std::string, std::string> meta;
    int pins = 0;
    bool protect = false;
    std::list<PeerId>::iterator lru;  // valid while not Pinned()
    bool Pinned() const { return pins > 0 || protect; }
    bool Empty() const {
      return addrs.empty() && protocols.empty() && !key && meta.empty() && !Pinned();
    }
  };
  using Map = std::unordered_map<PeerId, Record>;

  base::TimePoint ExpiryLocked(base::TimePoint now, Duration ttl) const;
  void PruneLocked(Record& r, base::TimePoint now) const;
  // The record of p, made if need be and marked as seen now; may forget the
  // least recently seen unpinned peer (never p).
  Record& TouchLocked(const PeerId& p) BASE_REQUIRES(mu_);
  void EraseLocked(Map::iterator it) BASE_REQUIRES(mu_);
  void EraseIfEmptyLocked(const PeerId& p) BASE_REQUIRES(mu_);
  void PinChangedLocked(Map::iterator it, bool wasPinned) BASE_REQUIRES(mu_);
  // Adds a or refreshes it: AddAddrs when !replace, SetAddrs otherwise.
  static void MergeAddr(Record& r, const Multiaddr& a, base::TimePoint expiry, Duration ttl,
                        bool replace);

  base::Clock& clock_;
  const size_t maxPeers_;
  mutable std::mutex mu_;
  mutable Map peers_ BASE_GUARDED_BY(mu_);
  std::list<PeerId> lru_ BASE_GUARDED_BY(mu_);  // unpinned peers, least recently seen first
};

}  // namespace libp2p::peerstore
