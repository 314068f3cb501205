/*
 * Converts libp2p keys between their protobuf form (a type number and a Data byte field) and
 * OpenSSL EVP_PKEY objects, and signs and verifies with them. ParseKeyMsg splits an encoded key
 * into type and Data. A public key is kept as those bytes and checked by building an OpenSSL key
 * with LoadPublic, which Verify repeats on every call. A private key is first turned into an
 * EVP_PKEY in a way that depends on its type, then FromOpenSsl checks its algorithm and curve and
 * derives the public key and the Data bytes that Bytes writes back. Sign uses the stored EVP_PKEY
 * and passes secp256k1 signatures through LowS.
 */
#include "libp2p/core/key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "libp2p/core/protobuf.h"

namespace libp2p::core {

// Every key error returned here wraps one of these two, so callers can tell them apart with
// base::Is.
const base::Error ErrUnsupportedKeyType = base::New("unsupported key type");
const base::Error ErrBadKey = base::New("malformed key");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Shared by PublicKey::Bytes and PrivateKey::Bytes; the KeyType value is written directly as the
// protobuf type number.
std::vector<uint8_t> Marshal(KeyType t, std::span<const uint8_t> data) {
  PbWriter w;
  w.Varint(1, uint64_t(t));
  w.Bytes(2, data);
  return w.Take();
}

// data points into the buffer given to ParseKeyMsg and is valid only while that buffer lives;
// callers copy it out.
struct KeyMsg {
  KeyType type;
  std::span<const uint8_t> data;
};

// Unknown fields and fields with an unexpected wire type are skipped, and a repeated field keeps
// its last value. A type above 3 is ErrUnsupportedKeyType. For example, type 5 is rejected before
// Data is even looked at.
base::Result<KeyMsg> ParseKeyMsg(std::span<const uint8_t> in) {
  PbReader r(in);
  bool haveType = false, haveData = false;
  KeyMsg m{};
  for (;;) {
    auto f = r.Next();
    if (!f) return base::Wrap(f.error(), "unmarshal key");
    // Next gives an empty optional at the end of the input, which ends the loop.
    if (!f->has_value()) break;
    const PbField& fld = **f;
    if (fld.number == 1 && fld.wireType == 0) {
      if (fld.varint > 3) return base::Wrapf(ErrUnsupportedKeyType, "key type {}", fld.varint);
      m.type = KeyType(fld.varint);
      haveType = true;
    } else if (fld.number == 2 && fld.wireType == 2) {
      m.data = fld.bytes;
      haveData = true;
    }
  }
  // Both fields are required: "0801" has a type but no Data, so it is ErrBadKey.
  if (!haveType || !haveData) return base::Wrap(ErrBadKey, "key message lacks type or data");
  return m;
}

// An OpenSSL key for a remote public key, or null when the bytes are bad.
PkeyPtr LoadPublic(const PublicKey& k) {
  const auto& d = k.Raw();
  switch (k.Type()) {
    case KeyType::Ed25519:
      if (d.size() != 32) return nullptr;
      return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, d.data(), d.size()));
    case KeyType::Secp256k1: {
      // Both compressed (33) and uncompressed (65) points are accepted here, although libp2p
      // writes compressed ones.
      if (d.size() != 33 && d.size() != 65) return nullptr;
      // OSSL_PARAM takes non-const pointers, so the const is cast away; these parameters are only
      // read as input to EVP_PKEY_fromdata.
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                              const_cast<char*>("secp256k1"), 0),
                             OSSL_PARAM_construct_octet_string(
                                 OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(d.data()), d.size()),
                             OSSL_PARAM_construct_end()};
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      if (!ctx) return nullptr;
      EVP_PKEY* out = nullptr;
      // On failure, out is reset so the returned pointer is null and the caller sees a bad key.
      if (EVP_PKEY_fromdata_init(ctx) <= 0 ||
          EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        out = nullptr;
      EVP_PKEY_CTX_free(ctx);
      return PkeyPtr(out);
    }
    case KeyType::ECDSA:
    case KeyType::RSA: {
      const uint8_t* p = d.data();
      // d2i_PUBKEY advances p past what it parsed, so comparing p with the end rejects Data that
      // has bytes after the DER.
      PkeyPtr key(d2i_PUBKEY(nullptr, &p, long(d.size())));
      if (!key || p != d.data() + d.size()) return nullptr;
      int id = EVP_PKEY_get_base_id(key.get());
      // Binds the DER to the declared type: an EC key under RSA, or an RSA key under ECDSA, is
      // refused.
      if (k.Type() == KeyType::RSA ? id != EVP_PKEY_RSA : id != EVP_PKEY_EC) return nullptr;
      // Only a lower bound applies to remote RSA keys; the upper bound is checked only for private
      // keys.
      if (k.Type() == KeyType::RSA && EVP_PKEY_get_bits(key.get()) < 2048) return nullptr;
      return key;
    }
  }
  return nullptr;
}

}  // namespace

