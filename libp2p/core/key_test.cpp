/*
 * Checks key.cpp against published libp2p key vectors, against signatures made directly with
 * OpenSSL, against freshly generated keys of each type and against many malformed encodings, and
 * checks PeerId derivation and its text form. Vectors are hex text turned into bytes with Hex. The
 * private and public vectors of each type are pairs, and the tests show that each private key
 * derives its public vector.
 */
#include "libp2p/core/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "libp2p/core/base58.h"
#include "libp2p/core/hex_testing.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/core/protobuf.h"

namespace libp2p::core {
namespace {

// Published libp2p key test vectors (protobuf encoding).
constexpr std::string_view kEd25519Priv =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8f"
    "d4b47bf3d3b34b871c3c"
    "acf6010f0e42d474fce27e";
// The public key that kEd25519Priv derives; the first test checks this and the round trip of both
// encodings.
constexpr std::string_view kEd25519Pub =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// kEcdsaPriv, kSecpPriv and kRsaPriv derive these public vectors, as PrivateKeyVectorsOfEveryType
// checks.
constexpr std::string_view kEcdsaPub =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab"
    "44abf3161f162a4bc9"
    "01d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62";
constexpr std::string_view kSecpPub =
    "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr std::string_view kEcdsaPriv =
    "08031279307702010104203e5b1fe9712e6c314942a750bd67485de3c1efe85b1bfb520ae8f9ae3dfa4a4ca00a0608"
    "2a8648ce3d030107"
    "a14403420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d"
    "6851510c098e5c47"
    "c646a597fb4dcec034e9f77c409e62";
constexpr std::string_view kSecpPriv =
    "0802122053dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb";
constexpr std::string_view kRsaPriv =
    "080012ae123082092a0201000282020100e1beab071d08200bde24eef00d049449b07770ff9910257b2d7d5dda242c"
    "e8f0e2f12e1af4b3"
    "2d9efd2c090f66b0f29986dbb645dae9880089704a94e5066d594162ae6ee8892e6ec70701db0a6c445c04778eb3de"
    "1293aa1a23c3825b"
    "85c6620a2bc3f82f9b0c309bc0ab3aeb1873282bebd3da03c33e76c21e9beb172fd44c9e43be32e2c99827033cf8d0"
    "f0c606f4579326c9"
    "30eb4e854395ad941256542c793902185153c474bed109d6ff5141ebf9cd256cf58893a37f83729f97e7cb435ec679"
    "d2e33901d27bb35a"
    "a0d7e20561da08885ef0abbf8e2fb48d6a5487047a9ecb1ad41fa7ed84f6e3e8ecd5d98b3982d2a901b4454991766d"
    "a295ab78822add56"
    "12a2df83bcee814cf50973e80d7ef38111b1bd87da2ae92438a2c8cbcc70b31ee319939a3b9c761dbc13b5c086d6b6"
    "4bf7ae7dacc14622"
    "375d92a8ff9af7eb962162bbddebf90acb32adb5e4e4029f1c96019949ecfbfeffd7ac1e3fbcc6b6168c34be3d5a2e"
    "5999fcbb39bba7ad"
    "bca78eab09b9bc39f7fa4b93411f4cc175e70c0a083e96bfaefb04a9580b4753c1738a6a760ae1afd851a1a4bdad23"
    "1cf56e9284d83248"
    "3df215a46c1c21bdf0c6cfe951c18f1ee4078c79c13d63edb6e14feaeffabc90ad317e4875fe648101b0864097e998"
    "f0ca3025ef9638cd"
    "2b0caecd3770ab54a1d9c6ca959b0f5dcbc90caeefc4135baca6fd475224269bbe1b02030100010282020100a472ff"
    "a858efd8588ce59e"
    "e264b957452f3673acdf5631d7bfd5ba0ef59779c231b0bc838a8b14cae367b6d9ef572c03c7883b0a3c652f5c24c3"
    "16b1ccfd979f13d0"
    "cd7da20c7d34d9ec32dfdc81ee7292167e706d705efde5b8f3edfcba41409e642f8897357df5d320d21c43b33600a7"
    "ae4e505db957c1af"
    "bc189d73f0b5d972d9aaaeeb232ca20eebd5de6fe7f29d01470354413cc9a0af1154b7af7c1029adcd67c74b4798af"
    "eb69e09f2cb38730"
    "5e73a1b5f450202d54f0ef096fe1bde340219a1194d1ac9026e90b366cce0c59b239d10e4888f52ca1780824d39ae0"
    "1a6b9f4dd6059191"
    "a7f12b2a3d8db3c2868cd4e5a5862b8b625a4197d52c6ac77710116ebd3ced81c4d91ad5fdfbed68312ebce7eea45c"
    "1833ca3acf7da205"
    "2820eacf5c6b07d086dabeb893391c71417fd8a4b1829ae2cf60d1749d0e25da19530d889461c21da3492a8dc6ccac"
    "7de83ac1c2185262"
    "c7473c8cc42f547cc9864b02a8073b6aa54a037d8c0de3914784e6205e83d97918b944f11b877b12084c0dd1d36592"
    "f8a4f8b8da5bb404"
    "c3d2c079b22b6ceabfbcb637c0dbe0201f0909d533f8bf308ada47aee641a012a494d31b54c974e58b87f140258258"
    "bb82f31692659db7"
    "aa07e17a5b2a0832c24e122d3a8babcc9ee74cbb07d3058bb85b15f6f6b2674aba9fd34367be9782d444335fbed31e"
    "3c4086c652597c27"
    "104938b47fa10282010100e9fdf843c1550070ca711cb8ff28411466198f0e212511c3186623890c0071bf65612196"
    "82fe7dbdfd81176e"
    "ba7c4faba21614a20721e0fcd63768e6d925688ecc90992059ac89256e0524de90bf3d8a052ce6a9f6adafa712f310"
    "7a016e20c80255c9"
    "e37d8206d1bc327e06e66eb24288da866b55904fd8b59e6b2ab31bc5eab47e597093c63fab7872102d57b4c589c660"
    "77f534a61f5f6512"
    "7459a33c91f6db61fc431b1ae90be92b4149a3255291baf94304e3efb77b1107b5a3bda911359c40a53c347ff9100b"
    "af8f36dc5cd99106"
    "6b5bdc28b39ed644f404afe9213f4d31c9d4e40f3a5f5e3c39bebeb244e84137544e1a1839c1c8aaebf0c78a7fad59"
    "0282010100f6fa1f"
    "1e6b803742d5490b7441152f500970f46feb0b73a6e4baba2aaf3c0e245ed852fc31d86a8e46eb48e90fac409989df"
    "ee45238f97e8f1f8"
    "e83a136488c1b04b8a7fb695f37b8616307ff8a8d63e8cfa0b4fb9b9167ffaebabf111aa5a4344afbabd002ae8961c"
    "38c02da76a9149ab"
    "dde93eb389eb32595c29ba30d8283a7885218a5a9d33f7f01dbdf85f3aad016c071395491338ec318d39220e1c7bd6"
    "9d3d6b520a13a30d"
    "745c102b827ad9984b0dd6aed73916ffa82a06c1c111e7047dcd2668f988a0570a71474992eecf416e068f029ec323"
    "d5d635fd24694fc9"
    "bf96973c255d26c772a95bf8b7f876547a5beabf86f06cd21b67994f944e7a5493028201010095b02fd30069e54742"
    "6a8bea58e8a2816f"
    "33688dac6c6f6974415af8402244a22133baedf34ce499d7036f3f19b38eb00897c18949b0c5a25953c71aeeccfc8f"
    "6594173157cc854b"
    "d98f16dffe8f28ca13b77eb43a2730585c49fc3f608cd811bb54b03b84bddaa8ef910988567f783012266199667a54"
    "6a18fd88271fbf63"
    "a45ae4fd4884706da8befb9117c0a4d73de5172f8640b1091ed8a4aea3ed4641463f5ff6a5e3401ad7d0c92811f879"
    "56d1fd5f9a1d15c7"
    "f3839a08698d9f35f9d966e5000f7cb2655d7b6c4adcd8a9d950ea5f61bb7c9a33c17508f9baa313eecfee4ae49324"
    "9ebe05a5d7770bbd"
    "3551b2eeb752e3649e0636de08e3d672e66cb90282010100ad93e4c31072b063fc5ab5fe22afacece775c795d0efdf"
    "7c704cfc027bde0d"
    "626a7646fc905bb5a80117e3ca49059af14e0160089f9190065be9bfecf12c3b2145b211c8e89e42dd91c38e9aa23c"
    "a73697063564f6f6"
    "aa6590088a738722df056004d18d7bccac62b3bafef6172fc2a4b071ea37f31eff7a076bcab7dd144e51a9da875421"
    "9352aef2c7347897"
    "1539fa41de4759285ea626fa3c72e7085be47d554d915bbb5149cb6ef835351f231043049cd941506a034bf2f8767f"
    "3e1e42ead92f91cb"
    "3d75549b57ef7d56ac39c2d80d67f6a2b4ca192974bfc5060e2dd171217971002193dba12e7e4133ab201f07500a90"
    "495a38610279b13a"
    "48d54f0c99028201003e3a1ac0c2b67d54ed5c4bbe04a7db99103659d33a4f9d35809e1f60c282e5988dddc964527f"
    "3b05e6cc890eab3d"
    "cb571d66debf3a5527704c87264b3954d7265f4e8d2c637dd89b491b9cf23f264801f804b90454d65af0c4c830d1ae"
    "f76f597ef61b26ca"
    "857ecce9cb78d4f6c2218c00d2975d46c2b013fbf59b750c3b92d8d3ed9e6d1fd0ef1ec091a5c286a3fe2dead292f4"
    "0f380065731e2079"
    "ebb9f2a7ef2c415ecbb488da98f3a12609ca1b6ec8c734032c8bd513292ff842c375d4acd1b02dfb206b24cd815f8e"
    "2f9d4af8e7dea037"
    "0b19c1b23cc531d78b40e06e1119ee2e08f6f31c6e2e8444c568d13c5d451a291ae0c9f1d4f27d23b3a00d60ad";
constexpr std::string_view kRsaPub =
    "080012a60430820222300d06092a864886f70d01010105000382020f003082020a0282020100e1beab071d08200bde"
    "24eef00d049449b0"
    "7770ff9910257b2d7d5dda242ce8f0e2f12e1af4b32d9efd2c090f66b0f29986dbb645dae9880089704a94e5066d59"
    "4162ae6ee8892e6e"
    "c70701db0a6c445c04778eb3de1293aa1a23c3825b85c6620a2bc3f82f9b0c309bc0ab3aeb1873282bebd3da03c33e"
    "76c21e9beb172fd4"
    "4c9e43be32e2c99827033cf8d0f0c606f4579326c930eb4e854395ad941256542c793902185153c474bed109d6ff51"
    "41ebf9cd256cf588"
    "93a37f83729f97e7cb435ec679d2e33901d27bb35aa0d7e20561da08885ef0abbf8e2fb48d6a5487047a9ecb1ad41f"
    "a7ed84f6e3e8ecd5"
    "d98b3982d2a901b4454991766da295ab78822add5612a2df83bcee814cf50973e80d7ef38111b1bd87da2ae92438a2"
    "c8cbcc70b31ee319"
    "939a3b9c761dbc13b5c086d6b64bf7ae7dacc14622375d92a8ff9af7eb962162bbddebf90acb32adb5e4e4029f1c96"
    "019949ecfbfeffd7"
    "ac1e3fbcc6b6168c34be3d5a2e5999fcbb39bba7adbca78eab09b9bc39f7fa4b93411f4cc175e70c0a083e96bfaefb"
    "04a9580b4753c173"
    "8a6a760ae1afd851a1a4bdad231cf56e9284d832483df215a46c1c21bdf0c6cfe951c18f1ee4078c79c13d63edb6e1"
    "4feaeffabc90ad31"
    "7e4875fe648101b0864097e998f0ca3025ef9638cd2b0caecd3770ab54a1d9c6ca959b0f5dcbc90caeefc4135baca6"
    "fd475224269bbe1b"
    "0203010001";

// Parsing the private vector must give the published public key, re-encode to the same bytes, and
// compare equal to the separately parsed public vector.
TEST(Key, Ed25519VectorDerivesItsPublicKeyAndRoundTrips) {
  auto priv = UnmarshalPrivateKey(Hex(kEd25519Priv));
  ASSERT_TRUE(priv) << priv.error().Message();
  EXPECT_EQ(priv->GetPublic().Bytes(), Hex(kEd25519Pub));
  EXPECT_EQ(priv->Bytes(), Hex(kEd25519Priv));
  auto pub = UnmarshalPublicKey(Hex(kEd25519Pub));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, priv->GetPublic());
}

// Besides the type, the re-encoding must match the vector byte for byte, so Marshal writes fields
// in the same order and form as the published encoding.
TEST(Key, ParsesEveryPublicKeyVector) {
  struct Case {
    std::string_view hex;
    KeyType type;
  } cases[] = {
      {kEd25519Pub, KeyType::Ed25519}, {kEcdsaPub, KeyType::ECDSA}, {kSecpPub, KeyType::Secp256k1}};
  for (const auto& c : cases) {
    auto k = UnmarshalPublicKey(Hex(c.hex));
    ASSERT_TRUE(k) << c.hex << ": " << k.error().Message();
    EXPECT_EQ(k->Type(), c.type);
    EXPECT_EQ(k->Bytes(), Hex(c.hex));
  }
}

// A fresh key must use the 64-byte Data form, and must sign so that its own public key verifies
// the message but not a one-bit change of it. A second key must differ.
TEST(Key, GeneratedKeySignsAndSerialisesAsExpected) {
  auto k = GenerateEd25519Key();
  ASSERT_TRUE(k);
  auto bytes = k->Bytes();
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<uint8_t>{0x08, 0x01, 0x12, 0x40}));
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
  // Frees an OpenSSL key when the test ends, including when an ASSERT returns early.
  EVP_PKEY* p;
  ~OsslKey() { EVP_PKEY_free(p); }
};

