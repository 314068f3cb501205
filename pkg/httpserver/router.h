// A small ordered router over cpp-httplib, in the manner of Fiber/Express.
//
// Every registration (route or middleware) goes onto one stack, in the order
// it was made. A request walks the stack from the top: the first layer whose
// method and path match runs; a layer hands on with ctx.Next(), which runs the
// next matching layer below it. So
//
//   app.Use(accessLog);                   // every request, first
//   app.Get("/healthz", health);
//   auto api = app.Group("/api");
//   auto z = api.Group("/zarvex");
//   z.Post("/login", login);              // open
//   z.Use(checkToken);                    // every /api/zarvex/... not answered above
//   z.Get("/client_list", clients);       // behind the token check
//   app.Use(staticFiles);                 // everything else
//
// Routes match the method (GET routes also answer HEAD; All matches any) and
// the whole path, ignoring one trailing slash; a segment ":name" captures one
// path segment (ctx.Params("name")), a final "*" captures the rest
// (ctx.Params("*")). Middleware registered with Use matches by prefix on
// segment boundaries ("/api" matches "/api" and "/api/x", not "/apix").
//
// Handlers return base::Error. An error ends the request: its status is the
// HttpError's code (NewError) or 500, its body the error's text. When Next
// finds no further layer it returns NewError(404, "Cannot GET /path").
//
// Thread safety: register everything before the server starts; requests are
// then dispatched concurrently and the stack is only read.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pkg::httpserver {

class Ctx;
using Handler = std::function<base::Error(Ctx&)>;

// An error with an HTTP status, for handlers that want a status other than 500.
class HttpError : public base::ErrorValue {
 public:
  HttpError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string text_;
};
base::Error NewError(int code, std::string text);

// Writes an endless or long response body (server-sent events). Write sends
// one chunk at once; it returns false when the client has gone away, after
// which the writer should return.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view data) = 0;
  // False once the client is gone.
  virtual bool Alive() = 0;
  // Ends when the server shuts down.
  virtual base::Context Context() = 0;
};
using StreamFunc = std::function<void(StreamWriter&)>;

class Router;

// One request on its way down the stack.
class Ctx {
 public:
  Ctx(Router& router, const httplib::Request& req, httplib::Response& res, base::Context ctx);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- request ----
  const std::string& Method() const { return req_.method; }
  // The decoded path, without the query.
  const std::string& Path() const { return req_.path; }
  // The request target as the client sent it (path and query).
  const std::string& OriginalURL() const { return req_.target; }
  // The peer address of the connection.
  const std::string& IP() const { return req_.remote_addr; }
  std::string Get(const std::string& header) const { return req_.get_header_value(header); }
  std::string Query(const std::string& key) const;
  // A path parameter of the matched route (":name" or "*").
  std::string Params(const std::string& name) const;
  const std::string& Body() const { return req_.body; }
  // A value of a URL-encoded or multipart form, else of the query.
  std::string FormValue(const std::string& key) const;
  // A file part of a multipart form.
  std::optional<httplib::MultipartFormData> FormFile(const std::string& key) const;
  // Ends when the server shuts down.
  const base::Context& Context() const { return ctx_; }
  const httplib::Request& Request() const { return req_; }

  // ---- response ----
  Ctx& Status(int code) {
    status_ = code;
    return *this;
  }
  // 200 until a handler sets another.
  int StatusCode() const { return status_; }
  void Set(const std::string& header, const std::string& value);
  // Adds a value to a comma-separated header unless it is already there.
  void Append(const std::string& header, const std::string& value);
  std::string GetResponseHeader(const std::string& header) const;
  base::Error Send(std::string body, const std::string& contentType);
  base::Error SendString(std::string body) {
    return Send(std::move(body), "text/plain; charset=utf-8");
  }
  // Answers status with its reason phrase as the body.
  base::Error SendStatus(int code);
  base::Error JSON(const nlohmann::ordered_json& v);
  base::Error JSON(const nlohmann::json& v);
  // Streams the file at path (content type by extension; Range requests get
  // 206 with the asked part). A missing file is NewError(404).
  base::Error SendFile(const std::string& path);
  // The body is produced by fn after the handler chain has returned, on the
  // connection's own thread (the server-sent events case).
  void SetBodyStreamWriter(const std::string& contentType, StreamFunc fn);
  // Length of the body set so far (0 for a streamed body).
  size_t ResponseBodySize() const;

