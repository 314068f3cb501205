#include "internal/controller/http/router.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "dist/embedded.h"
#include "internal/controller/http/middleware/logger.h"
#include "internal/controller/http/middleware/token.h"
#include "internal/controller/http/v1/limits.h"
#include "tools/testing/saas_helper_testing.h"
#include "internal/usecase/saas/usecase.h"
#include "pkg/httpserver/client_testing.h"
#include "pkg/httpserver/server.h"
#include "pkg/utils/utils.h"

namespace internal::controller::http {
namespace {

using internal::testing::EncryptPassword;
using json = nlohmann::json;
using pkg::httpserver::httptest::Result;

constexpr const char* kAllowedOrigin = "http://ui.example:8080";

class RouterTest : public repo::saas::testing::HelperFixture {
 protected:
  void SetUp() override {
    HelperFixture::SetUp();
    Start();
  }
  void TearDown() override {
    Stop();
    HelperFixture::TearDown();
  }

  void Start() {
    MakeHelper();
    uc = usecase::saas::New(*helper);
    server = pkg::httpserver::New({pkg::httpserver::Port("0")});
    RouterOptions opts;
    opts.allowedOrigins = {kAllowedOrigin};
    opts.taskStore = (dir / "server_tasks.json").string();
    opts.uploadDir = (dir / "uploads").string();
    opts.clock = &loginClock;
    auto r = NewRouter(*server->App, cfg, log, *uc, opts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    routes = std::move(*r);
    server->Start();
    int port = server->ListeningPort();
    ASSERT_GT(port, 0);
    http = std::make_unique<pkg::httpserver::httptest::Client>("127.0.0.1", port);
  }
  void Stop() {
    http.reset();
    if (server) (void)server->Shutdown();
    server.reset();
    routes.reset();
    uc.reset();
    helper.reset();
  }

  Result Get(const std::string& path, const std::string& token = "") {
    pkg::httpserver::httptest::RequestHeaders h;
    if (!token.empty()) h.emplace_back("Authorization", token);
    auto r = http->Get(path, h);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(Result{});
  }
  Result Post(const std::string& path, const std::string& body,
              const std::string& type = "application/json", const std::string& token = "") {
    pkg::httpserver::httptest::RequestHeaders h;
    if (!token.empty()) h.emplace_back("Authorization", token);
    auto r = http->Post(path, body, type, h);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(Result{});
  }
  std::string AesKey() { return json::parse(Get("/api/zarvex/get_aes_key").body)["data"]["key"]; }
  std::string Enc(const std::string& pwd) { return EncryptPassword(pwd, AesKey()); }
  // As a browser writes a form value: base64's '+' would read as a space.
  static std::string FormEscape(const std::string& v) {
    std::string out;
    for (char ch : v) {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        out += ch;
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
      }
    }
    return out;
  }
  void SetPassword(const std::string& pwd, const std::string& now = "",
                   const std::string& token = "") {
    json body{{"pwd", Enc(pwd)}};
    if (!now.empty()) body["now_pwd"] = Enc(now);
    auto r = Post("/api/zarvex/set_pwd", body.dump(), "application/json", token);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::parse(r.body),
              (json{{"code", 200}, {"message", "success"}, {"data", nullptr}}));
  }
  std::string Login(const std::string& pwd) {
    auto r = Post("/api/zarvex/login", json{{"pwd", Enc(pwd)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"].value("token", "");
  }

  base::VirtualClock loginClock;
  std::unique_ptr<usecase::saas::UseCase> uc;
  std::unique_ptr<pkg::httpserver::Server> server;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<pkg::httpserver::httptest::Client> http;
};

// The envelope of an answer, for comparisons.
json Envelope(int code, const std::string& message) {
  return {{"code", code}, {"message", message}, {"data", nullptr}};
}

TEST_F(RouterTest, MaintenanceRoutesAndFileDropNeedNoToken) {
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "with a password" : "without a password");
    if (password) SetPassword("secret");
    auto h = Get("/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "OK");

    auto gc = Get("/gc");
    ASSERT_EQ(gc.status, 200);
    auto j = json::parse(gc.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_number_unsigned()) << k << " = " << v;
    }
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("heap_alloc_mb", "heap_sys_mb",
                                                      "heap_released_mb", "unreleased_memory_mb",
                                                      "stack_inuse_mb", "total_alloc_mb", "sys_mb",
                                                      "num_goroutine", "num_gc"));
    EXPECT_GT(j["num_goroutine"].get<int>(), 1) << "the server's threads are alive";

    EXPECT_EQ(Get("/api/tasks").status, 200);
  }
}

TEST_F(RouterTest, TheTokenCheckGuardsEveryPathUnderTheGroupOnceAPasswordIsSet) {
  // Without a password, a path no route serves is the file server's 404.
  EXPECT_EQ(Get("/api/zarvex/login").status, 404);
  EXPECT_EQ(Get("/api/zarvex/no_such_route").status, 404);
  auto exists = Get("/api/zarvex/exists_pwd");
  EXPECT_EQ(json::parse(exists.body)["data"], (json{{"exists", false}}));

  SetPassword("secret");
  EXPECT_EQ(json::parse(Get("/api/zarvex/exists_pwd").body)["data"], (json{{"exists", true}}));
  for (const char* path :
       {"/api/zarvex/login", "/api/zarvex/no_such_route", "/api/zarvex/client_list"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(json::parse(r.body), (json{{"error", "token is empty"}})) << path;
  }
  EXPECT_TRUE(log.Has({"token is empty"}));
}

TEST_F(RouterTest, LoginAnswers) {
  auto none = Post("/api/zarvex/login", json{{"pwd", Enc("x")}}.dump());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body), Envelope(1003, "尚未设置密码，不需要登录"));