// Always hashes with SHA-256, which matches Verify for ECDSA, secp256k1 and RSA; Ed25519 is not
// signed this way. EXPECT failures are recorded without stopping the test.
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

// The DER SubjectPublicKeyInfo of a key, the Data form that ECDSA and RSA public keys use.
std::vector<uint8_t> Der(EVP_PKEY* k) {
  int n = i2d_PUBKEY(k, nullptr);
  std::vector<uint8_t> out(n);
  uint8_t* p = out.data();
  i2d_PUBKEY(k, &p);
  return out;
}

// Keys are made and signatures produced by OpenSSL alone, so this checks that UnmarshalPublicKey
// and Verify interoperate with signatures made outside this code.
TEST(Key, VerifiesRemoteKeyTypes) {
  std::vector<uint8_t> msg = {'n', 'o', 'i', 's', 'e'};
  OsslKey p256{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  OsslKey k1{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")};
  OsslKey rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))};
  ASSERT_TRUE(p256.p && k1.p && rsa.p);

  // libp2p carries secp256k1 keys as compressed points.
  std::vector<uint8_t> full(65);
  size_t n = 0;
  // encoded-pub-key returns the uncompressed SEC1 point: a prefix byte, then the x and y
  // coordinates of 32 bytes each.
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(k1.p, "encoded-pub-key", full.data(), full.size(), &n),
            1);
  ASSERT_EQ(n, 65u);
  // Builds the compressed point: x, with prefix 0x02 when y is even and 0x03 when y is odd, taking
  // the parity from y's last byte.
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
    // Encoding and then parsing makes LoadPublic accept each form before any signature is checked.
    auto parsed = UnmarshalPublicKey(c.key.Bytes());
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
    auto sig = OsslSign(c.signer, msg);
    EXPECT_TRUE(parsed->Verify(msg, sig)) << c.name;
    auto bad = msg;
    // A changed message and, after that, a changed signature byte must both fail to verify.
    bad.back() ^= 0x40;
    EXPECT_FALSE(parsed->Verify(bad, sig)) << c.name;
    sig[sig.size() / 2] ^= 1;
    EXPECT_FALSE(parsed->Verify(msg, sig)) << c.name;
  }
  // A key of one type is not accepted under another.
  EXPECT_FALSE(UnmarshalPublicKey(PublicKey(KeyType::RSA, Der(p256.p)).Bytes()));
  EXPECT_FALSE(UnmarshalPublicKey(PublicKey(KeyType::ECDSA, Der(rsa.p)).Bytes()));
}

