/*
 * Signs and verifies the API's login tokens with libjwt and guards the API group with them.
 * SigningKey picks the key, either random per process or derived from the configured key and the
 * stored password, and every key it returns is remembered in a short list. A token that fails
 * under the current key but verifies under a remembered earlier one is therefore reported as
 * revoked. ParseToken checks the header's algorithm before libjwt decodes anything, then reads the
 * claims by hand with type checks and validates their times. CheckToken combines these with the
 * global token counter on each request.
 */
#include "internal/controller/http/middleware/token.h"

#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config.h"

#include "internal/global/global.h"
#include "pkg/httpserver/content.h"
#include "pkg/utils/utils.h"

namespace internal::controller::http::middleware {

namespace {

struct JwtDeleter {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using Jwt = std::unique_ptr<jwt_t, JwtDeleter>;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unpadded base64url: each character adds 6 bits and every full 8 bits are emitted, so "QQ" gives
// 12 bits, one byte 0x41 and 4 bits left over. '=' and any other character outside the alphabet
// are refused. Six or more leftover bits mean a lone final character, which can carry no byte.
base::Result<std::string> Base64UrlDecode(std::string_view in) {
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) t[uint8_t(a[i])] = int8_t(i);
    return t;
  }();
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[uint8_t(c)];
    if (v < 0) return base::New("illegal base64 data");
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char(acc >> bits & 0xFF));
    }
  }
  if (bits >= 6) return base::New("illegal base64 data");
  return out;
}

// The algorithm a token's header names; read before any verification so
// that a token of another family never reaches a verifier.
base::Result<std::string> HeaderAlg(const std::string& token) {
  auto dot = token.find('.');
  // Exactly three dot-separated parts; the header is the text before the first dot.
  if (dot == std::string::npos || std::count(token.begin(), token.end(), '.') != 2)
    return base::New("token contains an invalid number of segments");
  auto head = Base64UrlDecode(std::string_view(token).substr(0, dot));
  if (!head) return head.error();
  // Read before any signature is checked: bounded like every body.
  auto j = pkg::httpserver::ParseJSON(*head);
  if (!j || !j->is_object()) return base::New("invalid token header");
  auto alg = j->find("alg");
  if (alg == j->end() || !alg->is_string()) return base::New("signing method (alg) is unavailable.");
  return alg->get<std::string>();
}

}  // namespace

// Expiry still passes when now equals exp; with exp 100 and now 130 the error reads "expired by
// 30s". None of the three claims is required here, so a token without exp passes Valid; CheckToken
// requires exp separately.
base::Error StandardClaims::Valid(int64_t now) const {
  if (!VerifyExpiresAt(now, false)) return base::Errorf("token is expired by {}s", now - ExpiresAt);
  if (!VerifyIssuedAt(now, false)) return base::New("Token used before issued");
  if (!VerifyNotBefore(now, false)) return base::New("token is not valid yet");
  return {};
}

bool StandardClaims::VerifyAudience(const std::string& cmp, bool required) const {
  // Each Verify treats an empty or zero claim as absent: it passes unless required is true.
  if (Audience.empty()) return !required;
  return Audience == cmp;
}
bool StandardClaims::VerifyExpiresAt(int64_t cmp, bool required) const {
  if (ExpiresAt == 0) return !required;
  return cmp <= ExpiresAt;
}
bool StandardClaims::VerifyIssuedAt(int64_t cmp, bool required) const {
  if (IssuedAt == 0) return !required;
  return cmp >= IssuedAt;
}
bool StandardClaims::VerifyIssuer(const std::string& cmp, bool required) const {
  if (Issuer.empty()) return !required;
  return Issuer == cmp;
}
bool StandardClaims::VerifyNotBefore(int64_t cmp, bool required) const {
  if (NotBefore == 0) return !required;
  return cmp >= NotBefore;
}