// Used in error messages; "unknown" covers values outside the enum.
std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::RSA:
      return "RSA";
    case KeyType::Ed25519:
      return "Ed25519";
    case KeyType::Secp256k1:
      return "Secp256k1";
    case KeyType::ECDSA:
      return "ECDSA";
  }
  return "unknown";
}

std::vector<uint8_t> PublicKey::Bytes() const { return Marshal(type_, data_); }

// Every failure, from a bad key to a context that cannot be allocated, gives false rather than an
// error.
bool PublicKey::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  PkeyPtr key = LoadPublic(*this);
  if (!key) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return false;
  // Ed25519 signs the message itself; the others sign its SHA-256.
  const EVP_MD* digest = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
  // A null digest is what selects one-shot Ed25519, which signs the message without hashing it
  // first.
  if (EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

namespace {

// RSA sizes allowed for generated and parsed private keys; a key outside them is refused.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;
// The order of the secp256k1 group, for low-S signatures.
constexpr const char* kSecp256k1Order =
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

// BN_clear_free wipes the number before freeing it, because these hold private scalars.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Gives an empty string when the key has no group (for example, an RSA key), so the curve
// comparisons below fail.
std::string GroupName(EVP_PKEY* k) {
  char name[64] = {0};
  size_t n = 0;
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &n) != 1) return "";
  return std::string(name, n);
}

// Calls an OpenSSL i2d function twice, first for the length and then to write. p is a copy because
// i2d advances it. On any failure the result is empty, and callers test for that.
template <typename F>
std::vector<uint8_t> I2d(EVP_PKEY* k, F i2d) {
  int n = i2d(k, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  if (i2d(k, &p) != n) return {};
  return out;
}

// OpenSSL's own consistency check of a key read from outside.
bool Consistent(EVP_PKEY* k) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  if (!ctx) return false;
  bool ok = EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The SEC1 ECPrivateKey of a bare secp256k1 scalar, without the public
// point, which OpenSSL then derives.
std::vector<uint8_t> Secp256k1Sec1(std::span<const uint8_t> scalar) {
  // The bytes around the scalar are fixed, so the output is only well-formed for the 32-byte
  // scalar that UnmarshalPrivateKey insists on.
  std::vector<uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x01, 0x04, 0x20};
  der.insert(der.end(), scalar.begin(), scalar.end());
  for (uint8_t b : {0xa0, 0x07, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a}) der.push_back(b);
  return der;
}