  // Runs the next matching layer below the current one.
  base::Error Next();

 private:
  friend class Router;
  Router& router_;
  const httplib::Request& req_;
  httplib::Response& res_;
  base::Context ctx_;
  size_t index_ = 0;  // stack position of the running layer, +1
  int status_ = 200;
  bool rangesAllowed_ = false;
  std::map<std::string, std::string> params_;
};

class RouteGroup;

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware for every request reaching this point of the stack.
  void Use(Handler h) { Use("/", std::move(h)); }
  // Middleware for every request whose path lies under prefix.
  void Use(const std::string& prefix, Handler h);

  void Get(const std::string& path, Handler h) { Add("GET", path, std::move(h)); }
  void Head(const std::string& path, Handler h) { Add("HEAD", path, std::move(h)); }
  void Post(const std::string& path, Handler h) { Add("POST", path, std::move(h)); }
  void Put(const std::string& path, Handler h) { Add("PUT", path, std::move(h)); }
  void Delete(const std::string& path, Handler h) { Add("DELETE", path, std::move(h)); }
  void Patch(const std::string& path, Handler h) { Add("PATCH", path, std::move(h)); }
  void Options(const std::string& path, Handler h) { Add("OPTIONS", path, std::move(h)); }
  // Any method.
  void All(const std::string& path, Handler h) { Add("", path, std::move(h)); }
  void Add(const std::string& method, const std::string& path, Handler h);

  // Routes and middleware under prefix (see RouteGroup).
  RouteGroup Group(const std::string& prefix);

  // Runs the stack for one request and turns a returned error into the
  // answer. Used by Server; tests may call it with their own request.
  void Dispatch(const httplib::Request& req, httplib::Response& res, const base::Context& ctx);

  // Joins a prefix and a path with exactly one slash between them.
  static std::string JoinPath(std::string_view prefix, std::string_view path);

 private:
  friend class Ctx;
  struct Layer {
    bool middleware;
    std::string method;                 // empty: any
    std::vector<std::string> segments;  // pattern split at '/'
    Handler handler;
  };
  bool Match(const Layer& l, const Ctx& c, std::map<std::string, std::string>& params) const;
  std::vector<Layer> stack_;
};

// A path prefix on a Router; registrations go onto the router's one stack.
class RouteGroup {
 public:
  RouteGroup(Router& r, std::string prefix) : r_(r), prefix_(std::move(prefix)) {}
  // Middleware for every request under the group's prefix that no earlier
  // layer answered.
  void Use(Handler h) { r_.Use(prefix_, std::move(h)); }
  void Get(const std::string& path, Handler h) {
    r_.Get(Router::JoinPath(prefix_, path), std::move(h));
  }
  void Head(const std::string& path, Handler h) {
    r_.Head(Router::JoinPath(prefix_, path), std::move(h));
  }
  void Post(const std::string& path, Handler h) {
    r_.Post(Router::JoinPath(prefix_, path), std::move(h));
  }
  void Put(const std::string& path, Handler h) {
    r_.Put(Router::JoinPath(prefix_, path), std::move(h));
  }
  void Delete(const std::string& path, Handler h) {
    r_.Delete(Router::JoinPath(prefix_, path), std::move(h));
  }
  void Patch(const std::string& path, Handler h) {
    r_.Patch(Router::JoinPath(prefix_, path), std::move(h));
  }
  void Options(const std::string& path, Handler h) {
    r_.Options(Router::JoinPath(prefix_, path), std::move(h));
  }
  void All(const std::string& path, Handler h) {
    r_.All(Router::JoinPath(prefix_, path), std::move(h));
  }
  RouteGroup Group(const std::string& prefix) { return {r_, Router::JoinPath(prefix_, prefix)}; }
  const std::string& Prefix() const { return prefix_; }

 private:
  Router& r_;
  std::string prefix_;
};

}  // namespace pkg::httpserver
