/*
 * Checks the certificate code from both sides. Certificates made elsewhere must yield the expected
 * peer ID, and certificates made here must prove each identity key type. Altered certificates must
 * fail with the error for what was altered. Resign builds the altered cases: it parses a generated
 * certificate with OpenSSL, applies one change and signs it again with the certificate's own key,
 * so the self-signature stays valid and only the change can cause a refusal. KeyExtension finds
 * the libp2p extension that several changes edit in place, and SCOPED_TRACE makes each failure
 * name its case.
 */
#include "libp2p/security/tls/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>

#include "base/testing.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::security::tls {
namespace {

using base::testing::ErrorIs;
using Clock = std::chrono::system_clock;

// Turns each pair of hex digits into one byte, e.g. "30ff" gives {0x30, 0xff}; the loop stops
// before a lone final digit, so an odd-length string loses its last character.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Certificates of other implementations: the valid ones name the peer, the
// last one carries a key signature made by another key.
TEST(CertificateTest, ParsesForeignCertificatesOfEveryKeyType) {
  struct Case {
    const char* name;
    const char* hex;
    const char* peer;  // empty: must be refused
  } cases[] = {
      {"ed25519",
       "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6"
       "9627032702e696f31"
       "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3"
       "02031123010060355"
       "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0"
       "30107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14"
       "b66a651691606d817"
       "3e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddae"
       "a5a1c4abd1ac2fbde"
       "7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519"
       "941cac215a8207792"
       "e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f5"
       "0f6b6c52711a88177"
       "8718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb7"
       "64d322ea983ed36a3"
       "1b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"ecdsa",
       "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6"
       "9627032702e696f31"
       "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3"
       "02031123010060355"
       "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0"
       "30107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14"
       "b66a651691606d817"
       "3e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b305930130"
       "6072a8648ce3d0201"
       "06082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6"
       "cb5d52da7563e794b"
       "512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa623"
       "50ce652418c019df5"
       "d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a0"
       "6082a8648ce3d0403"
       "0203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03"
       "fbb0f95205c779be8"
       "6581d3e31c01871ad5d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"secp256k1",
       "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6"
       "9627032702e696f31"
       "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3"
       "02031123010060355"
       "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0"
       "30107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14"
       "b66a651691606d817"
       "3e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc696872676"
       "5b820f050263ececf"
       "7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a38"
       "5eedc34ecf464c7a8"
       "ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d040"
       "30203490030460221"
       "00e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f035478"
       "78338c7b15e750288"
       "8f6d45db387e5ae6b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
      {"mismatched key signature",
       "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6"
       "9627032702e696f31"
       "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3"
       "02031123010060355"
       "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d0"
       "30107034200040c90"
       "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14"
       "b66a651691606d817"
       "3e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b305930130"
       "6072a8648ce3d0201"
       "06082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6"
       "cb5d52da7563e794b"
       "512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b"
       "117dfdcc0399bc250"
       "4ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a0"
       "6082a8648ce3d0403"
       "020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d"
       "04a2d41fd6b57a7e8"
       "b3989e470325de4406e52e084e34a3fd56eef0d0df",
       ""},
  };
  // Each case is verified at the current time, so the foreign certificates pass only while now
  // lies inside the validity period written into them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = VerifyCertificate(FromHex(c.hex), Clock::now());
    // An empty peer expects the identity-signature error specifically, so a certificate refused
    // for a parse or time problem would fail this case too.
    if (std::string_view(c.peer).empty()) {
      EXPECT_THAT(pub, ErrorIs(ErrIdentitySignature));
      continue;
    }
    // ASSERT ends the case on an error so *pub is never read from a failed result, and the message
    // puts the error's text into the test log.
    ASSERT_TRUE(pub) << pub.error().Message();
    // The peer ID is derived from the returned public key, so matching its string checks that the
    // whole key was decoded correctly.
    EXPECT_EQ(core::PeerId::FromPublicKey(*pub).ToString(), c.peer);
  }
}

// Round trip per identity key type: the certificate generated for a key must verify and give back
// exactly that key's public half.
TEST(CertificateTest, OurCertificateProvesEveryIdentityKeyType) {
  std::vector<core::PrivateKey> keys = {core::GenerateEd25519Key().value(),
                                        core::GenerateKey(core::KeyType::Secp256k1).value(),
                                        core::GenerateKey(core::KeyType::ECDSA).value(),
                                        core::GenerateKey(core::KeyType::RSA, 2048).value()};
  // One time point serves both generation and verification, so it lies inside [now - backdate, now
  // + lifetime] by construction.
  auto now = Clock::now();
  for (const auto& key : keys) {
    SCOPED_TRACE(core::KeyTypeName(key.Type()));
    auto cert = GenerateCertificate(key, now);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto pub = VerifyCertificate(cert->certDer, now);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ(*pub, key.GetPublic());
  }
}

// Takes our certificate apart, changes it, and signs it again with its own
// key, so that only the change can be the reason for a refusal.
std::vector<uint8_t> Resign(const Certificate& cert, const std::function<void(X509*)>& change) {
  const uint8_t* p = cert.certDer.data();
  X509* x = d2i_X509(nullptr, &p, long(cert.certDer.size()));
  // d2i_X509 advanced p past the certificate, so p is pointed at the key DER before the second
  // parse.
  p = cert.keyDer.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(cert.keyDer.size()));
  // The signing key is the certificate's own key from keyDer, not the identity key, so the new
  // self-signature verifies against the public key in the certificate.
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  change(x);
  // change runs before X509_sign, so the fresh signature covers the altered contents.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  // i2d_X509 runs twice: with a null output it only returns the encoded length used to size out,
  // then it writes into out through q.
  std::vector<uint8_t> out(size_t(i2d_X509(x, nullptr)));
  uint8_t* q = out.data();
  i2d_X509(x, &q);
  // EVP_PKCS82PKEY made a separate key object, so the key and p8 are both freed along with the
  // certificate.
  EVP_PKEY_free(key);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  return out;
}