namespace {

// Keys this process has signed or verified with, oldest first, the current
// one last; bounded, so only recent password changes are told apart.
constexpr size_t kKeptKeys = 16;
std::mutex keysMu;
std::vector<std::string> keys;

void Remember(const std::string& key) {
  std::lock_guard lk(keysMu);
  // Repeating the current key is a no-op. A key seen before is moved to the end, so a password set
  // back to an earlier value makes that key current again. Past 16 keys, the oldest is dropped.
  if (!keys.empty() && keys.back() == key) return;
  std::erase(keys, key);
  keys.push_back(key);
  if (keys.size() > kKeptKeys) keys.erase(keys.begin());
}

}  // namespace

namespace {
// With SHA-256 the MAC is 32 bytes, written as 64 lower-case hex digits, two per byte, high nibble
// first.
std::string HexHmac(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}
}  // namespace

std::string DerivedKey(const std::string& configured, const std::string& digest,
                       const std::string& epoch) {
  std::string key = HexHmac(configured, "vadarediz login token key\n" + digest);
  // Keyed by the digest's key, so no digest and epoch give the key of
  // another pair, nor of a digest without an epoch.
  if (!epoch.empty()) key = HexHmac(key, "password epoch\n" + epoch);
  return key;
}

std::string SigningKey() {
  // Drawn on the first call and kept for the process. The configured setting and the password
  // record are read on every call, so a password change takes effect on the next request.
  static const std::string random = pkg::utils::GenerateRandomString(32);
  const std::string configured = global::Setting("VZ_TOKEN_SIGNING_KEY", "");
  std::string key;
  if (configured.empty()) {
    key = random;
  } else {
    const config::PwdRecord pwd = config::GetPwdRecord();
    key = DerivedKey(configured, pwd.hash, pwd.epoch);
  }
  // Every key handed out is recorded, which is what lets SignedWithEarlierKey see the key that was
  // current before a password change.
  Remember(key);
  return key;
}

bool SignedWithEarlierKey(const std::string& token) {
  std::vector<std::string> earlier;
  {
    std::lock_guard lk(keysMu);
    // All but the last, current key are copied under the lock and tried after it is released.
    // ParseToken also checks times, so an expired token signed with an earlier key counts as not
    // verified.
    if (keys.size() > 1) earlier.assign(keys.begin(), keys.end() - 1);
  }
  for (const auto& k : earlier)
    if (ParseToken(token, k).ok()) return true;
  return false;
}

base::Result<MyClaims> ParseToken(const std::string& token) {
  return ParseToken(token, SigningKey());
}

base::Result<std::string> SignToken(const MyClaims& c, const std::string& key) {
  if (key.empty()) return base::New("key is invalid");
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return base::New("token: out of memory");
  Jwt j(raw);
  // User and Version are always written; every other claim only when set, so LoginClaims yields
  // exactly User, Version, exp and iss.
  nlohmann::json payload;
  payload["User"] = {{"UserName", c.User.UserName}};
  payload["Version"] = c.Version;
  if (!c.Audience.empty()) payload["aud"] = c.Audience;
  if (c.ExpiresAt) payload["exp"] = c.ExpiresAt;
  if (!c.Id.empty()) payload["jti"] = c.Id;
  if (c.IssuedAt) payload["iat"] = c.IssuedAt;
  if (!c.Issuer.empty()) payload["iss"] = c.Issuer;
  if (c.NotBefore) payload["nbf"] = c.NotBefore;
  if (!c.Subject.empty()) payload["sub"] = c.Subject;
  if (jwt_add_grants_json(j.get(), payload.dump().c_str()) != 0)
    return base::New("token: cannot add claims");
  if (jwt_set_alg(j.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                  int(key.size())) != 0)
    return base::New("token: cannot set the signing method");
  // libjwt returns a malloc'd string, which is copied and then freed.
  char* out = jwt_encode_str(j.get());
  if (!out) return base::Errorf("token: signing failed: {}", std::strerror(errno));
  std::string s(out);
  std::free(out);
  return s;
}

