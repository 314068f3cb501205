/*
 * Registers the node's HTTP handlers on a route group and supplies the helpers they share for
 * answering, decoding bodies and turning records into JSON. NewZarvexRoutes builds one shared
 * handler set, gives it stream slots and a login backoff, and binds each member to a path. Routes
 * added before the token middleware stay open. Handlers turn a body into a JSON object with
 * DecodeBody, read fields with TextField, and answer through OK or Fail, which both end in Reply.
 */
#include "internal/controller/http/v1/routes.h"

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "internal/controller/http/middleware/token.h"
#include "pkg/httpserver/content.h"

namespace internal::controller::http::v1 {

namespace {

using Member = base::Error (zarvexRoutes::*)(Ctx&);

pkg::httpserver::Handler Bind(const std::shared_ptr<zarvexRoutes>& r, Member m) {
  // The lambda holds a copy of the shared pointer, so the handler set lives on after
  // NewZarvexRoutes returns, for as long as any route keeps its handler.
  return [r, m](Ctx& c) { return ((*r).*m)(c); };
}

std::string MediaType(const std::string& contentType) {
  // Keeps the part before any parameters, then trims and lowercases it; for example, "
  // Application/JSON ; charset=utf-8" gives "application/json".
  std::string t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t b = 0;
  while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b]))) ++b;
  t = t.substr(b);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return t;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// XML elements are kept apart from JSON keys: a JSON body's key never
// stands for a record's field name.
std::string XmlKey(std::string_view element) { return "<" + std::string(element) + ">"; }

// Each field is stored under its bracketed element name, so element Name becomes key "<Name>",
// which TextField looks up when the JSON key is absent.
base::Result<nlohmann::json> DecodeXML(const std::string& body) {
  auto fields = pkg::httpserver::ParseXMLFields(body);
  if (!fields.ok()) return base::Wrap(fields.error(), "invalid XML body");
  nlohmann::json j = nlohmann::json::object();
  for (auto& [name, text] : *fields) j[XmlKey(name)] = std::move(text);  // repeated: the last wins
  return j;
}

}  // namespace

void NewZarvexRoutes(pkg::httpserver::RouteGroup& api, usecase::Zarvex& t,
                     pkg::logger::Interface& l, config::Config& cfg, NodeRoutesOptions opts) {
  auto r = std::make_shared<zarvexRoutes>(zarvexRoutes{t, l, cfg, std::move(opts)});
  // Reads r->opts rather than opts, because opts has already been moved into the handler set.
  r->streams = std::make_shared<StreamSlots>(r->opts.streamsPerClient, r->opts.streamsTotal);
  // Without a clock in the options, the backoff runs on the real clock.
  r->logins = std::make_shared<LoginBackoff>(r->opts.clock ? *r->opts.clock : base::RealClock());
  auto g = api.Group("/zarvex");
  g.Get("/Executable", Bind(r, &zarvexRoutes::Executable));
  g.Post("/login", Bind(r, &zarvexRoutes::Login));
  g.Get("/exists_pwd", Bind(r, &zarvexRoutes::ExistsPwd));
  g.Get("/get_aes_key", Bind(r, &zarvexRoutes::GetAesKey));

  // Only routes registered after this call pass through the token check; the four above it are
  // open.
  g.Use(middleware::CheckToken(l, [] { return config::PwdExist(); }));

  g.Post("/join_network", Bind(r, &zarvexRoutes::JoinNetwork));
  g.Get("/client_list", Bind(r, &zarvexRoutes::GetClientList));
  g.Post("/close", Bind(r, &zarvexRoutes::Close));
  g.Get("/get_tokens", Bind(r, &zarvexRoutes::GetTokens));
  g.Post("/set_pwd", Bind(r, &zarvexRoutes::SetPwd));
  g.Get("/get_client_name", Bind(r, &zarvexRoutes::GetClientName));
  g.Post("/set_client_name", Bind(r, &zarvexRoutes::SetClientName));
  g.Get("/get_conn_status", Bind(r, &zarvexRoutes::GetConnStatus));
  g.Get("/get_speed_sse", Bind(r, &zarvexRoutes::GetSpeedSSE));
  g.Get("check_nat", Bind(r, &zarvexRoutes::CheckNat));
  g.Get("/get_version", Bind(r, &zarvexRoutes::GetVersion));
  g.Post("/update", Bind(r, &zarvexRoutes::Update));
  g.Post("/update_speed", Bind(r, &zarvexRoutes::UpdateSpeed));
  g.Get("/get_now_version", Bind(r, &zarvexRoutes::GetNowVersion));
  g.Post("/del_network", Bind(r, &zarvexRoutes::DelNetwork));
  g.Get("/restart", Bind(r, &zarvexRoutes::Restart));
  g.Get("/frozen_nodes", Bind(r, &zarvexRoutes::GetFrozenPeers));
  g.Get("/get_grpc_status", Bind(r, &zarvexRoutes::GetGrpcStatus));
}

