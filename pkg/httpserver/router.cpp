/*
 * Builds the router declared alongside: path splitting and percent-decoding helpers, the header
 * list, a per-request Ctx that reads the Request and fills the Response, and the Router's layer
 * stack. Dispatch makes a Ctx whose Next walks stack_ from index_, trying each layer's method and
 * segments against the request's segments. An error from the chain becomes a text answer with its
 * status. A file answer is then cut to the Range header. Each Send-style method clears the fields
 * of the other body kinds, so one body form is left for the writer.
 */
#include "pkg/httpserver/router.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.h"
#include "pkg/httpserver/content.h"

namespace pkg::httpserver {

namespace {

// Empty segments are dropped: "//api/x/" gives {"api", "x"}, and "" or "/" gives none. The views
// point into path, so path must outlive them; Ctx keeps them into req_.path.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Patterns are copied into owned strings because a Layer outlives the registration argument.
std::vector<std::string> SplitPattern(std::string_view path) {
  std::vector<std::string> out;
  for (auto s : SplitPath(path)) out.emplace_back(s);
  return out;
}

// "" when the header does not parse, which matches neither form type in FormValue.
std::string MediaTypeOf(const std::string& contentType) {
  auto mt = ParseMediaType(contentType);
  return mt ? mt->type : "";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- small types ------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  // Linear scan in arrival order, so the first of repeated fields wins.
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::AsciiEqualFold(f.first, name)) return true;
  }
  return false;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Removing all values first and then appending moves the field to the end of the order.
void Headers::Set(const std::string& name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::AsciiEqualFold(f.first, name); });
}

// A negative fd means nothing to close; copying is deleted, so the descriptor is closed once.
OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

const char* ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// An escape needs two hex digits after '%': "a%2Fb" gives "a/b", while "%zz" and a trailing "%4"
// are copied as they stand. Decoded bytes may be anything, NUL included.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Empty pairs are skipped ("a=1&&b" gives two pairs), a key without '=' gets "", and '+' decodes
// to a space in keys and values. Repeated keys are kept in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string_view k = kv.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  }
  return out;
}

base::Error NewError(int code, std::string text) {
  return base::Make<HttpError>(code, std::move(text));
}

// ---- Ctx --------------------------------------------------------------------

Ctx::Ctx(Router& router, const httpserver::Request& req, Response& res, base::Context ctx)
    : router_(router), req_(req), res_(res), ctx_(std::move(ctx)), segs_(SplitPath(req_.path)) {}

// Compares segments, not text, so a prefix of "/" (no segments) holds every path.
bool Ctx::Under(std::string_view prefix) const {
  const auto want = SplitPath(prefix);
  if (want.size() > segs_.size()) return false;
  return std::equal(want.begin(), want.end(), segs_.begin());
}

// The query is parsed again from the raw target on each call; the first matching key wins, and ""
// is returned when there is no '?' or no such key.
std::string Ctx::Query(const std::string& key) const {
  const auto q = req_.target.find('?');
  if (q == std::string::npos) return "";
  for (auto& [k, v] : ParseQuery(std::string_view(req_.target).substr(q + 1))) {
    if (k == key) return v;
  }
  return "";
}

std::string Ctx::Params(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second;
}

// form_ caches the Result, failure included, so the body is parsed at most once per request. The
// returned pointer points into form_ and lives as long as this Ctx.
base::Result<const Form*> Ctx::MultipartForm() const {
  if (!form_) form_.emplace(ParseForm(req_.body, req_.headers.Get("Content-Type")));
  if (!form_->ok()) return form_->error();
  return &**form_;
}

// The source is picked by the request's media type. A missing key, or a multipart body that fails
// to parse, falls back to the query string. The URL-encoded body is parsed once into urlForm_.
std::string Ctx::FormValue(const std::string& key) const {
  const std::string mt = MediaTypeOf(req_.headers.Get("Content-Type"));
  if (mt == "multipart/form-data") {
    auto f = MultipartForm();
    if (f.ok()) {
      if (const std::string* v = (*f)->Value(key)) return *v;
    }
  } else if (mt == "application/x-www-form-urlencoded") {
    if (!urlForm_) urlForm_ = ParseQuery(req_.body);
    for (const auto& [k, v] : *urlForm_) {
      if (k == key) return v;
    }
  }
  return Query(key);
}