// Each encoding must be refused by UnmarshalPublicKey: no bytes, a cut-off message, key material
// of the wrong length, a missing Data field, an unsupported type number and DER that does not
// parse.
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
  // A type number above 3 gives ErrUnsupportedKeyType, not ErrBadKey, which base::Is can tell
  // apart.
  EXPECT_TRUE(base::Is(UnmarshalPrivateKey(Hex("0805120101")).error(), ErrUnsupportedKeyType));
}

// The published private-key vectors of every type: each derives its
// published public key, serialises back to the same bytes, and signs.
TEST(Key, PrivateKeyVectorsOfEveryType) {
  struct Case {
    KeyType type;
    std::string_view priv, pub;
  } cases[] = {
      {KeyType::Ed25519, kEd25519Priv, kEd25519Pub},
      {KeyType::Secp256k1, kSecpPriv, kSecpPub},
      {KeyType::ECDSA, kEcdsaPriv, kEcdsaPub},
      {KeyType::RSA, kRsaPriv, kRsaPub},
  };
  std::vector<uint8_t> msg = {'l', 'i', 'b', 'p', '2', 'p'};
  for (const auto& c : cases) {
    std::string name(KeyTypeName(c.type));
    auto k = UnmarshalPrivateKey(Hex(c.priv));
    ASSERT_TRUE(k) << name << ": " << k.error().Message();
    EXPECT_EQ(k->Type(), c.type) << name;
    EXPECT_EQ(k->GetPublic().Bytes(), Hex(c.pub)) << name;
    // Exact re-encoding shows that FromOpenSsl rebuilds Data in the published form for each type,
    // including the compressed secp256k1 point and the DER of ECDSA and RSA.
    EXPECT_EQ(k->Bytes(), Hex(c.priv)) << name;
    auto sig = k->Sign(msg);
    ASSERT_TRUE(sig) << name;
    auto pub = UnmarshalPublicKey(Hex(c.pub));
    ASSERT_TRUE(pub) << name;
    EXPECT_TRUE(pub->Verify(msg, *sig)) << name;
    auto other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(pub->Verify(other, *sig)) << name;
  }
}