// Returns the first extension with the libp2p OID, or null when there is none. The 1 makes
// OBJ_txt2obj accept only the numeric form, and the temporary object is freed right after the
// lookup.
X509_EXTENSION* KeyExtension(X509* x) {
  ASN1_OBJECT* obj = OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1);
  int i = X509_get_ext_by_OBJ(x, obj, -1);
  ASN1_OBJECT_free(obj);
  return i < 0 ? nullptr : X509_get_ext(x, i);
}

TEST(CertificateTest, RefusesCertificatesThatProveNothing) {
  auto now = Clock::now();
  core::PrivateKey key = core::GenerateEd25519Key().value();
  Certificate cert = GenerateCertificate(key, now).value();
  // A certificate on a second identity key supplies a well-formed key extension whose signature
  // covers a different certificate key.
  Certificate otherKeyCert = GenerateCertificate(core::GenerateEd25519Key().value(), now).value();

  struct Case {
    const char* name;
    std::vector<uint8_t> der;
    Clock::time_point at;
    base::Error want;
  };
  std::vector<uint8_t> badSelfSig = cert.certDer;
  // The signature value is the last field of the DER, so flipping a bit three bytes from the end
  // leaves the body parseable and breaks only the self-signature.
  badSelfSig[badSelfSig.size() - 3] ^= 0x40;
  std::vector<uint8_t> trailing = cert.certDer;
  // One zero byte after a complete certificate must make it refused rather than ignored.
  trailing.push_back(0);
  // The time cases use the default options, so the valid period is [now - 1h, now + 100y]: 101
  // years later is past the end, and 2 hours earlier is before the start.
  std::vector<Case> cases = {
      {"expired", cert.certDer, now + std::chrono::hours(24 * 365 * 101), ErrCertificateTime},
      {"not yet valid", cert.certDer, now - std::chrono::hours(2), ErrCertificateTime},
      {"self-signature broken", badSelfSig, now, ErrCertSignature},
      {"no key extension",
       Resign(cert,
              [](X509* x) {
                // X509_delete_ext takes an index, so the extension's own object is looked up again
                // to get it; the removed extension comes back to the caller and is freed here.
                X509_EXTENSION_free(X509_delete_ext(
                    x, X509_get_ext_by_OBJ(x, X509_EXTENSION_get_object(KeyExtension(x)), -1)));
              }),
       now, ErrNoKeyExtension},
      {"identity signature broken",
       Resign(cert,
              [](X509* x) {
                // The last octet of the extension is flipped; the expected identity-signature
                // error shows the structure still decodes and only the signed bytes differ.
                ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(KeyExtension(x));
                // The octets of d are its own to change (get0 only hands them out const).
                const_cast<unsigned char*>(ASN1_STRING_get0_data(d))[ASN1_STRING_length(d) - 1] ^= 0x01;
              }),
       now, ErrIdentitySignature},
      // The extension copied from a certificate on another key: the
      // identity signed that key, not this one.
      {"key extension of another certificate",
       Resign(cert,
              [&](X509* x) {
                const uint8_t* p = otherKeyCert.certDer.data();
                X509* other = d2i_X509(nullptr, &p, long(otherKeyCert.certDer.size()));
                // X509_EXTENSION_set_data copies the octet string into x's extension, which is why
                // other can be freed right after.
                X509_EXTENSION_set_data(KeyExtension(x),
                                        X509_EXTENSION_get_data(KeyExtension(other)));
                X509_free(other);
              }),
       now, ErrIdentitySignature},
      {"unknown critical extension",
       Resign(cert,
              [](X509* x) {
                // A critical extension with an OID the verifier has no rule for must cause a
                // refusal even though the rest of the certificate is intact.
                ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
                ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
                ASN1_OCTET_STRING_set(v, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
                X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 1, v);
                X509_add_ext(x, e, -1);
                // X509_add_ext stored its own copy, so e, v and obj are all released here.
                X509_EXTENSION_free(e);
                ASN1_OCTET_STRING_free(v);
                ASN1_OBJECT_free(obj);
              }),
       now, ErrUnknownCritical},
      {"key extension not a SignedKey",
       Resign(cert,
              [](X509* x) {
                // Contents that fail to decode as a SignedKey must give ErrBadCertificate, unlike
                // the cases above whose contents decode but fail verification with
                // ErrIdentitySignature.
                ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
                ASN1_OCTET_STRING_set(
                    v, reinterpret_cast<const unsigned char*>("\x30\x03\x04\x01\x00"), 5);
                X509_EXTENSION_set_data(KeyExtension(x), v);
                ASN1_OCTET_STRING_free(v);
              }),
       now, ErrBadCertificate},
      {"trailing bytes", trailing, now, ErrBadCertificate},
      {"truncated", std::vector<uint8_t>(cert.certDer.begin(), cert.certDer.end() - 10), now,
       ErrBadCertificate},
      {"empty", {}, now, ErrBadCertificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(VerifyCertificate(c.der, c.at), ErrorIs(c.want));
  }
  // The unchanged certificate, re-signed, still passes: the fixture alone
  // refuses nothing.
  auto same = VerifyCertificate(Resign(cert, [](X509*) {}), now);
  ASSERT_TRUE(same) << same.error().Message();
  // The re-signed certificate still proves the original identity key, so the OpenSSL parse and
  // re-encode left the key extension intact.
  EXPECT_EQ(*same, key.GetPublic());
}

}  // namespace
}  // namespace libp2p::security::tls
