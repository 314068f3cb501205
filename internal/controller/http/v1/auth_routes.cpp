// Password login: the per-process AES key of the password transport, the
// login that issues tokens, and the password change that revokes them.
#include <fmt/format.h>

#include <chrono>

#include "config/config.h"
#include "internal/controller/http/middleware/token.h"
#include "internal/controller/http/v1/routes.h"
#include "pkg/utils/utils.h"

namespace internal::controller::http::v1 {

namespace {

namespace resp = pkg::response;

// Checked by ValidateStruct; an empty Pwd fails "required", and that message returns with
// kCodeBadParams.
struct LoginRequest {
  static constexpr std::string_view kValidationName = "LoginRequest";
  std::string Pwd;  // "pwd"
  std::vector<resp::FieldCheck> ValidationFields() const {
    return {{"Pwd", !Pwd.empty(), "required"}};
  }
};

// Has no validation list, so SetPwd leaves emptiness of either field unchecked.
struct SetPwdRequest {
  std::string Pwd;     // "pwd"
  std::string NowPwd;  // "now_pwd"
};

// Seconds since the Unix epoch on the system clock, passed to LoginClaims as the issue time.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Error zarvexRoutes::GetAesKey(Ctx& c) {
  std::string key = t.GetAesKey();
  if (key.empty()) return Fail(c, 500, resp::kCodeFailed, "获取AES密钥失败");
  return OK(c, {{"key", key}});
}

base::Error zarvexRoutes::ExistsPwd(Ctx& c) { return OK(c, {{"exists", config::PwdExist()}}); }

base::Error zarvexRoutes::Login(Ctx& c) {
  // With no stored password there is nothing to check against, so no token is issued.
  if (!config::PwdExist()) return Fail(c, 400, resp::kCodeFailed, "尚未设置密码，不需要登录");
  auto body = DecodeBody(c);
  LoginRequest req;
  if (!body.ok() || !TextField(*body, "pwd", "Pwd", req.Pwd)) return BadBody(c);
  if (auto err = resp::ValidateStruct(req))
    return Fail(c, 400, resp::kCodeBadParams, err.Message());
  // From here on the attempt is a guess until the password matches.
  if (auto wait = logins->Admit(c.IP()); wait.count() > 0) {
    // Retry-After carries the same whole seconds Admit returned and the message shows.
    c.Set("Retry-After", std::to_string(wait.count()));
    return Fail(c, 429, resp::kCodeFailed,
                fmt::format("密码错误次数过多，请 {} 秒后再试", wait.count()));
  }
  // Decryption comes after Admit, so a password that does not decrypt also stays counted as a
  // failure; only a match reaches Succeeded.
  auto plain = pkg::utils::AesDecryptByKey(req.Pwd, t.GetAesKey());
  if (!plain.ok()) {
    l.Error("密码解密失败", "error", plain.error());
    return Fail(c, 400, resp::kCodeFailed, "密码解密失败");
  }
  // The stored value is compared with the MD5 of the decrypted text; a mismatch returns without
  // Succeeded, leaving the attempt on the host's record.
  if (pkg::utils::Md5(*plain) != config::GetPwd())
    return Fail(c, 400, resp::kCodeWrongPassword, "密码错误");
  // The record is cleared before signing, so a failed signing leaves the host unthrottled.
  logins->Succeeded(c.IP());
  auto token = middleware::SignToken(middleware::LoginClaims(NowUnix()), middleware::SigningKey());
  if (!token.ok()) {
    l.Error("token生成失败", "error", token.error());
    return Fail(c, 500, resp::kCodeFailed, "生成令牌失败");
  }
  return OK(c, {{"token", *token}});
}

base::Error zarvexRoutes::SetPwd(Ctx& c) {
  auto body = DecodeBody(c);
  SetPwdRequest req;
  if (!body.ok() || !TextField(*body, "pwd", "Pwd", req.Pwd) ||
      !TextField(*body, "now_pwd", "NowPwd", req.NowPwd))
    return BadBody(c);
  // With no stored password, now_pwd is neither decrypted nor checked.
  if (config::PwdExist()) {
    auto now = pkg::utils::AesDecryptByKey(req.NowPwd, t.GetAesKey());
    if (!now.ok()) {
      l.Error("密码解密失败", "error", now.error());
      return Fail(c, 400, resp::kCodeFailed, "密码解密失败");
    }
    if (pkg::utils::Md5(*now) != config::GetPwd())
      return Fail(c, 400, resp::kCodeWrongPassword, "密码错误");
  }
  // req.Pwd goes to t.SetPwd as it arrived.
  if (auto err = t.SetPwd(req.Pwd)) {
    l.Error("failed to set pwd", "error", err);
    return Fail(c, 500, resp::kCodeFailed, "设置密码失败");
  }
  return OK(c);
}

}  // namespace internal::controller::http::v1