// Uses the default of 2048 bits for RSA. Each generated key must survive encoding and parsing with
// the same public key and bytes, and its signature must verify. A second generation must give
// different bytes. 1024 bits is below the allowed range and must fail.
TEST(Key, GeneratesEveryTypeAndParsesItBack) {
  std::vector<uint8_t> msg = {'k', 'e', 'y'};
  for (KeyType t : {KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA, KeyType::RSA}) {
    std::string name(KeyTypeName(t));
    auto k = GenerateKey(t);
    ASSERT_TRUE(k) << name << ": " << k.error().Message();
    EXPECT_EQ(k->Type(), t);
    auto back = UnmarshalPrivateKey(k->Bytes());
    ASSERT_TRUE(back) << name << ": " << back.error().Message();
    EXPECT_EQ(back->GetPublic(), k->GetPublic()) << name;
    EXPECT_EQ(back->Bytes(), k->Bytes()) << name;
    auto sig = back->Sign(msg);
    ASSERT_TRUE(sig) << name;
    EXPECT_TRUE(UnmarshalPublicKey(k->GetPublic().Bytes())->Verify(msg, *sig)) << name;
    EXPECT_NE(GenerateKey(t)->Bytes(), k->Bytes()) << name;
  }
  EXPECT_FALSE(GenerateKey(KeyType::RSA, 1024));
}