  std::string key = AesKey();
  EXPECT_EQ(key, AesKey()) << "one key per process";
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(c); }));

  SetPassword("secret");
  struct Case {
    const char* name;
    std::string body, type;
    int status;
    json want;
  } cases[] = {
      {"empty pwd", R"({"pwd":""})", "application/json", 400,
       Envelope(1000,
                "Key: 'LoginRequest.Pwd' Error:Field validation for 'Pwd' failed on the "
                "'required' tag")},
      {"missing pwd", "{}", "application/json", 400,
       Envelope(1000,
                "Key: 'LoginRequest.Pwd' Error:Field validation for 'Pwd' failed on the "
                "'required' tag")},
      {"not JSON", "pwd=", "application/json", 400, Envelope(1000, "参数验证失败")},
      {"wrong JSON type", R"({"pwd":5})", "application/json", 400, Envelope(1000, "参数验证失败")},
      {"no content type", R"({"pwd":"x"})", "", 400, Envelope(1000, "参数验证失败")},
      // 20 decoded bytes: not a whole number of AES blocks.
      {"20-byte ciphertext", json{{"pwd", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="}}.dump(),
       "application/json", 400, Envelope(1003, "密码解密失败")},
      {"not base64", R"({"pwd":"%%%"})", "application/json", 400, Envelope(1003, "密码解密失败")},
      {"wrong password", json{{"pwd", Enc("Secret")}}.dump(), "application/json", 400,
       Envelope(2001, "密码错误")},
      {"form body, wrong password", "pwd=" + FormEscape(Enc("nope")),
       "application/x-www-form-urlencoded", 400, Envelope(2001, "密码错误")},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/zarvex/login", c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(json::parse(r.body), c.want) << c.name;
  }
  EXPECT_TRUE(log.Has({"密码解密失败", "error"}));

  auto token = Login("secret");
  auto claims = middleware::ParseToken(token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->Version, pkg::utils::tokenVersion.load());
  EXPECT_EQ(claims->Issuer, "zx");
}

TEST_F(RouterTest, TokenCases) {
  SetPassword("secret");
  std::string token = Login("secret");
  // set_pwd with a body that does not parse: past the token check it is the
  // route's own 400.
  auto passes = [&](const std::string& auth) {
    return Post("/api/zarvex/set_pwd", "[", "application/json", auth);
  };
  EXPECT_EQ(json::parse(passes(token).body), Envelope(1000, "参数验证失败"));

  auto expiredClaims = middleware::LoginClaims(std::time(nullptr) - 3 * 3600);
  std::string expired = middleware::SignToken(expiredClaims, middleware::SigningKey()).value();
  struct Case {
    const char* name;
    std::string auth;
    std::string error;
  } cases[] = {
      {"scheme word in front", "Bearer " + token, "token parse error"},
      {"expired", expired, "token parse error"},
      {"garbage", "a.b.c", "token parse error"},
      {"signed with another key",
       middleware::SignToken(middleware::LoginClaims(std::time(nullptr)),
                             "another key of thirty-two bytes!")
           .value(),
       "token parse error"},
  };
  for (const auto& c : cases) {
    auto r = passes(c.auth);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(json::parse(r.body), (json{{"error", c.error}})) << c.name;
  }

  // Wrong or undecryptable current password: nothing changes.
  auto wrong =
      Post("/api/zarvex/set_pwd", json{{"pwd", Enc("new")}, {"now_pwd", Enc("bad")}}.dump(),
           "application/json", token);
  EXPECT_EQ(json::parse(wrong.body), Envelope(2001, "密码错误"));
  auto missing =
      Post("/api/zarvex/set_pwd", json{{"pwd", Enc("new")}}.dump(), "application/json", token);
  EXPECT_EQ(json::parse(missing.body), Envelope(2001, "密码错误"));
  auto undecryptable =
      Post("/api/zarvex/set_pwd", json{{"pwd", Enc("new")}, {"now_pwd", "@@"}}.dump(),
           "application/json", token);
  EXPECT_EQ(undecryptable.status, 400);
  EXPECT_EQ(json::parse(undecryptable.body), Envelope(1003, "密码解密失败"));
  EXPECT_EQ(json::parse(passes(token).body), Envelope(1000, "参数验证失败")) << "still valid";

  // A password change revokes every earlier token, the caller's own included.
  SetPassword("new", "secret", token);
  auto revoked = passes(token);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(json::parse(revoked.body), (json{{"error", "token is expired"}}));
  std::string fresh = Login("new");
  EXPECT_EQ(json::parse(passes(fresh).body), Envelope(1000, "参数验证失败"));

  // Clearing the password opens every route again.
  auto clear = Post("/api/zarvex/set_pwd", json{{"pwd", ""}, {"now_pwd", Enc("new")}}.dump(),
                    "application/json", fresh);
  EXPECT_EQ(clear.status, 200) << clear.body;
  EXPECT_EQ(json::parse(passes("").body), Envelope(1000, "参数验证失败"));
}

// Guessing passwords is slowed down per client; the owner who types the
// right one after the wait gets in.
TEST_F(RouterTest, RepeatedWrongLoginsAreSlowedDown) {
  SetPassword("secret");
  auto attempt = [&](const std::string& pwd) {
    return Post("/api/zarvex/login", json{{"pwd", Enc(pwd)}}.dump());
  };
  for (int i = 0; i < v1::LoginBackoff::kFreeFailures; ++i)
    EXPECT_EQ(json::parse(attempt("guess").body), Envelope(2001, "密码错误")) << i;
  // The next failure costs a second; meanwhile every attempt, the right
  // password's included, is answered at once with the time to wait.
  EXPECT_EQ(json::parse(attempt("guess").body), Envelope(2001, "密码错误"));
  auto slowed = attempt("secret");
  EXPECT_EQ(slowed.status, 429);
  EXPECT_EQ(slowed.get_header_value("Retry-After"), "1");
  EXPECT_EQ(json::parse(slowed.body), Envelope(1003, "密码错误次数过多，请 1 秒后再试"));
  loginClock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(json::parse(attempt("guess").body), Envelope(2001, "密码错误"));
  EXPECT_EQ(attempt("secret").get_header_value("Retry-After"), "2") << "the wait doubles";
  // Never more than a minute, however long the guessing went on.
  for (int i = 0; i < 20; ++i) {
    loginClock.Advance(v1::LoginBackoff::kMaxWait);
    EXPECT_EQ(attempt("guess").status, 400);
  }
  EXPECT_EQ(attempt("secret").get_header_value("Retry-After"), "60");
  loginClock.Advance(v1::LoginBackoff::kMaxWait);
  EXPECT_FALSE(Login("secret").empty());
  // A success clears the record.
  EXPECT_EQ(json::parse(attempt("guess").body), Envelope(2001, "密码错误"));
}

// The addresses of one IPv6 /64 are one host to the login backoff, many
// hosts share one bound, and the owner on another host is let in meanwhile.
TEST_F(RouterTest, LoginGuessesCountPerHostAndAreBoundedOverall) {
  SetPassword("secret");
  auto attempt = [&](const std::string& from, const std::string& pwd) {
    pkg::httpserver::Request req;
    req.method = "POST";
    req.target = req.path = "/api/zarvex/login";
    req.remoteAddr = from;
    req.headers.Add("Content-Type", "application/json");
    req.body = json{{"pwd", Enc(pwd)}}.dump();
    pkg::httpserver::Response res;
    server->App->Dispatch(req, res, base::Context::Background());
    return res.status;
  };
  int refused = 0;
  for (int i = 1; i <= 10; ++i)
    refused += attempt(fmt::format("2001:db8:5:6::{}", i), "guess") == 429;
  EXPECT_EQ(refused, 10 - (v1::LoginBackoff::kFreeFailures + 1));
  EXPECT_EQ(attempt("2001:db8:5:7::1", "secret"), 200);

  // Many hosts guessing together share one bound beyond their first guess.
  int checked = 0;
  for (int round = 0; round < 3; ++round)
    for (int i = 1; i <= 40; ++i) checked += attempt(fmt::format("192.0.2.{}", i), "guess") == 400;
  EXPECT_LE(checked, 40 + v1::LoginBackoff::kGlobalBurst);
  EXPECT_EQ(attempt("198.51.100.1", "secret"), 200);
}

TEST_F(RouterTest, APasswordStillLogsInAfterARestart) {
  SetPassword("secret");
  std::string keyBefore = AesKey();
  Stop();
  cfg = internal::testing::LoadConfig(dir);  // the file as the next process reads it
  Start();
  std::string keyAfter = AesKey();
  EXPECT_NE(keyAfter, keyBefore);
  EXPECT_FALSE(Login("secret").empty());
}

// With a configured signing key tokens outlive a restart, and the counter
// starts at 0 again: a token revoked by a password change must stay revoked.
TEST_F(RouterTest, ARevokedTokenStaysRevokedAfterARestartWithAConfiguredKey) {
  ::setenv("VZ_TOKEN_SIGNING_KEY", "0123456789abcdef0123456789abcdef", 1);
  struct Unset {
    ~Unset() { ::unsetenv("VZ_TOKEN_SIGNING_KEY"); }
  } unset;
  pkg::utils::tokenVersion.store(0);
  SetPassword("secret");
  pkg::utils::tokenVersion.store(0);  // as a fresh process holding this password
  std::string old = Login("secret");
  SetPassword("changed", "secret", old);
  auto probe = [&](const std::string& auth) {
    return Post("/api/zarvex/set_pwd", "[", "application/json", auth);
  };
  EXPECT_EQ(json::parse(probe(old).body), (json{{"error", "token is expired"}}));

  Stop();
  pkg::utils::tokenVersion.store(0);  // the next process
  cfg = internal::testing::LoadConfig(dir);
  Start();
  auto r = probe(old);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(json::parse(probe(Login("changed")).body), Envelope(1000, "参数验证失败"));
}

// A password set again (A, B, A, or A twice) gets a new token key: the
// first A's tokens stay revoked after a restart, when the counter is back
// at 0 and the digest is the same.
TEST_F(RouterTest, APasswordSetAgainDoesNotReviveItsOldTokens) {
  ::setenv("VZ_TOKEN_SIGNING_KEY", "0123456789abcdef0123456789abcdef", 1);
  struct Unset {
    ~Unset() { ::unsetenv("VZ_TOKEN_SIGNING_KEY"); }
  } unset;
  auto passes = [&](const std::string& token) {
    return Post("/api/zarvex/set_pwd", "[", "application/json", token).status == 400;
  };
  auto restart = [&] {
    Stop();
    pkg::utils::tokenVersion.store(0);  // as the next process
    cfg = internal::testing::LoadConfig(dir);
    Start();
  };
  pkg::utils::tokenVersion.store(0);
  SetPassword("A");
  pkg::utils::tokenVersion.store(0);
  const std::string first = Login("A");
  SetPassword("B", "A", first);
  SetPassword("A", "B", Login("B"));
  restart();
  EXPECT_FALSE(passes(first)) << "A, B, A";

  const std::string second = Login("A");
  ASSERT_TRUE(passes(second));
  SetPassword("A", "A", second);
  restart();
  EXPECT_FALSE(passes(second)) << "A, A";
  EXPECT_TRUE(passes(Login("A")));
}

// A configuration written before epochs keeps its tokens across restarts
// until the next password change.
TEST_F(RouterTest, TokensOfAFileWithoutAnEpochLiveUntilTheNextChange) {
  ::setenv("VZ_TOKEN_SIGNING_KEY", "0123456789abcdef0123456789abcdef", 1);
  struct Unset {
    ~Unset() { ::unsetenv("VZ_TOKEN_SIGNING_KEY"); }
  } unset;
  auto passes = [&](const std::string& token) {
    return Post("/api/zarvex/set_pwd", "[", "application/json", token).status == 400;
  };
  Stop();
  pkg::utils::tokenVersion.store(0);
  // The web UI's digest covers the password's padding (13 bytes of 13).
  cfg = internal::testing::LoadConfig(
      dir, "password: " + pkg::utils::Md5("old" + std::string(13, '\x0d')) + "\n");
  Start();
  const std::string token = Login("old");
  Stop();
  cfg = internal::testing::LoadConfig(dir);
  Start();
  EXPECT_TRUE(passes(token));
  SetPassword("old", "old", token);
  Stop();
  pkg::utils::tokenVersion.store(0);
  cfg = internal::testing::LoadConfig(dir);
  Start();
  EXPECT_FALSE(passes(token));
}

TEST_F(RouterTest, AccessLogLines) {
  auto r = Get("/api/zarvex/exists_pwd");
  EXPECT_TRUE(log.Has(
      {"127.0.0.1 - GET /api/zarvex/exists_pwd - 200 " + std::to_string(r.body.size()) + "\""}))
      << ::testing::PrintToString(log.Lines());
  Get("/nope?x=1");
  EXPECT_TRUE(log.Has({"\"127.0.0.1 - GET /nope?x=1 - 404 0\""}))
      << ::testing::PrintToString(log.Lines());
}

// An event stream's line leaves out the length (the body never ends) and is
// written when the stream starts.
TEST(AccessLog, EventStreamLineHasNoLength) {
  internal::testing::RecordingLog log;
  pkg::httpserver::Router app;
  app.Use(middleware::Logger(log));
  app.Get("/api/zarvex/get_speed_sse", [](pkg::httpserver::Ctx& c) {
    c.SetBodyStream("text/event-stream", [](const base::Context&) {
      return pkg::httpserver::StreamStep{"data: x\n\n"};
    });
    return base::Error{};
  });
  pkg::httpserver::Request req;
  req.method = "GET";
  req.target = req.path = "/api/zarvex/get_speed_sse";
  req.remoteAddr = "192.0.2.9";
  pkg::httpserver::Response res;
  app.Dispatch(req, res, base::Context::Background());
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Has({"\"192.0.2.9 - GET /api/zarvex/get_speed_sse - 200 \""}))
      << ::testing::PrintToString(log.Lines());
}