// The Content-Type is not checked here; a non-multipart body makes MultipartForm fail, which
// yields null.
const FilePart* Ctx::FormFile(const std::string& key) const {
  auto f = MultipartForm();
  if (!f.ok()) return nullptr;
  return (*f)->File(key);
}

void Ctx::Set(const std::string& header, const std::string& value) {
  res_.headers.Set(header, value);
}

// Splits the current value at commas, trims spaces, and compares each item exactly and with case.
// With "gzip, br", adding "br" changes nothing, while "zstd" gives "gzip, br, zstd".
void Ctx::Append(const std::string& header, const std::string& value) {
  std::string cur = res_.headers.Get(header);
  if (cur.empty()) {
    Set(header, value);
    return;
  }
  size_t i = 0;
  while (i <= cur.size()) {
    size_t j = cur.find(',', i);
    if (j == std::string::npos) j = cur.size();
    std::string_view part(cur.data() + i, j - i);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == value) return;
    i = j + 1;
  }
  Set(header, cur + ", " + value);
}

std::string Ctx::GetResponseHeader(const std::string& header) const {
  return res_.headers.Get(header);
}

// Clears the file, stream and view so the writer and ResponseBodySize see only the buffer; the
// status is left as set.
base::Error Ctx::Send(std::string body, const std::string& contentType) {
  res_.kind = Response::Kind::kBuffer;
  res_.file.reset();
  res_.stream = nullptr;
  res_.view = {};
  res_.body = std::move(body);
  res_.headers.Set("Content-Type", contentType);
  return {};
}

// The view is stored without a copy, so body must stay valid until the response has been written.
base::Error Ctx::SendStatic(std::string_view body, const std::string& contentType) {
  res_.kind = Response::Kind::kView;
  res_.file.reset();
  res_.stream = nullptr;
  res_.body.clear();
  res_.view = body;
  res_.headers.Set("Content-Type", contentType);
  return {};
}

// An unknown code has no reason phrase, so its body is empty.
base::Error Ctx::SendStatus(int code) {
  status_ = code;
  return SendString(ReasonPhrase(code));
}

