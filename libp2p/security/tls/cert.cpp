/*
 * Makes and checks libp2p TLS certificates, which bind a throwaway P-256 certificate key to a
 * libp2p identity key. GenerateCertificate signs kSignaturePrefix followed by the certificate
 * key's SubjectPublicKeyInfo DER with the identity key, packs the identity public key and that
 * signature into a DER SignedKey, and stores it in a non-critical extension of a self-signed X.509
 * certificate. VerifyCertificate parses the DER, checks time, self-signature and extensions, then
 * unpacks the SignedKey and checks the identity signature over the same message, returning the
 * identity public key. Small hand-written DER helpers encode and decode the SignedKey, and Ptr
 * frees OpenSSL objects on every return path.
 */
#include "libp2p/security/tls/cert.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>

namespace libp2p::security::tls {

// Each check in VerifyCertificate returns one of these errors, so a failure shows which step
// refused the certificate.
const base::Error ErrBadCertificate = base::New("tls: malformed certificate");
const base::Error ErrCertificateTime = base::New("tls: certificate not valid at this time");
const base::Error ErrCertSignature = base::New("tls: certificate self-signature invalid");
const base::Error ErrNoKeyExtension = base::New("tls: certificate lacks the libp2p key extension");
const base::Error ErrUnknownCritical =
    base::New("tls: certificate has an unknown critical extension");
const base::Error ErrIdentitySignature = base::New("tls: identity key signature invalid");

namespace {

// One overload per OpenSSL type, so a single deleter serves Ptr<T> for each type listed here.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// The i2d function is called twice: first with a null output to learn the length, then to write
// into a buffer of that size. An empty result means encoding failed, which GenerateCertificate
// checks after both encodings.
template <typename T, typename F>
std::vector<uint8_t> ToDer(T* obj, F i2d) {
  int n = i2d(obj, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d(obj, &p);
  return der;
}

std::vector<uint8_t> SpkiDer(EVP_PKEY* key) {
  return ToDer(key, [](EVP_PKEY* k, uint8_t** p) { return i2d_PUBKEY(k, p); });
}

// Short form below 0x80, else 0x80 | byte count followed by big-endian bytes; for example, 300
// becomes 82 01 2C.
void PutLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(uint8_t(n));
    return;
  }
  uint8_t buf[8];
  int len = 0;
  for (size_t v = n; v; v >>= 8) buf[len++] = uint8_t(v);
  out.push_back(uint8_t(0x80 | len));
  while (len) out.push_back(buf[--len]);
}

void PutTlv(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> body) {
  out.push_back(tag);
  PutLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
std::vector<uint8_t> EncodeSignedKey(std::span<const uint8_t> pub, std::span<const uint8_t> sig) {
  // The two OCTET STRINGs are built first, because the outer SEQUENCE header needs the body's
  // length.
  std::vector<uint8_t> body;
  PutTlv(body, 0x04, pub);
  PutTlv(body, 0x04, sig);
  std::vector<uint8_t> out;
  PutTlv(out, 0x30, body);
  return out;
}

// Reads one DER element of the given tag from in (minimal lengths only),
// advancing in past it.
std::optional<std::span<const uint8_t>> TakeTlv(std::span<const uint8_t>& in, uint8_t tag) {
  // Accepts only minimal long-form lengths of 1 to 4 bytes: no leading zero byte, and no long form
  // for lengths below 0x80 (81 05 is refused). On failure in is left unchanged.
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  size_t len = in[1];
  size_t hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;
    hdr += n;
  }
  // Cannot underflow: the earlier checks keep hdr at most in.size().
  if (in.size() - hdr < len) return std::nullopt;
  auto body = in.subspan(hdr, len);
  in = in.subspan(hdr + len);
  return body;
}

// The same prefix plus SPKI bytes are signed in GenerateCertificate and checked in
// VerifyCertificate.
std::vector<uint8_t> SignedMessage(std::span<const uint8_t> spki) {
  std::vector<uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// The static is set up once, even across threads, and the 1 makes OBJ_txt2obj accept only the
// dotted numeric form of the OID.
ASN1_OBJECT* KeyExtensionObject() {
  // OBJ_txt2obj allocates; one shared, never-freed object is enough.
  static ASN1_OBJECT* obj = OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1);
  return obj;
}

}  // namespace