// A handler that throws is answered 500 and still has its line.
TEST(AccessLog, AThrowingHandlerIsLogged) {
  internal::testing::RecordingLog log;
  pkg::httpserver::Router app;
  app.Use(middleware::Logger(log));
  app.Get("/boom", [](pkg::httpserver::Ctx&) -> base::Error { throw std::runtime_error("bad"); });
  pkg::httpserver::Request req;
  req.method = "GET";
  req.target = req.path = "/boom";
  req.remoteAddr = "192.0.2.9";
  pkg::httpserver::Response res;
  app.Dispatch(req, res, base::Context::Background());
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(log.Has({"\"192.0.2.9 - GET /boom - 500 "})) << ::testing::PrintToString(log.Lines());
}

TEST_F(RouterTest, CorsOnlyForTheAllowedOrigins) {
  auto dispatch = [&](const std::string& method, const std::string& origin) {
    pkg::httpserver::Request req;
    req.method = method;
    req.target = req.path = "/api/zarvex/exists_pwd";
    req.remoteAddr = "127.0.0.1";
    if (!origin.empty()) req.headers.Add("Origin", origin);
    if (method == "OPTIONS") {
      req.headers.Add("Access-Control-Request-Method", "GET");
      req.headers.Add("Access-Control-Request-Headers", "authorization,content-type");
    }
    pkg::httpserver::Response res;
    server->App->Dispatch(req, res, base::Context::Background());
    return res;
  };
  auto pre = dispatch("OPTIONS", kAllowedOrigin);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), kAllowedOrigin);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(pre.headers.Get("Vary"), "Origin");
  EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Credentials"));

  auto get = dispatch("GET", kAllowedOrigin);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Access-Control-Allow-Origin"), kAllowedOrigin);

  for (const std::string& origin : {std::string("http://evil.example"), std::string()}) {
    for (const char* method : {"OPTIONS", "GET"}) {
      auto r = dispatch(method, origin);
      for (const auto& [k, v] : r.headers)
        EXPECT_NE(k.rfind("Access-Control-", 0), 0u) << method << " from '" << origin << "': " << k;
    }
  }
  // Nothing is allowed by default.
  unsetenv("VZ_CORS_ORIGINS");
  EXPECT_TRUE(middleware::AllowedOrigins().empty());
}