// secp256k1 signatures come with S in the lower half of the group order,
// which Bitcoin-style verifiers insist on.
TEST(Key, Secp256k1SignaturesHaveLowS) {
  auto k = UnmarshalPrivateKey(Hex(kSecpPriv));
  ASSERT_TRUE(k);
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  BIGNUM* half = BN_new();
  BN_rshift1(half, order);
  for (uint8_t i = 0; i < 64; ++i) {  // half of all raw signatures would have a high S
    std::vector<uint8_t> msg = {i};
    auto sig = k->Sign(msg);
    ASSERT_TRUE(sig);
    const uint8_t* p = sig->data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(sig->size()));
    ASSERT_NE(s, nullptr);
    // BN_cmp of at most 0 means S does not exceed half; a high S would give 1.
    EXPECT_LE(BN_cmp(ECDSA_SIG_get0_s(s), half), 0) << int(i);
    EXPECT_TRUE(k->GetPublic().Verify(msg, *sig));
    ECDSA_SIG_free(s);
  }
  BN_free(half);
  BN_free(order);
}

// The older 96-byte form is built from the 64-byte vector: a header with the longer Data length,
// then seed and public key, then the public key again. Parsing it must succeed.
TEST(Key, LegacyEd25519FormAndBadPrivateKeys) {
  auto full = Hex(kEd25519Priv);  // 08 01 12 40 seed pub
  std::vector<uint8_t> legacy = {0x08, 0x01, 0x12, 0x60};
  legacy.insert(legacy.end(), full.begin() + 4, full.end());
  legacy.insert(legacy.end(), full.end() - 32, full.end());
  auto k = UnmarshalPrivateKey(legacy);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->Bytes(), full);  // written back in the 64-byte form

  // A key message of the given type around data.
  auto msgOf = [](int type, std::span<const uint8_t> data) {
    PbWriter w;
    w.Varint(1, uint64_t(type));
    w.Bytes(2, data);
    return w.Take();
  };
  // Flipping the last byte changes only the second public copy, so the two copies no longer agree.
  auto mismatched = legacy;
  mismatched.back() ^= 1;
  // A secp256k1 scalar equal to the group order is outside the valid range and must be refused by
  // the consistency check.
  std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  auto rsa = Hex(kRsaPriv);
  auto ecdsa = Hex(kEcdsaPriv);
  auto ecdsaTrailing = ecdsa;
  ecdsaTrailing[3] += 1;  // Data one byte longer, with a byte after the DER
  ecdsaTrailing.push_back(0);
  auto ecdsaCorrupt = ecdsa;
  ecdsaCorrupt[40] ^= 0xff;  // the scalar no longer matches the public point
  // A 1024-bit RSA key is encoded by hand under type 0, because GenerateKey refuses that size.
  OsslKey small{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024))};
  int n = i2d_PrivateKey(small.p, nullptr);
  std::vector<uint8_t> smallDer(static_cast<size_t>(n));
  uint8_t* q = smallDer.data();
  i2d_PrivateKey(small.p, &q);
  PbWriter w;
  w.Varint(1, 0);
  w.Bytes(2, smallDer);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"ed25519 legacy copies differ", mismatched},
      {"ed25519 of 63 bytes", msgOf(1, std::span(full).subspan(4, 63))},
      {"secp256k1 zero", Hex("08021220" + std::string(64, '0'))},
      {"secp256k1 equal to the order", Hex("08021220" + order)},
      {"secp256k1 of 31 bytes", Hex("0802121f" + std::string(62, '1'))},
      {"ecdsa truncated", msgOf(3, std::span(ecdsa).subspan(4, ecdsa.size() - 14))},
      {"ecdsa with trailing bytes", ecdsaTrailing},
      {"ecdsa scalar and point disagree", ecdsaCorrupt},
      {"rsa truncated", msgOf(0, std::span(rsa).subspan(5, rsa.size() - 105))},
      {"rsa of 1024 bits", w.Take()},
      {"ecdsa data under the rsa type",
       [&] {
         auto b = ecdsa;
         // Byte 1 is the value of the type field, so the ECDSA DER is now declared as RSA and
         // fails to parse as PKCS#1.
         b[1] = 0x00;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalPrivateKey(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Every case must fail with ErrBadKey; none of these types is unsupported, only their material
    // is wrong.
    EXPECT_TRUE(base::Is(r.error(), ErrBadKey)) << c.name << ": " << r.error().Message();
  }
}

// Ed25519 peer IDs embed the encoded public key, so it can be extracted again. ECDSA keys are
// larger and are hashed into a 34-byte ID, from which no key can be extracted but which still
// matches its key. An Ed25519 ID must not match the ECDSA key.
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

  // Both published text forms must decode and print back unchanged.
  for (const char* text : {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                           "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"}) {
    auto id = PeerId::Decode(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Message();
    EXPECT_EQ(id->ToString(), text);
  }
  auto rt = PeerId::Decode(edId.ToString());
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt, edId);

  // Refused texts: empty, each valid ID with its last character dropped, and two short strings
  // that are not valid IDs.
  for (const char* bad : {"", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",
                          "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "2g", "0x12"})
    EXPECT_FALSE(PeerId::Decode(bad)) << bad;
}

}  // namespace
}  // namespace libp2p::core
