// Peer ids: the multihash of a peer's protobuf public key (identity hash for
// keys of at most 42 bytes, SHA-256 otherwise), written in base58.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/core/key.h"

namespace libp2p::core {

class PeerId {
 public:
  PeerId() = default;  // empty: no peer

  static PeerId FromPublicKey(const PublicKey& key);
  // From the multihash bytes (as carried in a /p2p multiaddr component).
  static base::Result<PeerId> FromBytes(std::span<const uint8_t> mh);
  // From base58 text ("12D3KooW…", "Qm…").
  static base::Result<PeerId> Decode(std::string_view text);

  bool Empty() const { return mh_.empty(); }
  const std::vector<uint8_t>& Bytes() const { return mh_; }
  std::string ToString() const;
  // The public key when the id inlines it (identity multihash).
  std::optional<PublicKey> ExtractPublicKey() const;
  bool MatchesPublicKey(const PublicKey& key) const { return FromPublicKey(key) == *this; }

  friend bool operator==(const PeerId& a, const PeerId& b) { return a.mh_ == b.mh_; }
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.mh_ <=> b.mh_; }

 private:
  explicit PeerId(std::vector<uint8_t> mh) : mh_(std::move(mh)) {}
  std::vector<uint8_t> mh_;
};

extern const base::Error ErrBadPeerId;  // "invalid peer id"

}  // namespace libp2p::core

template <>
struct std::hash<libp2p::core::PeerId> {
  size_t operator()(const libp2p::core::PeerId& p) const noexcept {
    const auto& b = p.Bytes();
    return std::hash<std::string_view>()({reinterpret_cast<const char*>(b.data()), b.size()});
  }
};
