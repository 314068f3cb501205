/*
 * Exercises token signing and parsing directly, and CheckToken over a live HTTP server. Helpers
 * build tokens by hand (B64Url, Foreign) and read payloads back (Payload). This lets the tests
 * check the exact claims written and feed ParseToken tokens it did not sign. The tests write the
 * global token counter and set it back to 0 at their end, and the HTTP test also uses the
 * process-wide SigningKey.
 */
#include "internal/controller/http/middleware/token.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <jwt.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pkg/httpserver/server.h"
#include "pkg/utils/utils.h"

namespace internal::controller::http::middleware {
namespace {

const std::string kKey = "0123456789abcdefghijklmnopqrstuv";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Encodes without padding: each byte adds 8 bits and every full 6 bits give one character. Two or
// four leftover bits are shifted up into a final character, so one byte gives two characters.
std::string B64Url(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out.push_back(a[acc >> (bits -= 6) & 63]);
  }
  if (bits) out.push_back(a[acc << (6 - bits) & 63]);
  return out;
}

// Decodes the middle part, between the first and last dot; incomplete trailing bits are dropped.
std::string Payload(const std::string& token) {
  auto a = token.find('.'), b = token.rfind('.');
  std::string part = token.substr(a + 1, b - a - 1);
  // base64url without padding back to bytes
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : part) {
    const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    acc = acc << 6 | uint32_t(alpha.find(c));
    bits += 6;
    if (bits >= 8) out.push_back(char(acc >> (bits -= 8) & 0xFF));
  }
  return out;
}

// A token signed by libjwt itself with any algorithm and payload.
std::string Foreign(jwt_alg_t alg, const std::string& key, const std::string& payload) {
  jwt_t* j = nullptr;
  jwt_new(&j);
  jwt_add_grants_json(j, payload.c_str());
  // The none algorithm takes no key, so a null key of length 0 is passed.
  jwt_set_alg(j, alg,
              alg == JWT_ALG_NONE ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
              alg == JWT_ALG_NONE ? 0 : int(key.size()));
  char* s = jwt_encode_str(j);
  std::string out = s ? s : "";
  std::free(s);
  jwt_free(j);
  return out;
}

TEST(Token, LoginClaimsRoundTripWithExactlyTheirPayload) {
  pkg::utils::tokenVersion.store(7);
  auto t = SignToken(LoginClaims(Now()), kKey);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto payload = nlohmann::json::parse(Payload(*t));
  EXPECT_EQ(payload["User"], (nlohmann::json{{"UserName", "zx"}}));
  EXPECT_EQ(payload["Version"], 7);
  EXPECT_EQ(payload["iss"], "zx");
  // exp is compared as a number within 5 seconds, since Now() is read again after signing.
  EXPECT_NEAR(payload["exp"].get<double>(), double(Now() + 7200), 5);
  // Exactly four claims: nothing unset is written.
  EXPECT_EQ(payload.size(), 4u) << payload.dump();
  // Wrapping the header in dots makes it the middle part, so Payload decodes it.
  auto head = nlohmann::json::parse(Payload("." + t->substr(0, t->find('.')) + "."));
  EXPECT_EQ(head["alg"], "HS256");
  EXPECT_EQ(head["typ"], "JWT");

  auto c = ParseToken(*t, kKey);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->User.UserName, "zx");
  EXPECT_EQ(c->Version, 7);
  EXPECT_EQ(c->Issuer, "zx");
  pkg::utils::tokenVersion.store(0);
}