// ECDSA signatures on secp256k1 are made canonical (S at most half the
// order), as Bitcoin verifiers (and js-libp2p's) require.
base::Result<std::vector<uint8_t>> LowS(std::vector<uint8_t> der) {
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  if (!sig) return base::New("secp256k1 sign failed");
  const BIGNUM *r = nullptr, *sv = nullptr;
  ECDSA_SIG_get0(sig, &r, &sv);
  BIGNUM* order = nullptr;
  BnPtr half(BN_new());
  BN_hex2bn(&order, kSecp256k1Order);
  BnPtr orderPtr(order);
  BN_rshift1(half.get(), order);
  if (BN_cmp(sv, half.get()) > 0) {
    BIGNUM* ns = BN_new();
    BN_sub(ns, order, sv);
    // ECDSA_SIG_set0 takes ownership of both numbers and frees the old ones, and r points into the
    // old pair, so r is duplicated first.
    ECDSA_SIG_set0(sig, BN_dup(r), ns);
  }
  int n = i2d_ECDSA_SIG(sig, nullptr);
  // std::max keeps a failed length query from becoming a huge size_t.
  std::vector<uint8_t> out(size_t(std::max(n, 0)));
  uint8_t* q = out.data();
  bool ok = n > 0 && i2d_ECDSA_SIG(sig, &q) == n;
  ECDSA_SIG_free(sig);
  if (!ok) return base::New("secp256k1 sign failed");
  return out;
}

}  // namespace

// raw is handed to a shared_ptr at once, so every break and early return frees it. Each case
// checks that OpenSSL's algorithm (and curve) matches the requested type. Every break falls
// through to a generic ErrBadKey.
base::Result<PrivateKey> PrivateKey::FromOpenSsl(KeyType type, EVP_PKEY* raw) {
  if (!raw) return base::Wrapf(ErrBadKey, "{} private key", KeyTypeName(type));
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  int id = EVP_PKEY_get_base_id(raw);
  switch (type) {
    case KeyType::Ed25519: {
      if (id != EVP_PKEY_ED25519) break;
      // Data for Ed25519 is the seed followed by the public key, 64 bytes in all, which the
      // 68-byte message carries.
      std::vector<uint8_t> seed(32), pub(32);
      size_t ns = seed.size(), np = pub.size();
      if (EVP_PKEY_get_raw_private_key(raw, seed.data(), &ns) != 1 || ns != 32 ||
          EVP_PKEY_get_raw_public_key(raw, pub.data(), &np) != 1 || np != 32)
        break;
      std::vector<uint8_t> data = seed;
      data.insert(data.end(), pub.begin(), pub.end());
      // Wipes the local seed copy; data still holds the seed as the key's Data.
      OPENSSL_cleanse(seed.data(), seed.size());
      return PrivateKey(type, std::move(key), PublicKey(type, std::move(pub)), std::move(data));
    }
    case KeyType::Secp256k1: {
      if (id != EVP_PKEY_EC || GroupName(raw) != "secp256k1") break;
      BIGNUM* d = nullptr;
      if (EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) break;
      BnPtr dPtr(d);
      std::vector<uint8_t> scalar(32);
      // BN_bn2binpad left-pads with zeros, so a small scalar still fills 32 bytes; it returns -1
      // when the number is too long, which is also refused.
      if (BN_bn2binpad(d, scalar.data(), int(scalar.size())) != 32) break;
      // This changes the format on the EVP_PKEY that the PrivateKey keeps, so the public key read
      // next comes back as a 33-byte compressed point.
      if (EVP_PKEY_set_utf8_string_param(raw, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         "compressed") != 1)
        break;
      // The "pub" parameter follows the conversion format; OpenSSL wants room
      // for an uncompressed point all the same.
      std::vector<uint8_t> pub(65);
      size_t np = 0;
      if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(),
                                          &np) != 1 ||
          np != 33)
        break;
      pub.resize(np);
      return PrivateKey(type, std::move(key), PublicKey(type, std::move(pub)), std::move(scalar));
    }
    // ECDSA keys are limited to these three NIST curves; any other EC group is ErrBadKey.
    case KeyType::ECDSA: {
      std::string group = GroupName(raw);
      if (id != EVP_PKEY_EC ||
          (group != "prime256v1" && group != "secp384r1" && group != "secp521r1"))
        break;
      // Sets the point form that both DER encodings below carry.
      if (EVP_PKEY_set_utf8_string_param(raw, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         "uncompressed") != 1)
        break;
      auto data = I2d(raw, i2d_PrivateKey);
      auto pub = I2d(raw, i2d_PUBKEY);
      if (data.empty() || pub.empty()) break;
      return PrivateKey(type, std::move(key), PublicKey(type, std::move(pub)), std::move(data));
    }
    case KeyType::RSA: {
      if (id != EVP_PKEY_RSA) break;
      int bits = EVP_PKEY_get_bits(raw);
      // Out-of-range RSA keys return at once with their bit count in the message; the shared_ptr
      // still frees the key.
      if (bits < kMinRsaBits || bits > kMaxRsaBits)
        return base::Wrapf(ErrBadKey, "RSA private key of {} bits (allowed: {} to {})", bits,
                           kMinRsaBits, kMaxRsaBits);
      auto data = I2d(raw, i2d_PrivateKey);
      auto pub = I2d(raw, i2d_PUBKEY);
      if (data.empty() || pub.empty()) break;
      return PrivateKey(type, std::move(key), PublicKey(type, std::move(pub)), std::move(data));
    }
  }
  return base::Wrapf(ErrBadKey, "{} private key", KeyTypeName(type));
}

