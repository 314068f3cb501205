// libp2p identity keys: the protobuf key encoding (crypto.pb), Ed25519 key
// generation and signing, and signature verification for every key type a
// remote peer may present (Ed25519, secp256k1, ECDSA, RSA).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace libp2p::core {

enum class KeyType : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

std::string_view KeyTypeName(KeyType t);

extern const base::Error ErrUnsupportedKeyType;  // "unsupported key type"
extern const base::Error ErrBadKey;              // "malformed key"

class PublicKey {
 public:
  PublicKey(KeyType type, std::vector<uint8_t> data) : type_(type), data_(std::move(data)) {}

  KeyType Type() const { return type_; }
  // The key material as the protobuf Data field carries it: raw 32 bytes for
  // Ed25519, 33-byte compressed point for secp256k1, DER SubjectPublicKeyInfo
  // for ECDSA and RSA.
  const std::vector<uint8_t>& Raw() const { return data_; }
  // The protobuf PublicKey message (field 1 type, field 2 data).
  std::vector<uint8_t> Bytes() const;

  // True when sig is a valid signature of msg by this key. Malformed keys
  // and signatures verify as false.
  bool Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.type_ == b.type_ && a.data_ == b.data_;
  }

 private:
  KeyType type_;
  std::vector<uint8_t> data_;
};

// Our own identity key. Only Ed25519 private keys are made and used here.
class PrivateKey {
 public:
  // seed: 32 bytes.
  static base::Result<PrivateKey> Ed25519FromSeed(std::span<const uint8_t> seed);

  KeyType Type() const { return KeyType::Ed25519; }
  const PublicKey& GetPublic() const { return pub_; }
  // 64 bytes: the seed followed by the public key.
  std::vector<uint8_t> Raw() const;
  // The protobuf PrivateKey message; 68 bytes beginning 08 01 12 40.
  std::vector<uint8_t> Bytes() const;
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> msg) const;

 private:
  PrivateKey(std::vector<uint8_t> seed, PublicKey pub) : seed_(std::move(seed)), pub_(std::move(pub)) {}
  std::vector<uint8_t> seed_;
  PublicKey pub_;
};

// A new Ed25519 key from the system's cryptographic random source.
base::Result<PrivateKey> GenerateEd25519Key();

// Parses a protobuf PublicKey; the key material is checked for its type.
base::Result<PublicKey> UnmarshalPublicKey(std::span<const uint8_t> data);
// Parses a protobuf PrivateKey (Ed25519: 64 bytes seed||public, or a bare
// 32-byte seed); other types give ErrUnsupportedKeyType.
base::Result<PrivateKey> UnmarshalPrivateKey(std::span<const uint8_t> data);

}  // namespace libp2p::core