TEST(Token, RefusedTokens) {
  const std::string claims =
      nlohmann::json{{"User", {{"UserName", "zx"}}}, {"Version", 0}, {"exp", Now() + 60}}.dump();
  auto good = SignToken(LoginClaims(Now()), kKey).value();
  MyClaims old = LoginClaims(Now() - 3 * 3600);  // expired an hour ago
  auto expired = SignToken(old, kKey).value();
  MyClaims early = LoginClaims(Now());
  early.NotBefore = Now() + 3600;
  auto notYet = SignToken(early, kKey).value();
  // A hand-built unsigned token with an empty signature part.
  std::string noneToken = B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(claims) + ".";
  std::string tampered = good;
  // Flipping the low bit of the third payload character changes the signed bytes, so the signature
  // no longer matches.
  tampered[tampered.find('.') + 3] ^= 1;
  struct Case {
    const char* name;
    std::string token;
  };
  // The cases fail at different steps. The Bearer word breaks base64 decoding of the header, "two
  // segments" fails the dot count, and the RS256 header fails the algorithm check before any
  // signature is checked. Expiry and not-before fail Valid after the signature verifies.
  const Case cases[] = {
      {"scheme word in front", "Bearer " + good},
      {"another key", SignToken(LoginClaims(Now()), "another key of thirty-two bytes!").value()},
      {"expired", expired},
      {"not valid yet", notYet},
      {"alg none", noneToken},
      {"alg none made by the library", Foreign(JWT_ALG_NONE, "", claims)},
      {"tampered payload", tampered},
      {"two segments", "abc.def"},
      {"garbage", "%%%.%%%.%%%"},
      {"empty", ""},
      {"RSA header over an HMAC signature",
       B64Url(R"({"alg":"RS256","typ":"JWT"})") + good.substr(good.find('.'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseToken(c.token, kKey).ok()) << c.name;
  EXPECT_TRUE(ParseToken(good, kKey).ok());
  // Any HMAC-SHA2 algorithm under the same key is accepted.
  EXPECT_TRUE(ParseToken(Foreign(JWT_ALG_HS512, kKey, claims), kKey).ok());
  EXPECT_TRUE(ParseToken(Foreign(JWT_ALG_HS384, kKey, claims), kKey).ok());
}

TEST(Token, SigningKeyIsStableWithinTheProcess) {
  // Without VZ_TOKEN_SIGNING_KEY this is the random key drawn once; with it, it is the derived
  // key, which is stable while the password record stays the same.
  EXPECT_EQ(SigningKey(), SigningKey());
  EXPECT_FALSE(SigningKey().empty());
}

class CapturingLog : public pkg::logger::Interface {
 public:
  // Keeps the first argument of each entry, the message, so the cases can compare it with the
  // expected text.
  void Log(pkg::logger::Level, std::vector<pkg::logger::Arg> args) override {
    std::lock_guard l(mu);
    lines.push_back(args.empty() ? "" : args[0].Render());
  }
  void FatalV(std::vector<pkg::logger::Arg>) override {}
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// libcurl write callback: appends the chunk to the string passed as user data and reports all of
// it consumed.
size_t Collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

struct Reply {
  long status = 0;
  std::string body;
};

// GETs the guarded status route on the loopback server, adding an Authorization header only when
// auth is non-empty; the status stays 0 if the request fails.
Reply Get(int port, const std::string& auth) {
  Reply r;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/zarvex/status";
  curl_slist* hs = nullptr;
  if (!auth.empty()) hs = curl_slist_append(hs, ("Authorization: " + auth).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

TEST(CheckToken, OverRealHttp) {
  CapturingLog log;
  std::atomic<bool> pwd{false};
  // Port 0 lets the system pick a free port, read back once the server has started.
  auto srv = pkg::httpserver::New({pkg::httpserver::Port("0")});
  auto g = srv->App->Group("/api/zarvex");
  g.Use(CheckToken(log, [&pwd] { return pwd.load(); }));
  g.Get("/status", [](pkg::httpserver::Ctx& c) { return c.SendString("inside"); });
  srv->Start();
  int port = srv->ListeningPort();
  ASSERT_GT(port, 0);

  pkg::utils::tokenVersion.store(3);
  // Signed with the process key and counter 3, as LoginClaims sets them.
  auto token = SignToken(LoginClaims(Now()), SigningKey()).value();
  MyClaims noExp = LoginClaims(Now());
  noExp.ExpiresAt = 0;
  auto withoutExpiry = SignToken(noExp, SigningKey()).value();

  // CheckToken reads the password flag on every request, so flipping the atomic changes the
  // outcome without rebuilding the route.
  EXPECT_EQ(Get(port, "").body, "inside") << "no password: every route is open";
  pwd = true;
  struct Case {
    const char* name;
    std::string auth;
    long status;
    std::string body, logged;
  };
  const Case cases[] = {
      {"valid token", token, 200, "inside", ""},
      {"no token", "", 401, R"({"error":"token is empty"})", "token is empty"},
      {"Bearer prefix", "Bearer " + token, 401, R"({"error":"token parse error"})",
       "token parse error"},
      {"no expiry", withoutExpiry, 401, R"({"error":"token is expired"})", "token is expired"},
  };
  for (const auto& c : cases) {
    // Each case must add exactly one log line with the expected message, or none when it passes.
    size_t before = log.Lines().size();
    auto r = Get(port, c.auth);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    auto lines = log.Lines();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), before) << c.name;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_EQ(lines.back(), c.logged) << c.name;
    }
  }
  // A password change raises the counter: the earlier token is revoked.
  pkg::utils::tokenVersion.fetch_add(1);
  // The same token now carries counter 3 against 4 and is refused with the expired reply.
  auto revoked = Get(port, token);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, R"({"error":"token is expired"})");
  pkg::utils::tokenVersion.store(0);
  // Shutdown returns an error value; false means it reported no error.
  EXPECT_FALSE(srv->Shutdown());
}

}  // namespace
}  // namespace internal::controller::http::middleware
