#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "libp2p/core/base58.h"
#include "libp2p/core/key.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::core {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Published libp2p key test vectors (protobuf encoding).
constexpr std::string_view kEd25519Priv =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3c"
    "acf6010f0e42d474fce27e";
constexpr std::string_view kEd25519Pub = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kEcdsaPub =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc9"
    "01d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62";
constexpr std::string_view kSecpPub = "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";

TEST(Key, Ed25519VectorDerivesItsPublicKeyAndRoundTrips) {
  auto priv = UnmarshalPrivateKey(Hex(kEd25519Priv));
  ASSERT_TRUE(priv) << priv.error().Message();
  EXPECT_EQ(priv->GetPublic().Bytes(), Hex(kEd25519Pub));
  EXPECT_EQ(priv->Bytes(), Hex(kEd25519Priv));
  auto pub = UnmarshalPublicKey(Hex(kEd25519Pub));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, priv->GetPublic());
}

TEST(Key, ParsesEveryPublicKeyVector) {
  struct Case {
    std::string_view hex;
    KeyType type;
  } cases[] = {{kEd25519Pub, KeyType::Ed25519}, {kEcdsaPub, KeyType::ECDSA}, {kSecpPub, KeyType::Secp256k1}};
  for (const auto& c : cases) {
    auto k = UnmarshalPublicKey(Hex(c.hex));
    ASSERT_TRUE(k) << c.hex << ": " << k.error().Message();
    EXPECT_EQ(k->Type(), c.type);
    EXPECT_EQ(k->Bytes(), Hex(c.hex));
  }
}

TEST(Key, GeneratedKeySignsAndSerialisesAsExpected) {
  auto k = GenerateEd25519Key();
  ASSERT_TRUE(k);
  auto bytes = k->Bytes();
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x08, 0x01, 0x12, 0x40}));
  EXPECT_EQ(Base58Encode(bytes).size(), 93u);

  std::vector<uint8_t> msg = {'h', 'i'};
  auto sig = k->Sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(k->GetPublic().Verify(msg, *sig));
  msg[0] ^= 1;
  EXPECT_FALSE(k->GetPublic().Verify(msg, *sig));
  auto other = GenerateEd25519Key();
  EXPECT_NE(other->Bytes(), bytes);
}

// Signs with OpenSSL directly and checks our verification of the libp2p
// encoding of the same key, for each remote key type.
struct OsslKey {
  EVP_PKEY* p;
  ~OsslKey() { EVP_PKEY_free(p); }
};

std::vector<uint8_t> OsslSign(EVP_PKEY* k, std::span<const uint8_t> msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k), 1);
  size_t n = 0;
  EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size());
  std::vector<uint8_t> sig(n);
  EXPECT_EQ(EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size()), 1);
  sig.resize(n);
  EVP_MD_CTX_free(md);
  return sig;
}

std::vector<uint8_t> Der(EVP_PKEY* k) {
  int n = i2d_PUBKEY(k, nullptr);
  std::vector<uint8_t> out(n);
  uint8_t* p = out.data();
  i2d_PUBKEY(k, &p);
  return out;
}

TEST(Key, VerifiesRemoteKeyTypes) {
  std::vector<uint8_t> msg = {'n', 'o', 'i', 's', 'e'};
  OsslKey p256{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  OsslKey k1{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")};
  OsslKey rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))};
  ASSERT_TRUE(p256.p && k1.p && rsa.p);

  // libp2p carries secp256k1 keys as compressed points.
  std::vector<uint8_t> full(65);
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(k1.p, "encoded-pub-key", full.data(), full.size(), &n), 1);
  ASSERT_EQ(n, 65u);
  std::vector<uint8_t> k1pub(full.begin() + 1, full.begin() + 33);
  k1pub.insert(k1pub.begin(), uint8_t(0x02 | (full[64] & 1)));

  struct Case {
    const char* name;
    PublicKey key;
    EVP_PKEY* signer;
  } cases[] = {
      {"ecdsa", PublicKey(KeyType::ECDSA, Der(p256.p)), p256.p},
      {"secp256k1", PublicKey(KeyType::Secp256k1, k1pub), k1.p},
      {"rsa", PublicKey(KeyType::RSA, Der(rsa.p)), rsa.p},
  };
  for (auto& c : cases) {
    auto parsed = UnmarshalPublicKey(c.key.Bytes());
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
    auto sig = OsslSign(c.signer, msg);
    EXPECT_TRUE(parsed->Verify(msg, sig)) << c.name;
    auto bad = msg;
    bad.back() ^= 0x40;
    EXPECT_FALSE(parsed->Verify(bad, sig)) << c.name;
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(parsed->Verify(msg, sig)) << c.name;
  }
  // A key of one type is not accepted under another.
  EXPECT_FALSE(UnmarshalPublicKey(PublicKey(KeyType::RSA, Der(p256.p)).Bytes()));
  EXPECT_FALSE(UnmarshalPublicKey(PublicKey(KeyType::ECDSA, Der(rsa.p)).Bytes()));
}

TEST(Key, RejectsMalformedEncodings) {
  auto pub = Hex(kEd25519Pub);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated", std::vector<uint8_t>(pub.begin(), pub.end() - 1)},
      {"short ed25519", Hex("0801120401020304")},
      {"no data", Hex("0801")},
      {"unknown type", Hex("0809120101")},
      {"bad der", Hex("0803120430020500")},
  };
  for (const auto& c : cases) EXPECT_FALSE(UnmarshalPublicKey(c.bytes)) << c.name;
  auto priv = Hex(kEd25519Priv);
  priv.back() ^= 1;  // public half no longer matches the seed
  EXPECT_FALSE(UnmarshalPrivateKey(priv));
  EXPECT_TRUE(base::Is(UnmarshalPrivateKey(Hex("08021220" + std::string(64, '1'))).error(), ErrUnsupportedKeyType));
}

TEST(PeerId, FromKeysAndText) {
  // Ed25519 keys are inlined (identity multihash); larger keys are hashed.
  auto ed = UnmarshalPublicKey(Hex(kEd25519Pub));
  PeerId edId = PeerId::FromPublicKey(*ed);
  EXPECT_EQ(edId.ToString().substr(0, 8), "12D3KooW");
  EXPECT_EQ(edId.ExtractPublicKey(), *ed);
  auto ecdsa = UnmarshalPublicKey(Hex(kEcdsaPub));
  PeerId ecId = PeerId::FromPublicKey(*ecdsa);
  EXPECT_EQ(ecId.ToString().substr(0, 2), "Qm");
  EXPECT_EQ(ecId.Bytes().size(), 34u);
  EXPECT_FALSE(ecId.ExtractPublicKey());
  EXPECT_TRUE(ecId.MatchesPublicKey(*ecdsa));
  EXPECT_FALSE(edId.MatchesPublicKey(*ecdsa));

  for (const char* text : {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"}) {
    auto id = PeerId::Decode(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Message();
    EXPECT_EQ(id->ToString(), text);
  }
  auto rt = PeerId::Decode(edId.ToString());
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt, edId);

  for (const char* bad : {"", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "2g", "0x12"})
    EXPECT_FALSE(PeerId::Decode(bad)) << bad;
}

}  // namespace
}  // namespace libp2p::core
