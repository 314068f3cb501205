// A small ordered router, in the manner of Fiber/Express.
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
// Request and Response are this package's own: the router knows nothing of
// the server that parses and writes them, so tests may Dispatch directly.
//
// Thread safety: register everything before the server starts; requests are
// then dispatched concurrently and the stack is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/httpserver/multipart.h"

namespace pkg::httpserver {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of name by value.
  void Set(const std::string& name, std::string value);
  void Del(std::string_view name);
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A parsed request as the server hands it to the router.
struct Request {
  std::string method;
  std::string target;      // as sent: path and query
  std::string path;        // percent-decoded, without the query
  std::string remoteAddr;  // the peer's IP address
  Headers headers;
  std::string body;
};

// One step of a streamed body (see Ctx::SetBodyStream).
struct StreamStep {
  std::string data;                   // written and flushed first
  std::chrono::milliseconds wait{0};  // then the next step comes this much later
  bool done = false;                  // the body ends after data
};
// Produces the next step. It runs on the server's I/O thread: it must not
// block; pacing is StreamStep::wait. The context ends when the server shuts
// down, which also ends the stream.
using StreamFunc = std::function<StreamStep(const base::Context&)>;
// Called once when a stream ends: with the write error when the client went
// away, nil when the producer or a shutdown ended it.
using StreamEnd = std::function<void(const base::Error&)>;

// An open file to send, shared by the response and the writer.
struct OpenFile {
  explicit OpenFile(int fd) : fd(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// The answer the router builds and the server writes.
struct Response {
  enum class Kind { kBuffer, kFile, kStream, kView };
  int status = 200;
  Headers headers;
  Kind kind = Kind::kBuffer;
  std::string body;  // kBuffer
  // kView: bytes that outlive the server (the executable's own), sent
  // without a copy however many clients read them at once.
  std::string_view view;
  // kFile: the bytes [fileOffset, fileOffset + fileLength) of file.
  std::shared_ptr<OpenFile> file;
  uint64_t fileSize = 0;
  uint64_t fileOffset = 0;
  uint64_t fileLength = 0;
  StreamFunc stream;  // kStream
  StreamEnd streamEnd;
};

// The reason phrase of a status code ("" when unknown).
const char* ReasonPhrase(int code);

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

class Router;

// One request on its way down the stack.
class Ctx {
 public:
  Ctx(Router& router, const httpserver::Request& req, Response& res, base::Context ctx);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- request ----
  const std::string& Method() const { return req_.method; }
  // The decoded path, without the query.
  const std::string& Path() const { return req_.path; }
  // The path's segments as the routes match them: empty segments dropped,
  // so "//api/x", "/api//x/" and "/%2Fapi/x" all read {"api", "x"}. A check
  // that decides by path looks at these, never at Path(), or a path the
  // router treats as another one walks around it.
  const std::vector<std::string_view>& Segments() const { return segs_; }
  // True when the segments begin with those of prefix ("/api" holds
  // "//api/x", not "/apix").
  bool Under(std::string_view prefix) const;
  // The request target as the client sent it (path and query).
  const std::string& OriginalURL() const { return req_.target; }
  // The peer address of the connection.
  const std::string& IP() const { return req_.remoteAddr; }
  std::string Get(std::string_view header) const { return req_.headers.Get(header); }
  std::string Query(const std::string& key) const;
  // A path parameter of the matched route (":name" or "*").
  std::string Params(const std::string& name) const;
  const std::string& Body() const { return req_.body; }
  // A value of a URL-encoded or multipart form, else of the query.
  std::string FormValue(const std::string& key) const;
  // A file part of a multipart form (its content a piece of Body()); null
  // when there is none or the body is no well-formed multipart form.
  const FilePart* FormFile(const std::string& key) const;
  // The multipart form, parsed on first use (so a route decides for itself
  // what a malformed form means and when it looks at one).
  base::Result<const Form*> MultipartForm() const;
  // Ends when the server shuts down.
  const base::Context& Context() const { return ctx_; }
  const httpserver::Request& Request() const { return req_; }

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
  // Sends bytes that live as long as the process (static storage), without
  // copying them into the answer.
  base::Error SendStatic(std::string_view body, const std::string& contentType);
  base::Error SendString(std::string body) {
    return Send(std::move(body), "text/plain; charset=utf-8");
  }
  // Answers status with its reason phrase as the body.
  base::Error SendStatus(int code);
  base::Error JSON(const nlohmann::ordered_json& v);
  base::Error JSON(const nlohmann::json& v);
  // Sends the file at path (content type by extension; a Range request gets
  // 206 with the asked part, or 416 when no byte of it is in the file). A
  // missing file is NewError(404).
  base::Error SendFile(const std::string& path);
  // The body is produced by fn after the handler chain has returned, a step
  // at a time, as chunks of a chunked answer (the server-sent events case).
  // No thread is held between steps.
  void SetBodyStream(const std::string& contentType, StreamFunc fn, StreamEnd onEnd = {});
  // Length of the body set so far (the whole file for SendFile, 0 for a
  // streamed body).
  size_t ResponseBodySize() const;

  // Runs the next matching layer below the current one.
  base::Error Next();

 private:
  friend class Router;
  Router& router_;
  const httpserver::Request& req_;
  Response& res_;
  base::Context ctx_;
  std::vector<std::string_view> segs_;  // into req_.path
  size_t index_ = 0;  // stack position of the running layer, +1
  int status_ = 200;
  std::map<std::string, std::string> params_;
  mutable std::optional<base::Result<Form>> form_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> urlForm_;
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
  // answer; a file answer is then cut to the request's Range. Used by
  // Server; tests may call it with their own request.
  void Dispatch(const Request& req, Response& res, const base::Context& ctx);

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
  bool Match(const Layer& l, const Ctx& c, const std::vector<std::string_view>& segs,
             std::map<std::string, std::string>& params) const;
  std::vector<Layer> stack_;
};

// Percent-decodes s; '+' stays itself unless plusIsSpace. Malformed escapes
// are kept as they are.
std::string PercentDecode(std::string_view s, bool plusIsSpace);
// "a=1&b=2" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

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
