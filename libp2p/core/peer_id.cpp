/*
 * Builds, parses and prints peer ids as multihash bytes. FromPublicKey either inlines a short
 * protobuf key under the identity code or hashes a longer one with SHA-256. FromBytes checks the
 * multihash header and body before accepting them, and Decode adds a base58 layer over FromBytes.
 * ExtractPublicKey undoes only the identity case.
 */
#include "libp2p/core/peer_id.h"

#include <openssl/sha.h>

#include "libp2p/core/base58.h"
#include "libp2p/core/varint.h"

namespace libp2p::core {

const base::Error ErrBadPeerId = base::New("invalid peer id");

namespace {
constexpr uint64_t kIdentity = 0x00;
constexpr uint64_t kSha256 = 0x12;
constexpr size_t kMaxInlineKeyLength = 42;
}  // namespace

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  std::vector<uint8_t> pb = key.Bytes();
  std::vector<uint8_t> mh;
  // Example: a 36-byte key gives 0x00, 0x24 and then the 36 key bytes, 38 in all; a key of 43
  // bytes or more becomes 0x12, 0x20 and the 32-byte digest.
  if (pb.size() <= kMaxInlineKeyLength) {
    mh.reserve(pb.size() + 2);
    AppendUvarint(mh, kIdentity);
    AppendUvarint(mh, pb.size());
    mh.insert(mh.end(), pb.begin(), pb.end());
  } else {
    // Both header values are below 0x80, so each is a one-byte varint and can be stored directly.
    mh.resize(2 + SHA256_DIGEST_LENGTH);
    mh[0] = uint8_t(kSha256);
    mh[1] = SHA256_DIGEST_LENGTH;
    SHA256(pb.data(), pb.size(), mh.data() + 2);
  }
  return PeerId(std::move(mh));
}

base::Result<PeerId> PeerId::FromBytes(std::span<const uint8_t> mh) {
  auto code = DecodeUvarint(mh);
  if (!code) return base::Wrap(code.error(), "invalid peer id: multihash code");
  auto len = DecodeUvarint(mh.subspan(code->size));
  if (!len) return base::Wrap(len.error(), "invalid peer id: multihash length");
  size_t hdr = code->size + len->size;
  // The length must cover exactly the rest of the input, so trailing bytes and a short body both
  // fail.
  if (len->value != mh.size() - hdr) return base::Wrap(ErrBadPeerId, "multihash length mismatch");
  if (code->value == kIdentity) {
    if (len->value > kMaxInlineKeyLength) return base::Wrap(ErrBadPeerId, "identity multihash too long");
    // An identity multihash is accepted only if its body unmarshals as a public key.
    if (!UnmarshalPublicKey(mh.subspan(hdr))) return base::Wrap(ErrBadPeerId, "identity multihash holds no valid key");
  } else if (code->value == kSha256) {
    if (len->value != SHA256_DIGEST_LENGTH) return base::Wrap(ErrBadPeerId, "sha2-256 multihash of wrong length");
  } else {
    return base::Wrapf(ErrBadPeerId, "unsupported multihash code 0x{:x}", code->value);
  }
  return PeerId(std::vector<uint8_t>(mh.begin(), mh.end()));
}

base::Result<PeerId> PeerId::Decode(std::string_view text) {
  auto b = Base58Decode(text);
  if (!b) return base::Wrap(b.error(), "failed to parse peer ID");
  auto id = FromBytes(*b);
  if (!id) return base::Wrap(id.error(), "failed to parse peer ID");
  return id;
}

std::string PeerId::ToString() const { return Base58Encode(mh_); }

std::optional<PublicKey> PeerId::ExtractPublicKey() const {
  // The key is read from offset 2, which assumes a one-byte length varint; FromBytes and
  // FromPublicKey keep identity bodies at 42 bytes or fewer, and an empty id has fewer than 2
  // bytes.
  if (mh_.size() < 2 || mh_[0] != kIdentity) return std::nullopt;
  auto k = UnmarshalPublicKey(std::span(mh_).subspan(2));
  if (!k) return std::nullopt;
  return *k;
}

}  // namespace libp2p::core