// A foreign page may make the browser send a form; with no password set it
// must not change anything. The UI (same origin) and the command line (no
// Origin) still do.
TEST_F(RouterTest, CrossSiteWritesAreRefused) {
  const std::string self = "127.0.0.1:" + std::to_string(server->ListeningPort());
  const std::string form = "pwd=" + FormEscape(Enc("secret"));
  struct Case {
    const char* name;
    pkg::httpserver::httptest::RequestHeaders headers;
    int status;
  } cases[] = {
      {"foreign Origin", {{"Origin", "http://evil.example"}, {"Host", self}}, 403},
      {"null Origin", {{"Origin", "null"}, {"Host", self}}, 403},
      {"same host, other port", {{"Origin", "http://127.0.0.1:1"}, {"Host", self}}, 403},
      {"cross-site fetch metadata", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site fetch metadata", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"allowed origin", {{"Origin", kAllowedOrigin}, {"Host", self}}, 200},
      {"same origin", {{"Origin", "http://" + self}, {"Host", self}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"command line", {}, 200},
  };
  for (const auto& c : cases) {
    auto r = http->Post("/api/zarvex/set_pwd", form, "application/x-www-form-urlencoded",
                        c.headers);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(config::PwdExist(), c.status == 200) << c.name;
    if (config::PwdExist()) {
      // Clear it again for the next case, from the command line.
      auto clear = Post("/api/zarvex/set_pwd", json{{"pwd", ""}, {"now_pwd", Enc("secret")}}.dump(),
                        "application/json", Login("secret"));
      ASSERT_EQ(clear.status, 200) << clear.body;
    }
  }
  // Even a GET that acts (a restart) is refused when cross-site.
  auto restart = http->Get("/api/zarvex/restart", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->status, 403);
  // Pages outside the API are still reachable by a link from anywhere.
  auto page = http->Get("/", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
}

// DNS rebinding: a page of evil.example whose name now points at this node
// sends Host: evil.example.
TEST_F(RouterTest, AForeignHostIsRefused) {
  const std::string port = std::to_string(server->ListeningPort());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost:" + port, 200},
      {"LOCALHOST.", 200},
      {"127.0.0.1:" + port, 200},
      {"127.1.2.3", 200},
      {"[::1]:" + port, 200},
      {"ui.localhost", 200},
      // The host of an allowed origin names this node too.
      {"ui.example:8080", 200},
      {"UI.example", 200},
      {"ui.example.evil", 403},
  };
  for (const auto& c : cases) {
    auto r = http->Get("/api/zarvex/get_tokens", {{"Host", c.host}});
    ASSERT_TRUE(r.has_value()) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host << ": " << r->body;
  }
  // Health probes may name the node as they like.
  auto health = http->Get("/healthz", {{"Host", "x"}});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

// The check reads the path as the router matches it: however the path is
// spelt, when the route answers it plainly, a cross-site request for it is
// refused.
TEST_F(RouterTest, TheCrossSiteCheckSeesThePathAsTheRouterDoes) {
  for (const char* path : {"/api/zarvex/get_conn_status", "//api/zarvex/get_conn_status",
                           "///api/zarvex/get_conn_status", "/%2Fapi/zarvex/get_conn_status",
                           "/%2fapi%2fzarvex%2fget_conn_status", "/api//zarvex/get_conn_status/"}) {
    auto plain = http->Get(path);
    ASSERT_TRUE(plain.has_value()) << path;
    EXPECT_EQ(plain->status, 200) << path << ": the route serves it";
    auto cross = http->Get(path, {{"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(cross.has_value()) << path;
    EXPECT_EQ(cross->status, 403) << path;
    auto foreign = http->Get(path, {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign.has_value()) << path;
    EXPECT_EQ(foreign->status, 403) << path;
  }
}

// Bodies nested far past any record are answered as bodies that do not
// decode, and the process lives on.
TEST_F(RouterTest, DeeplyNestedBodiesAreRefused) {
  constexpr size_t kLevels = 100000;
  std::string xml, arr;
  for (size_t i = 0; i < kLevels; ++i) xml += "<a>", arr += '[';
  for (size_t i = 0; i < kLevels; ++i) xml += "</a>", arr += ']';
  const std::string obj = "{\"pwd\":" + arr + "}";
  auto refused = [&](const std::string& path) {
    for (const auto& [body, type] :
         {std::pair{xml, "application/xml"}, std::pair{xml, "text/xml"},
          std::pair{arr, "application/json"}, std::pair{obj, "application/json"}}) {
      auto r = Post(path, body, type);
      EXPECT_EQ(r.status, 400) << path << " " << type;
      EXPECT_EQ(json::parse(r.body, nullptr, false), Envelope(1000, "参数验证失败"))
          << path << " " << type;
    }
  };
  refused("/api/zarvex/set_pwd");
  refused("/api/zarvex/join_network");
  SetPassword("secret");
  refused("/api/zarvex/login");
  auto task = Post("/api/tasks", obj);
  EXPECT_EQ(task.status, 400);
  EXPECT_EQ(json::parse(task.body, nullptr, false), (json{{"error", "Invalid request body"}}));
  EXPECT_EQ(Get("/healthz").body, "OK");
}

// The UI's files are answered as views of the executable's own bytes: a
// thousand clients of the bundle cost no copy each (the server test shows
// that such answers hold no buffer while their readers stall).
TEST_F(RouterTest, TheUIIsAnsweredFromTheEmbeddedBytes) {
  for (const auto& f : dist::Files()) {
    pkg::httpserver::Request req;
    req.method = "GET";
    req.target = req.path = std::string(f.path.substr(4));
    req.remoteAddr = "127.0.0.1";
    pkg::httpserver::Response res;
    server->App->Dispatch(req, res, base::Context::Background());
    EXPECT_EQ(res.status, 200) << f.path;
    EXPECT_EQ(res.kind, pkg::httpserver::Response::Kind::kView) << f.path;
    EXPECT_EQ(res.view.data(), f.data.data()) << f.path;
    EXPECT_EQ(res.view.size(), f.data.size()) << f.path;
    EXPECT_TRUE(res.body.empty()) << f.path;
  }
}

TEST_F(RouterTest, TheEmbeddedUIIsServedAtTheRoot) {
  const auto* index = dist::Find("dist/index.html");
  ASSERT_NE(index, nullptr);
  for (const char* path : {"/", "/index.html"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, index->data) << path;
    EXPECT_EQ(r.get_header_value("Content-Type").rfind("text/html", 0), 0u) << path;
  }
  for (const auto& f : dist::Files()) {
    if (f.path.find("/assets/") == std::string_view::npos) continue;
    auto r = Get(std::string(f.path.substr(4)));
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.body.size(), f.data.size()) << f.path;
    break;
  }
  EXPECT_EQ(Get("/assets/").status, 404);
  EXPECT_EQ(Get("/../CMakeLists.txt").status, 404);
  EXPECT_EQ(Post("/", "").status, 404);
}

}  // namespace
}  // namespace internal::controller::http
