// Network, member and status routes: thin layers over the use cases.
#include <string_view>
#include <vector>

#include "internal/controller/http/v1/routes.h"

namespace internal::controller::http::v1 {

namespace {

namespace resp = pkg::response;

// Passes when either field is non-empty; with both empty, each adds a required_without failure.
struct JoinNetworkRequest {
  static constexpr std::string_view kValidationName = "JoinNetworkRequest";
  std::string NetworkID;  // "network_id"
  std::string Token;      // "token"
  std::vector<resp::FieldCheck> ValidationFields() const {
    return {{"NetworkID", !NetworkID.empty(), "required_without=Token"},
            {"Token", !Token.empty(), "required_without=NetworkID"}};
  }
};

struct SetClientNameRequest {
  static constexpr std::string_view kValidationName = "SetClientNameRequest";
  std::string ClientName;  // "clientName"
  std::vector<resp::FieldCheck> ValidationFields() const {
    return {{"ClientName", !ClientName.empty(), "required"}};
  }
};

struct DelNetworkRequest {
  static constexpr std::string_view kValidationName = "DelNetworkRequest";
  std::string NetworkID;  // "networkId"
  std::vector<resp::FieldCheck> ValidationFields() const {
    return {{"NetworkID", !NetworkID.empty(), "required"}};
  }
};

// Each field: its JSON key, the record's field name (XML bodies), where it goes.
struct BodyField {
  const char* key;
  const char* name;
  // Must point at live storage for the call; fields written before a failing one keep their
  // values.
  std::string* out;
};

// Decodes the body's text fields; an error when it does not decode.
base::Error DecodeTextFields(const Ctx& c, std::initializer_list<BodyField> fields) {
  // The body is decoded once and every listed field is read from it.
  auto body = DecodeBody(c);
  if (!body) return body.error();
  for (const auto& f : fields)
    if (!TextField(*body, f.key, f.name, *f.out)) return base::Errorf("{}: not a text", f.key);
  return {};
}

}  // namespace

base::Error zarvexRoutes::JoinNetwork(Ctx& c) {
  JoinNetworkRequest req;
  if (auto err = DecodeTextFields(
          c, {{"network_id", "NetworkID", &req.NetworkID}, {"token", "Token", &req.Token}})) {
    // The cause goes to the log only; the client gets BadBody's generic refusal.
    l.Error("failed to parse request body", "error", err);
    return BadBody(c);
  }
  if (auto err = resp::ValidateStruct(req)) {
    l.Error("validation failed", "error", err);
    return Fail(c, 400, resp::kCodeBadParams, err.Message());
  }
  // A network id wins over an identifier code sent beside it.
  base::Error err =
      !req.NetworkID.empty() ? t.JoinNetwork(req.NetworkID) : t.JoinNetworkByToken(req.Token);
  // The log names req.NetworkID, which is empty when the join went by token.
  if (err) {
    l.Error("failed to join network", "network_id", req.NetworkID, "error", err);
    return Fail(c, 500, resp::kCodeFailed, "加入网络失败");
  }
  return OK(c);
}

base::Error zarvexRoutes::GetClientList(Ctx& c) {
  // The request's context is passed on to the client list query.
  auto rows = t.GetClientList(c.Context());
  if (!rows) {
    l.Error("failed to get client list", "error", rows.error());
    return Fail(c, 500, resp::kCodeFailed, "获取客户端列表失败");
  }
  return OK(c, ToJSON(*rows));
}

base::Error zarvexRoutes::Close(Ctx& c) {
  if (auto err = t.Close()) {
    l.Error("failed to close network", "error", err);
    return Fail(c, 500, resp::kCodeFailed, "关闭网络失败");
  }
  return OK(c);
}

base::Error zarvexRoutes::GetTokens(Ctx& c) {
  auto nets = t.GetNetworks();
  if (!nets) {
    l.Error("failed to get tokens", "error", nets.error());
    return Fail(c, 500, resp::kCodeFailed, "获取令牌失败");
  }
  return OK(c, ToJSON(*nets));
}

base::Error zarvexRoutes::GetClientName(Ctx& c) { return OK(c, {{"name", t.GetClientName()}}); }

base::Error zarvexRoutes::SetClientName(Ctx& c) {
  SetClientNameRequest req;
  // Unlike the other routes, a decode error here is not logged before the refusal.
  if (DecodeTextFields(c, {{"clientName", "ClientName", &req.ClientName}})) return BadBody(c);
  if (auto err = resp::ValidateStruct(req))
    return Fail(c, 400, resp::kCodeBadParams, err.Message());
  if (auto err = t.SetClientName(req.ClientName)) {
    l.Error("failed to set client name", "error", err);
    return Fail(c, 500, resp::kCodeFailed, "设置客户端名称失败");
  }
  return OK(c);
}

base::Error zarvexRoutes::GetConnStatus(Ctx& c) {
  const entity::ConnStatus s = t.GetConnStatus();
  // Both fields come from one snapshot of the connection status.
  return OK(c, {{"status", s.Status}, {"startTime", s.StartTime}});
}

base::Error zarvexRoutes::DelNetwork(Ctx& c) {
  DelNetworkRequest req;
  if (auto err = DecodeTextFields(c, {{"networkId", "NetworkID", &req.NetworkID}})) {
    // Logs under the shared kBadParams message rather than a route-specific one.
    l.Error(kBadParams, "error", err);
    return BadBody(c);
  }
  if (auto err = resp::ValidateStruct(req))
    return Fail(c, 400, resp::kCodeBadParams, err.Message());
  if (auto err = t.DelNetwork(req.NetworkID)) {
    l.Error("删除网络失败", "network_id", req.NetworkID, "error", err);
    return Fail(c, 500, resp::kCodeFailed, "删除网络失败");
  }
  return OK(c);
}

// Frozen peers and the client name are read without any failure branch, so these routes always
// answer 200.
base::Error zarvexRoutes::GetFrozenPeers(Ctx& c) { return OK(c, ToJSON(t.GetFrozenPeers())); }

base::Error zarvexRoutes::GetGrpcStatus(Ctx& c) {
  entity::GrpcStatus s;
  // gRPC and stream status come from two separate use-case calls.
  s.GrpcStatus = t.GetGrpcStatus();
  s.StreamStatus = t.GetStreamStatus();
  return OK(c, entity::ToJSON(s));
}

}  // namespace internal::controller::http::v1