// With the replace handler, invalid UTF-8 in strings is replaced instead of making dump throw.
base::Error Ctx::JSON(const nlohmann::ordered_json& v) {
  return Send(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

base::Error Ctx::JSON(const nlohmann::json& v) {
  return Send(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// The descriptor is wrapped in OpenFile at once, so the early return below closes it. A directory,
// device or FIFO also answers 404. fileLength covers the whole file until Dispatch narrows it for
// a Range.
base::Error Ctx::SendFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return NewError(404, "Not Found");
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NewError(404, "Not Found");
  // Reads of a regular file never block on O_NONBLOCK; the flag only keeps
  // open() from hanging on a FIFO put where a file was expected.
  res_.kind = Response::Kind::kFile;
  res_.body.clear();
  res_.view = {};
  res_.stream = nullptr;
  res_.file = std::move(file);
  res_.fileSize = static_cast<uint64_t>(st.st_size);
  res_.fileOffset = 0;
  res_.fileLength = res_.fileSize;
  res_.headers.Set("Content-Type", MimeTypes::System().ForPath(path));
  return {};
}

// onEnd is stored with the stream, and the buffer, view and file are cleared.
void Ctx::SetBodyStream(const std::string& contentType, StreamFunc fn, StreamEnd onEnd) {
  res_.kind = Response::Kind::kStream;
  res_.body.clear();
  res_.view = {};
  res_.file.reset();
  res_.stream = std::move(fn);
  res_.streamEnd = std::move(onEnd);
  res_.headers.Set("Content-Type", contentType);
}

// For a file this is the whole size even when Dispatch later cuts it to a range.
size_t Ctx::ResponseBodySize() const {
  switch (res_.kind) {
    case Response::Kind::kBuffer:
      return res_.body.size();
    case Response::Kind::kFile:
      return static_cast<size_t>(res_.fileSize);
    case Response::Kind::kStream:
      return 0;
    case Response::Kind::kView:
      return res_.view.size();
  }
  return 0;
}

// index_ advances before the handler runs, so a Next called inside it resumes at the following
// layer. params is built fresh for each candidate, so a failed partial match leaves nothing
// behind. Only route layers replace params_; middleware keeps the last route's.
base::Error Ctx::Next() {
  auto& stack = router_.stack_;
  while (index_ < stack.size()) {
    const auto& layer = stack[index_++];
    std::map<std::string, std::string> params;
    if (!router_.Match(layer, *this, segs_, params)) continue;
    if (!layer.middleware) params_ = std::move(params);
    return layer.handler(*this);
  }
  return NewError(404, "Cannot " + req_.method + " " + req_.path);
}

// ---- Router -----------------------------------------------------------------

std::string Router::JoinPath(std::string_view prefix, std::string_view path) {
  // ("/api/", "x") gives "/api/x", ("/api", "") gives "/api", and ("", "") gives "/".
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty()) return out.empty() ? "/" : out;
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

// Stored with an empty method, so middleware matches any method; a prefix of "/" splits to no
// segments and matches every path.
void Router::Use(const std::string& prefix, Handler h) {
  stack_.push_back(Layer{true, "", SplitPattern(prefix), std::move(h)});
}

void Router::Add(const std::string& method, const std::string& path, Handler h) {
  stack_.push_back(Layer{false, method, SplitPattern(path), std::move(h)});
}

// JoinPath with an empty prefix puts a leading slash on a bare prefix: "api" gives "/api".
RouteGroup Router::Group(const std::string& prefix) { return {*this, JoinPath("", prefix)}; }

bool Router::Match(const Layer& l, const Ctx& c, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string>& params) const {
  // An empty method matches any, and a GET layer also takes HEAD.
  if (!l.method.empty() && l.method != c.Method() && !(l.method == "GET" && c.Method() == "HEAD")) {
    return false;
  }
  if (l.middleware) {
    if (segs.size() < l.segments.size()) return false;
    for (size_t i = 0; i < l.segments.size(); ++i) {
      if (l.segments[i] != segs[i]) return false;
    }
    return true;
  }
  for (size_t i = 0; i < l.segments.size(); ++i) {
    const std::string& p = l.segments[i];
    if (p == "*" && i + 1 == l.segments.size()) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        if (k > i) rest += '/';
        rest += segs[k];
      }
      params["*"] = rest;
      return true;
    }
    if (i >= segs.size()) return false;
    if (!p.empty() && p[0] == ':') {
      params[p.substr(1)] = std::string(segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Without a final "*", the request must have exactly as many segments as the pattern.
  return segs.size() == l.segments.size();
}

// A thrown exception becomes a 500 error. On any error the error's text replaces whatever body was
// set, with the HttpError's code or 500 as status.
void Router::Dispatch(const Request& req, Response& res, const base::Context& ctx) {
  Ctx c(*this, req, res, ctx);
  base::Error err;
  try {
    err = c.Next();
  } catch (const std::exception& e) {
    err = base::Errorf("handler failed: {}", e.what());
  }
  if (err) {
    const auto* he = base::As<HttpError>(err);
    c.status_ = he != nullptr ? he->Code() : 500;
    (void)c.Send(err.Message(), "text/plain; charset=utf-8");
  }
  res.status = c.status_;
  if (res.kind != Response::Kind::kFile) return;
  // Only files are served in parts; every other answer is whole.
  res.headers.Set("Accept-Ranges", "bytes");
  const std::string range = req.headers.Get("Range");
  // Ranges apply only to a 200 file answer to GET or HEAD that carries a Range header.
  if (res.status != 200 || range.empty() || (req.method != "GET" && req.method != "HEAD")) return;
  ByteRange r;
  switch (ParseRange(range, res.fileSize, &r)) {
    case RangeResult::kWhole:
      break;
    case RangeResult::kPartial:
      res.status = 206;
      res.fileOffset = r.offset;
      res.fileLength = r.length;
      // The end is inclusive: offset 0 and length 500 of a 1000-byte file give "bytes 0-499/1000".
      res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.offset,
                                                   r.offset + r.length - 1, res.fileSize));
      break;
    case RangeResult::kUnsatisfiable:
      res.status = 416;
      // The file is dropped and an empty buffer is sent with the 416.
      res.kind = Response::Kind::kBuffer;
      res.file.reset();
      res.body.clear();
      res.headers.Set("Content-Range", fmt::format("bytes */{}", res.fileSize));
      break;
  }
}

}  // namespace pkg::httpserver