base::Result<Certificate> GenerateCertificate(const core::PrivateKey& identity,
                                              std::chrono::system_clock::time_point now,
                                              const CertificateOptions& opts) {
  // A fresh certificate key per certificate, separate from the identity key, which only signs it.
  Ptr<EVP_PKEY> certKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!certKey) return base::New("tls: certificate key generation failed");

  std::vector<uint8_t> spki = SpkiDer(certKey.get());
  auto sig = identity.Sign(SignedMessage(spki));
  if (!sig) return base::Wrap(sig.error(), "tls: signing the certificate key");
  std::vector<uint8_t> signedKey = EncodeSignedKey(identity.GetPublic().Bytes(), *sig);

  Ptr<X509> x(X509_new());
  if (!x) return base::New("tls: out of memory");
  X509_set_version(x.get(), X509_VERSION_3);

  uint8_t serialBytes[8];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return base::New("tls: no random bytes");
  // Clearing the top bit keeps the 8-byte serial a positive DER INTEGER.
  serialBytes[0] &= 0x7f;
  Ptr<BIGNUM> serialBn(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(
      BN_to_ASN1_INTEGER(serialBn.get(), nullptr), ASN1_INTEGER_free);
  X509_set_serialNumber(x.get(), serial.get());

  time_t t = std::chrono::system_clock::to_time_t(now);
  // notBefore is now minus backdate and notAfter is now plus lifetime, with each count added
  // straight to time_t.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), t - time_t(opts.backdate.count())) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), t + time_t(opts.lifetime.count()))) {
    return base::New("tls: certificate validity out of range");
  }

  // Subject and issuer carry nothing but the serial, as the certificate
  // names no one: the identity is in the extension.
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string serialText;
  // The 8 serial bytes become 16 lowercase hex characters in the subject's serialNumber.
  for (uint8_t b : serialBytes) serialText += fmt::format("{:02x}", b);
  X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(serialText.c_str()), -1, -1, 0);
  // Issuer equals subject, as the certificate is self-issued.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), certKey.get());

  Ptr<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), signedKey.data(), int(signedKey.size()));
  Ptr<X509_EXTENSION> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, KeyExtensionObject(), 0, value.get()));
  if (!ext || !X509_add_ext(x.get(), ext.get(), -1))
    return base::New("tls: adding the key extension failed");
  // Self-signed with the certificate key itself over SHA-256.
  if (X509_sign(x.get(), certKey.get(), EVP_sha256()) <= 0)
    return base::New("tls: self-signing failed");

  Certificate out;
  out.certDer = ToDer(x.get(), [](X509* c, uint8_t** p) { return i2d_X509(c, p); });
  // The certificate key leaves as PKCS#8 DER, next to the certificate DER.
  Ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(certKey.get()));
  if (!p8) return base::New("tls: exporting the certificate key failed");
  out.keyDer = ToDer(
      p8.get(), [](PKCS8_PRIV_KEY_INFO* k, uint8_t** p) { return i2d_PKCS8_PRIV_KEY_INFO(k, p); });
  if (out.certDer.empty() || out.keyDer.empty())
    return base::New("tls: encoding the certificate failed");
  return out;
}

base::Result<core::PublicKey> VerifyCertificate(std::span<const uint8_t> certDer,
                                                std::chrono::system_clock::time_point now) {
  // The size is bounded before OpenSSL parses anything.
  if (certDer.empty() || certDer.size() > kMaxCertificateSize) return ErrBadCertificate;
  const uint8_t* p = certDer.data();
  Ptr<X509> x(d2i_X509(nullptr, &p, long(certDer.size())));
  // p must stop at the end of the input, so trailing bytes after the certificate are refused.
  if (!x || p != certDer.data() + certDer.size()) return ErrBadCertificate;

  const ASN1_BIT_STRING *issuerUid = nullptr, *subjectUid = nullptr;
  X509_get0_uids(x.get(), &issuerUid, &subjectUid);
  if (issuerUid || subjectUid) return ErrBadCertificate;

  time_t t = std::chrono::system_clock::to_time_t(now);
  // Refused if notBefore is later than now or notAfter is earlier than now.
  if (X509_cmp_time(X509_get0_notBefore(x.get()), &t) > 0 ||
      X509_cmp_time(X509_get0_notAfter(x.get()), &t) < 0) {
    return ErrCertificateTime;
  }

  // get0: x owns this key, so it is not freed here.
  EVP_PKEY* certKey = X509_get0_pubkey(x.get());
  if (!certKey || X509_verify(x.get(), certKey) != 1) return ErrCertSignature;

  X509_EXTENSION* keyExt = nullptr;
  // Every extension is scanned: the libp2p one must occur once, and any other critical one must be
  // known to OpenSSL.
  for (int i = 0, n = X509_get_ext_count(x.get()); i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    bool ours = OBJ_cmp(X509_EXTENSION_get_object(ext), KeyExtensionObject()) == 0;
    if (ours) {
      if (keyExt) return ErrBadCertificate;  // twice: which one would count?
      keyExt = ext;
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return ErrUnknownCritical;
    }
  }
  if (!keyExt) return ErrNoKeyExtension;

  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(keyExt);
  std::span<const uint8_t> in(ASN1_STRING_get0_data(data), size_t(ASN1_STRING_length(data)));
  // The value must be exactly SEQUENCE { OCTET STRING, OCTET STRING }, with nothing after either
  // element.
  auto seq = TakeTlv(in, 0x30);
  if (!seq || !in.empty()) return ErrBadCertificate;
  auto pubBytes = TakeTlv(*seq, 0x04);
  auto sig = pubBytes ? TakeTlv(*seq, 0x04) : std::nullopt;
  if (!sig || !seq->empty()) return ErrBadCertificate;

  auto pub = core::UnmarshalPublicKey(*pubBytes);
  if (!pub) return base::Wrap(pub.error(), ErrBadCertificate.Message());
  // The signature is checked over the SPKI of this certificate's own key, so a SignedKey copied
  // from another certificate fails.
  if (!pub->Verify(SignedMessage(SpkiDer(certKey)), *sig)) return ErrIdentitySignature;
  return std::move(*pub);
}

}  // namespace libp2p::security::tls
