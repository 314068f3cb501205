// The handlers of the /api/zarvex group and the conventions they share.
//
// NewZarvexRoutes registers, on the group, the four open routes, then the
// token check, then the protected routes, in a fixed order. Each route is a
// member of zarvexRoutes; the members are defined by resource:
//   auth_routes.cpp     Login, ExistsPwd, GetAesKey, SetPwd
//   network_routes.cpp  JoinNetwork, GetClientList, Close, GetTokens, GetClientName,
//                       SetClientName, GetConnStatus, DelNetwork, GetFrozenPeers,
//                       GetGrpcStatus
//   speed_routes.cpp    GetSpeedSSE, CheckNat
//   update_routes.cpp   Executable, GetVersion, Update, UpdateSpeed, GetNowVersion, Restart
//
// Conventions: a request body is decoded by DecodeBody into a JSON object
// (JSON bodies, URL-encoded and multipart forms); a body that does not decode
// is answered 400, code 1000, "参数验证失败"; a record with field rules is
// then checked with response::ValidateStruct (400, 1000, the validation
// text). Failures of a use case are answered with the route's fixed message
// and logged as a message followed by "error" and the cause. Every answer is
// the envelope, as JSON.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/controller/http/v1/limits.h"
#include "internal/controller/http/v1/node_routes.h"
#include "internal/entity/entity.h"
#include "internal/usecase/usecase.h"
#include "pkg/httpserver/router.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"

namespace internal::controller::http::v1 {

using pkg::httpserver::Ctx;

struct zarvexRoutes {
  usecase::Zarvex& t;
  pkg::logger::Interface& l;
  config::Config& cfg;

  // open
  base::Error Executable(Ctx& c);
  base::Error Login(Ctx& c);
  base::Error ExistsPwd(Ctx& c);
  base::Error GetAesKey(Ctx& c);
  // behind the token check
  base::Error JoinNetwork(Ctx& c);
  base::Error GetClientList(Ctx& c);
  base::Error Close(Ctx& c);
  base::Error GetTokens(Ctx& c);
  base::Error SetPwd(Ctx& c);
  base::Error GetClientName(Ctx& c);
  base::Error SetClientName(Ctx& c);
  base::Error GetConnStatus(Ctx& c);
  base::Error GetSpeedSSE(Ctx& c);
  base::Error CheckNat(Ctx& c);
  base::Error GetVersion(Ctx& c);
  base::Error Update(Ctx& c);
  base::Error UpdateSpeed(Ctx& c);
  base::Error GetNowVersion(Ctx& c);
  base::Error DelNetwork(Ctx& c);
  base::Error Restart(Ctx& c);
  base::Error GetFrozenPeers(Ctx& c);
  base::Error GetGrpcStatus(Ctx& c);

  // For the network, speed, NAT-check and update routes (node_routes.h).
  NodeRoutesOptions opts = {};
  std::shared_ptr<DelayedStarts> starts = std::make_shared<DelayedStarts>();
  std::shared_ptr<StreamSlots> streams = {};
  std::shared_ptr<LoginBackoff> logins = {};
};

// Builds the /api/zarvex group on the /api group. The handler set lives as
// long as the router's routes.
void NewZarvexRoutes(pkg::httpserver::RouteGroup& api, usecase::Zarvex& t,
                     pkg::logger::Interface& l, config::Config& cfg, NodeRoutesOptions opts = {});

// ---- shared by the handlers ------------------------------------------------

// Answers the envelope with an HTTP status, as "application/json".
base::Error Reply(Ctx& c, int httpStatus, const pkg::response::Response& r);
// 200 with Success(data).
base::Error OK(Ctx& c, nlohmann::ordered_json data = nullptr);
// httpStatus with Error(code, message).
base::Error Fail(Ctx& c, int httpStatus, int code, std::string message);
// 400, 1000, "参数验证失败".
base::Error BadBody(Ctx& c);

inline constexpr const char* kBadParams = "参数验证失败";

// The request body as a JSON object, by its content type: a media type
// ending in "json" is parsed as JSON and must be an object or null (null
// sets no field, as an empty object); URL-encoded and multipart forms give
// their values as texts; an XML document ("application/xml", "text/xml")
// gives the texts of its root's child elements, by element name (the
// record's field names, as the framework's XML decoding matches them).
// Anything else fails.
base::Result<nlohmann::json> DecodeBody(const Ctx& c);

// Reads an optional text field of a decoded body into out: absent or null
// leaves out as it is; a value of another JSON type fails (false). key is
// the field's JSON key, fieldName the record's field name, which names it
// in XML bodies.
bool TextField(const nlohmann::json& body, std::string_view key, std::string_view fieldName,
               std::string& out);

nlohmann::ordered_json ToJSON(const config::Network& n);
nlohmann::ordered_json ToJSON(const std::vector<config::Network>& list);
nlohmann::ordered_json ToJSON(const std::vector<entity::ClientInfo>& rows);

}  // namespace internal::controller::http::v1
