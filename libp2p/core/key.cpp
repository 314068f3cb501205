#include "libp2p/core/key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>

#include "libp2p/core/protobuf.h"

namespace libp2p::core {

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

std::vector<uint8_t> Marshal(KeyType t, std::span<const uint8_t> data) {
  PbWriter w;
  w.Varint(1, uint64_t(t));
  w.Bytes(2, data);
  return w.Take();
}

struct KeyMsg {
  KeyType type;
  std::span<const uint8_t> data;
};

base::Result<KeyMsg> ParseKeyMsg(std::span<const uint8_t> in) {
  PbReader r(in);
  bool haveType = false, haveData = false;
  KeyMsg m{};
  for (;;) {
    auto f = r.Next();
    if (!f) return base::Wrap(f.error(), "unmarshal key");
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
      if (d.size() != 33 && d.size() != 65) return nullptr;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp256k1"), 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(d.data()), d.size()),
          OSSL_PARAM_construct_end()};
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
      if (!ctx) return nullptr;
      EVP_PKEY* out = nullptr;
      if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) <= 0) out = nullptr;
      EVP_PKEY_CTX_free(ctx);
      return PkeyPtr(out);
    }
    case KeyType::ECDSA:
    case KeyType::RSA: {
      const uint8_t* p = d.data();
      PkeyPtr key(d2i_PUBKEY(nullptr, &p, long(d.size())));
      if (!key || p != d.data() + d.size()) return nullptr;
      int id = EVP_PKEY_get_base_id(key.get());
      if (k.Type() == KeyType::RSA ? id != EVP_PKEY_RSA : id != EVP_PKEY_EC) return nullptr;
      if (k.Type() == KeyType::RSA && EVP_PKEY_get_bits(key.get()) < 2048) return nullptr;
      return key;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return "unknown";
}

std::vector<uint8_t> PublicKey::Bytes() const { return Marshal(type_, data_); }

bool PublicKey::Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig) const {
  PkeyPtr key = LoadPublic(*this);
  if (!key) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return false;
  // Ed25519 signs the message itself; the others sign its SHA-256.
  const EVP_MD* digest = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

base::Result<PrivateKey> PrivateKey::Ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return base::Wrap(ErrBadKey, "ed25519 seed must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Wrap(ErrBadKey, "ed25519 private key");
  std::vector<uint8_t> pub(32);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != 32)
    return base::Wrap(ErrBadKey, "ed25519 public key");
  return PrivateKey(std::vector<uint8_t>(seed.begin(), seed.end()), PublicKey(KeyType::Ed25519, std::move(pub)));
}

std::vector<uint8_t> PrivateKey::Raw() const {
  std::vector<uint8_t> out(seed_);
  out.insert(out.end(), pub_.Raw().begin(), pub_.Raw().end());
  return out;
}

std::vector<uint8_t> PrivateKey::Bytes() const { return Marshal(KeyType::Ed25519, Raw()); }

base::Result<std::vector<uint8_t>> PrivateKey::Sign(std::span<const uint8_t> msg) const {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtxPtr md(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(64);
  size_t n = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()) != 1)
    return base::New("ed25519 sign failed");
  sig.resize(n);
  return sig;
}

base::Result<PrivateKey> GenerateEd25519Key() {
  uint8_t seed[32];
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return base::New("random source failed");
  auto k = PrivateKey::Ed25519FromSeed(seed);
  OPENSSL_cleanse(seed, sizeof seed);
  return k;
}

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
  if (m->type != KeyType::Ed25519) return base::Wrapf(ErrUnsupportedKeyType, "{} private key", KeyTypeName(m->type));
  if (m->data.size() == 64) {
    auto k = PrivateKey::Ed25519FromSeed(m->data.first(32));
    if (!k) return k;
    if (!std::equal(k->GetPublic().Raw().begin(), k->GetPublic().Raw().end(), m->data.begin() + 32))
      return base::Wrap(ErrBadKey, "ed25519 private key: public half does not match the seed");
    return k;
  }
  if (m->data.size() == 32) return PrivateKey::Ed25519FromSeed(m->data);
  return base::Wrapf(ErrBadKey, "ed25519 private key of {} bytes", m->data.size());
}

}  // namespace libp2p::core