base::Error Reply(Ctx& c, int httpStatus, const pkg::response::Response& r) {
  c.Status(httpStatus);
  return c.Send(r.Dump(), "application/json");
}

base::Error OK(Ctx& c, nlohmann::ordered_json data) {
  return Reply(c, 200, pkg::response::Success(std::move(data)));
}

base::Error Fail(Ctx& c, int httpStatus, int code, std::string message) {
  return Reply(c, httpStatus, pkg::response::Error(code, std::move(message)));
}

base::Error BadBody(Ctx& c) { return Fail(c, 400, pkg::response::kCodeBadParams, kBadParams); }

base::Result<nlohmann::json> DecodeBody(const Ctx& c) {
  std::string type = MediaType(c.Get("Content-Type"));
  // Any media type ending in "json" counts, for example "application/problem+json".
  if (EndsWith(type, "json")) {
    auto j = pkg::httpserver::ParseJSON(c.Body());
    if (!j.ok()) return base::Wrap(j.error(), "invalid JSON body");
    // A JSON null decodes into a record as no field at all.
    if (j->is_null()) return nlohmann::json::object();
    // Arrays, strings and numbers at the top level are refused, since fields are read by key.
    if (!j->is_object()) return base::New("invalid JSON body");
    return std::move(*j);
  }
  if (type == "application/xml" || type == "text/xml") return DecodeXML(c.Body());
  if (type == "application/x-www-form-urlencoded") {
    nlohmann::json j = nlohmann::json::object();
    for (auto& [k, v] : pkg::httpserver::ParseQuery(c.Body()))
      if (!j.contains(k)) j[k] = v;
    return j;
  }
  if (type == "multipart/form-data") {
    auto form = c.MultipartForm();
    // A multipart parse failure is returned as it is, without the wrapping that JSON and XML
    // errors get.
    if (!form.ok()) return form.error();
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : (*form)->values)
      if (!j.contains(k)) j[k] = v;
    return j;
  }
  // Any other media type, an empty one included, is refused.
  return base::New("unsupported content type");
}

bool TextField(const nlohmann::json& body, std::string_view key, std::string_view fieldName,
               std::string& out) {
  // The JSON key is tried first, and the XML element key only if it is absent; for example, key
  // "name" with fieldName "Name" tries "name" and then "<Name>".
  auto it = body.find(key);
  if (it == body.end()) it = body.find(XmlKey(fieldName));
  if (it == body.end() || it->is_null()) return true;
  // A number, boolean, array or object fails here and leaves out unchanged.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

nlohmann::ordered_json ToJSON(const config::Network& n) {
  // ordered_json keeps these keys in this order in the answer.
  return {{"network_id", n.NetworkID},
          {"client_name", n.ClientName},
          {"area_name", n.AreaName},
          {"last_time", n.LastTime}};
}

nlohmann::ordered_json ToJSON(const std::vector<config::Network>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& n : list) a.push_back(ToJSON(n));
  return a;
}

nlohmann::ordered_json ToJSON(const std::vector<entity::ClientInfo>& rows) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& r : rows) a.push_back(entity::ToJSON(r));
  return a;
}

}  // namespace internal::controller::http::v1
