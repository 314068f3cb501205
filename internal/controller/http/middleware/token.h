// Login tokens of the local API: HMAC-SHA256 JSON Web Tokens whose claims
// carry the token counter at signing, and the group middleware that checks
// them when a password is set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "pkg/httpserver/router.h"
#include "pkg/logger/logger.h"

namespace internal::controller::http::middleware {

struct UserInfo {
  std::string UserName;
};

// The registered claims; a claim that is empty or 0 is left out of the
// payload and not checked.
struct StandardClaims {
  std::string Audience;   // "aud"
  int64_t ExpiresAt = 0;  // "exp"
  std::string Id;         // "jti"
  int64_t IssuedAt = 0;   // "iat"
  std::string Issuer;     // "iss"
  int64_t NotBefore = 0;  // "nbf"
  std::string Subject;    // "sub"

  // Expiry, issued-at and not-before against now (Unix seconds).
  base::Error Valid(int64_t now) const;
  bool VerifyAudience(const std::string& cmp, bool required) const;
  bool VerifyExpiresAt(int64_t cmp, bool required) const;
  bool VerifyIssuedAt(int64_t cmp, bool required) const;
  bool VerifyIssuer(const std::string& cmp, bool required) const;
  bool VerifyNotBefore(int64_t cmp, bool required) const;
};

struct MyClaims : StandardClaims {
  UserInfo User;
  int32_t Version = 0;
};

// The key that signs and verifies tokens. Without the setting
// VZ_TOKEN_SIGNING_KEY: 32 random letters and digits drawn once per process
// (tokens then end with the process). With it: DerivedKey of the setting,
// the stored password digest and its epoch, so a password change revokes
// every earlier token across restarts too, although the token counter starts
// at 0 in every process, and a password set again (A, B, A) does not bring
// the first A's tokens back. Never logged.
std::string SigningKey();

// HMAC-SHA256 under the configured key of the password digest and epoch, as
// 64 lower-case hexadecimal digits. An empty epoch (a configuration written
// before epochs) gives the key of the digest alone, as such files always had.
std::string DerivedKey(const std::string& configured, const std::string& digest,
                       const std::string& epoch);

// True when token verifies under a key this process signed with before the
// current one (a password change since): such a token is revoked, not
// malformed.
bool SignedWithEarlierKey(const std::string& token);

// Signs the claims as an HS256 token with key.
base::Result<std::string> SignToken(const MyClaims& c, const std::string& key);
// The claims of a token signed with key by an HMAC-SHA2 algorithm (any other
// algorithm, "none" included, fails) whose claims are valid now.
base::Result<MyClaims> ParseToken(const std::string& token, const std::string& key);
base::Result<MyClaims> ParseToken(const std::string& token);

// The claims Login signs: user "zx", issuer "zx", the current token
// counter, expiry two hours after now.
MyClaims LoginClaims(int64_t now);

// The token check of the API group. pwdExist says whether a password is set
// (the configuration's, read on every request).
pkg::httpserver::Handler CheckToken(pkg::logger::Interface& log, std::function<bool()> pwdExist);

}  // namespace internal::controller::http::middleware