// EVP_PKEY_new_raw_private_key returns null on failure, and FromOpenSsl turns that into ErrBadKey.
base::Result<PrivateKey> PrivateKey::Ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return base::Wrap(ErrBadKey, "ed25519 seed must be 32 bytes");
  return FromOpenSsl(KeyType::Ed25519, EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                                    seed.data(), seed.size()));
}

std::vector<uint8_t> PrivateKey::Bytes() const { return Marshal(type_, raw_); }

// EVP_DigestSign is called twice: once for the largest signature size and once to sign. n can
// shrink on the second call because ECDSA DER varies in length, hence the resize.
base::Result<std::vector<uint8_t>> PrivateKey::Sign(std::span<const uint8_t> msg) const {
  MdCtxPtr md(EVP_MD_CTX_new());
  const EVP_MD* digest = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
  size_t n = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, digest, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, msg.data(), msg.size()) != 1)
    return base::Errorf("{} sign failed", KeyTypeName(type_));
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()) != 1)
    return base::Errorf("{} sign failed", KeyTypeName(type_));
  sig.resize(n);
  // Only secp256k1 signatures are rewritten to low S; ECDSA signatures on the NIST curves are
  // returned as OpenSSL made them.
  if (type_ == KeyType::Secp256k1) return LowS(std::move(sig));
  return sig;
}

base::Result<PrivateKey> GenerateEd25519Key() {
  uint8_t seed[32];
  // RAND_priv_bytes draws from OpenSSL's private random generator.
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return base::New("random source failed");
  auto k = PrivateKey::Ed25519FromSeed(seed);
  // The seed on the stack is wiped whether or not the key was built.
  OPENSSL_cleanse(seed, sizeof seed);
  return k;
}

