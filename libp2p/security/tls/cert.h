// The libp2p TLS certificate: a self-signed X.509 certificate on a fresh
// ECDSA P-256 key that carries, in the extension 1.3.6.1.4.1.53594.1.1, our
// identity key and its signature over the certificate's public key. A peer
// of any identity key type can thus be authenticated by a TLS 1.3 stack that
// only knows common certificate keys.
//
// Verification is the part outside input reaches: it checks the validity
// period against the caller's clock, the self-signature, that no critical
// extension is unknown, and the identity signature, and only then yields
// the identity key.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/core/key.h"

namespace libp2p::security::tls {

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// A certificate larger than this is refused before it is parsed.
inline constexpr size_t kMaxCertificateSize = 16 * 1024;

extern const base::Error ErrBadCertificate;   // "tls: malformed certificate"
extern const base::Error ErrCertificateTime;  // "tls: certificate not valid at this time"
extern const base::Error ErrCertSignature;    // "tls: certificate self-signature invalid"
extern const base::Error ErrNoKeyExtension;   // "tls: certificate lacks the libp2p key extension"
extern const base::Error
    ErrUnknownCritical;  // "tls: certificate has an unknown critical extension"
extern const base::Error ErrIdentitySignature;  // "tls: identity key signature invalid"

struct CertificateOptions {
  // The period is [now - backdate, now + lifetime]: a little back-dating
  // forgives a peer whose clock runs slightly behind ours.
  std::chrono::seconds backdate = std::chrono::hours(1);
  std::chrono::seconds lifetime = std::chrono::hours(24 * 365 * 100);
};

// DER forms, ready for a TLS stack.
struct Certificate {
  std::vector<uint8_t> certDer;
  std::vector<uint8_t> keyDer;  // PKCS#8, unencrypted
};

base::Result<Certificate> GenerateCertificate(const core::PrivateKey& identity,
                                              std::chrono::system_clock::time_point now,
                                              const CertificateOptions& opts = {});

// The identity key the certificate proves, or why it proves none.
base::Result<core::PublicKey> VerifyCertificate(std::span<const uint8_t> certDer,
                                                std::chrono::system_clock::time_point now);

}  // namespace libp2p::security::tls
