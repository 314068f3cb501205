// libp2p identity keys: the protobuf key encoding (crypto.pb), and for
// every key type (Ed25519, secp256k1, ECDSA, RSA) parsing, generation,
// signing and signature verification.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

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

// A private key of any libp2p key type: our identity, or one read from a
// configuration. Copies share the underlying key.
class PrivateKey {
 public:
  // seed: 32 bytes.
  static base::Result<PrivateKey> Ed25519FromSeed(std::span<const uint8_t> seed);

  KeyType Type() const { return type_; }
  const PublicKey& GetPublic() const { return pub_; }
  // The key material as the protobuf Data field carries it: the 32-byte seed
  // followed by the public key for Ed25519, the 32-byte scalar for
  // secp256k1, SEC1 DER (ECPrivateKey) for ECDSA, PKCS#1 DER for RSA.
  const std::vector<uint8_t>& Raw() const { return raw_; }
  // The protobuf PrivateKey message; for Ed25519 68 bytes beginning
  // 08 01 12 40.
  std::vector<uint8_t> Bytes() const;
  // Ed25519 signs msg itself; the others sign its SHA-256 (PKCS#1 v1.5 for
  // RSA, DER-encoded ECDSA with a low S for the curves).
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> msg) const;

 private:
  // Takes ownership of key, derives the public key and the Data bytes.
  static base::Result<PrivateKey> FromOpenSsl(KeyType type, evp_pkey_st* key);
  friend base::Result<PrivateKey> UnmarshalPrivateKey(std::span<const uint8_t> data);
  friend base::Result<PrivateKey> GenerateKey(KeyType type, int rsaBits);

  PrivateKey(KeyType type, std::shared_ptr<evp_pkey_st> key, PublicKey pub,
             std::vector<uint8_t> raw)
      : type_(type), key_(std::move(key)), pub_(std::move(pub)), raw_(std::move(raw)) {}

  KeyType type_;
  std::shared_ptr<evp_pkey_st> key_;
  PublicKey pub_;
  std::vector<uint8_t> raw_;
};

// A new Ed25519 key from the system's cryptographic random source.
base::Result<PrivateKey> GenerateEd25519Key();
// A new key of any type: secp256k1, ECDSA on P-256, RSA of rsaBits.
base::Result<PrivateKey> GenerateKey(KeyType type, int rsaBits = 2048);

// Parses a protobuf PublicKey; the key material is checked for its type.
base::Result<PublicKey> UnmarshalPublicKey(std::span<const uint8_t> data);
// Parses a protobuf PrivateKey of any type. Ed25519 data is 64 bytes
// (seed, public key), the older 96 bytes (seed, public key twice) or a bare
// 32-byte seed; the public halves must match the seed. RSA keys have 2048
// to 8192 bits. The key is checked for consistency before it is returned.
base::Result<PrivateKey> UnmarshalPrivateKey(std::span<const uint8_t> data);

}  // namespace libp2p::core