// rsaBits is used only for RSA; ECDSA keys are always made on P-256, and a value outside the enum
// is ErrUnsupportedKeyType.
base::Result<PrivateKey> GenerateKey(KeyType type, int rsaBits) {
  switch (type) {
    case KeyType::Ed25519:
      return GenerateEd25519Key();
    case KeyType::Secp256k1:
      return PrivateKey::FromOpenSsl(type, EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
    case KeyType::ECDSA:
      return PrivateKey::FromOpenSsl(type, EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyType::RSA:
      if (rsaBits < kMinRsaBits || rsaBits > kMaxRsaBits)
        return base::Wrapf(ErrBadKey, "RSA key of {} bits", rsaBits);
      return PrivateKey::FromOpenSsl(type,
                                     EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(rsaBits)));
  }
  return ErrUnsupportedKeyType;
}

// The Data is copied out of the input. LoadPublic is called only to validate it and its result is
// dropped, so Verify later builds the OpenSSL key again.
base::Result<PublicKey> UnmarshalPublicKey(std::span<const uint8_t> data) {
  auto m = ParseKeyMsg(data);
  if (!m) return m.error();
  PublicKey k(m->type, std::vector<uint8_t>(m->data.begin(), m->data.end()));
  if (!LoadPublic(k)) return base::Wrapf(ErrBadKey, "{} public key", KeyTypeName(m->type));
  return k;
}

base::Result<PrivateKey> UnmarshalPrivateKey(std::span<const uint8_t> data) {
  auto m = ParseKeyMsg(data);
  if (!m) return m.error();
  std::span<const uint8_t> d = m->data;
  switch (m->type) {
    case KeyType::Ed25519: {
      // The three accepted lengths are a bare seed, seed plus public key, and seed plus the public
      // key twice.
      if (d.size() != 32 && d.size() != 64 && d.size() != 96)
        return base::Wrapf(ErrBadKey, "ed25519 private key of {} bytes", d.size());
      // The older form repeats the public key; both copies must agree.
      if (d.size() == 96 && !std::equal(d.begin() + 32, d.begin() + 64, d.begin() + 64))
        return base::Wrap(ErrBadKey, "ed25519 private key: the two public keys differ");
      // The key is always rebuilt from the seed alone, and any public bytes given are only
      // compared with the derived key.
      auto k = PrivateKey::Ed25519FromSeed(d.first(32));
      if (!k) return k;
      // For 64 and 96 bytes, bytes 32 to 64 must equal the derived public key; with 96 the second
      // copy already matched the first.
      if (d.size() > 32 &&
          !std::equal(k->GetPublic().Raw().begin(), k->GetPublic().Raw().end(), d.begin() + 32))
        return base::Wrap(ErrBadKey, "ed25519 private key: public half does not match the seed");
      return k;
    }
    case KeyType::Secp256k1: {
      if (d.size() != 32)
        return base::Wrapf(ErrBadKey, "secp256k1 private key of {} bytes", d.size());
      // Wrapping the bare scalar lets d2i_PrivateKey parse it and derive the public point.
      auto der = Secp256k1Sec1(d);
      const uint8_t* p = der.data();
      EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size()));
      // Wipes the DER copy, which holds the scalar, as soon as it has been parsed.
      OPENSSL_cleanse(der.data(), der.size());
      // A scalar of zero or equal to the order parses but fails the check. A null k instead
      // reaches FromOpenSsl, which reports ErrBadKey.
      if (k && !Consistent(k)) {
        EVP_PKEY_free(k);
        return base::Wrap(ErrBadKey, "secp256k1 private key out of range");
      }
      return PrivateKey::FromOpenSsl(KeyType::Secp256k1, k);
    }
    case KeyType::ECDSA:
    case KeyType::RSA: {
      const uint8_t* p = d.data();
      EVP_PKEY* k = d2i_PrivateKey(m->type == KeyType::RSA ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr,
                                   &p, long(d.size()));
      // Sizes first: checking an oversized RSA key would take long.
      bool sized = k && (m->type != KeyType::RSA || (EVP_PKEY_get_bits(k) >= kMinRsaBits &&
                                                     EVP_PKEY_get_bits(k) <= kMaxRsaBits));
      // Trailing bytes after the DER, or a private part that fails the check, are refused. An RSA
      // key of the wrong size skips both tests and reaches FromOpenSsl, which reports its bit
      // count.
      if (k && sized && (p != d.data() + d.size() || !Consistent(k))) {
        EVP_PKEY_free(k);
        return base::Wrapf(ErrBadKey, "{} private key", KeyTypeName(m->type));
      }
      return PrivateKey::FromOpenSsl(m->type, k);
    }
  }
  return ErrUnsupportedKeyType;
}

}  // namespace libp2p::core