base::Result<MyClaims> ParseToken(const std::string& token, const std::string& key) {
  auto alg = HeaderAlg(token);
  if (!alg) return alg.error();
  // Only HMAC-SHA2 names reach jwt_decode, so "none", or an RSA name over an HMAC signature, fails
  // before any key is used. The algorithm libjwt decoded is checked again after.
  if (*alg != "HS256" && *alg != "HS384" && *alg != "HS512")
    return base::Errorf("unexpected signing method: {}", *alg);
  jwt_t* raw = nullptr;
  int rc = jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                      int(key.size()));
  if (rc != 0 || !raw) return base::New("signature is invalid");
  Jwt j(raw);
  jwt_alg_t got = jwt_get_alg(j.get());
  if (got != JWT_ALG_HS256 && got != JWT_ALG_HS384 && got != JWT_ALG_HS512)
    return base::New("unexpected signing method");
  char* body = jwt_get_grants_json(j.get(), nullptr);
  if (!body) return base::New("token has no claims");
  auto p = nlohmann::json::parse(body, nullptr, false);
  std::free(body);
  if (p.is_discarded() || !p.is_object()) return base::New("token claims are not an object");
  MyClaims c;
  // str and num accept a missing claim and refuse one of the wrong type. A fractional number is
  // truncated toward zero.
  auto str = [&p](const char* k, std::string& out) -> bool {
    auto it = p.find(k);
    if (it == p.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&p](const char* k, int64_t& out) -> bool {
    auto it = p.find(k);
    if (it == p.end()) return true;
    if (!it->is_number()) return false;
    out = it->is_number_integer() ? it->get<int64_t>() : int64_t(it->get<double>());
    return true;
  };
  int64_t version = 0;
  // Evaluated left to right, stopping at the first mistyped claim. Version is read as 64 bits and
  // then must fit int32.
  bool ok = str("aud", c.Audience) && num("exp", c.ExpiresAt) && str("jti", c.Id) &&
            num("iat", c.IssuedAt) && str("iss", c.Issuer) && num("nbf", c.NotBefore) &&
            str("sub", c.Subject) && num("Version", version);
  // A missing or non-object User leaves the user name empty without failing.
  if (auto u = p.find("User"); ok && u != p.end() && u->is_object()) {
    if (auto n = u->find("UserName"); n != u->end() && n->is_string())
      c.User.UserName = n->get<std::string>();
  }
  if (!ok || version < INT32_MIN || version > INT32_MAX)
    return base::New("token claims have the wrong types");
  c.Version = int32_t(version);
  if (auto err = c.Valid(Now())) return err;
  return c;
}

MyClaims LoginClaims(int64_t now) {
  MyClaims c;
  c.User.UserName = "zx";
  c.Version = pkg::utils::tokenVersion.load();
  c.ExpiresAt = now + 2 * 3600;
  c.Issuer = "zx";
  return c;
}

pkg::httpserver::Handler CheckToken(pkg::logger::Interface& log, std::function<bool()> pwdExist) {
  // log is captured by reference, so the logger must outlive the handler.
  return [&log, pwdExist = std::move(pwdExist)](pkg::httpserver::Ctx& c) -> base::Error {
    // With no password set, every request passes and no token is read.
    if (!pwdExist()) return c.Next();
    std::string token = c.Get("Authorization");
    if (token.empty()) {
      log.Error("token is empty");
      return c.Status(401).JSON(nlohmann::ordered_json{{"error", "token is empty"}});
    }
    auto claims = ParseToken(token);
    // Checked only when the current key fails. A token valid under an earlier key was signed
    // before a password change, so it gets the expired reply instead of a parse error.
    if (!claims && SignedWithEarlierKey(token)) {
      // Signed before a password change: revoked, as an older counter is.
      log.Error("token is expired", "error");
      return c.Status(401).JSON(nlohmann::ordered_json{{"error", "token is expired"}});
    }
    if (!claims) {
      log.Error("token parse error", "error", claims.error());
      return c.Status(401).JSON(nlohmann::ordered_json{{"error", "token parse error"}});
    }
    // The token must carry the current counter and an exp not yet passed. A token without exp, or
    // one signed before a counter change, gets "token is expired".
    if (claims->Version == pkg::utils::tokenVersion.load() && claims->VerifyExpiresAt(Now(), true))
      return c.Next();
    log.Error("token is expired", "error");
    return c.Status(401).JSON(nlohmann::ordered_json{{"error", "token is expired"}});
  };
}

}  // namespace internal::controller::http::middleware
