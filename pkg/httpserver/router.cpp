#include "pkg/httpserver/router.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace pkg::httpserver {

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

const char* ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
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
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string ContentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string ext = std::filesystem::path(path).extension().string();
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, base::Context ctx) : sink_(sink), ctx_(std::move(ctx)) {}
  bool Write(std::string_view data) override {
    if (!alive_) return false;
    if (data.empty()) return Alive();
    alive_ = sink_.is_writable() && sink_.write(data.data(), data.size());
    return alive_;
  }
  bool Alive() override {
    if (alive_ && !sink_.is_writable()) alive_ = false;
    return alive_;
  }
  base::Context Context() override { return ctx_; }

 private:
  httplib::DataSink& sink_;
  base::Context ctx_;
  bool alive_ = true;
};

}  // namespace

base::Error NewError(int code, std::string text) {
  return base::Make<HttpError>(code, std::move(text));
}

// ---- Ctx --------------------------------------------------------------------

Ctx::Ctx(Router& router, const httplib::Request& req, httplib::Response& res, base::Context ctx)
    : router_(router), req_(req), res_(res), ctx_(std::move(ctx)) {}

std::string Ctx::Query(const std::string& key) const {
  // Query parameters and URL-encoded form fields share req.params in
  // httplib; only the target's own query counts here.
  const auto q = req_.target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(req_.target.substr(q + 1), params);
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

std::string Ctx::Params(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second;
}

std::string Ctx::FormValue(const std::string& key) const {
  if (req_.is_multipart_form_data()) {
    auto it = req_.files.find(key);
    if (it != req_.files.end() && it->second.filename.empty()) return it->second.content;
  }
  return req_.get_param_value(key);
}

std::optional<httplib::MultipartFormData> Ctx::FormFile(const std::string& key) const {
  auto it = req_.files.find(key);
  if (it == req_.files.end() || it->second.filename.empty()) return std::nullopt;
  return it->second;
}

void Ctx::Set(const std::string& header, const std::string& value) {
  res_.headers.erase(header);
  res_.set_header(header, value);
}

void Ctx::Append(const std::string& header, const std::string& value) {
  std::string cur = res_.get_header_value(header);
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
  return res_.get_header_value(header);
}

base::Error Ctx::Send(std::string body, const std::string& contentType) {
  rangesAllowed_ = false;
  res_.set_content(std::move(body), contentType);
  return {};
}

base::Error Ctx::SendStatus(int code) {
  status_ = code;
  return SendString(ReasonPhrase(code));
}

base::Error Ctx::JSON(const nlohmann::ordered_json& v) {
  return Send(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

base::Error Ctx::JSON(const nlohmann::json& v) {
  return Send(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

base::Error Ctx::SendFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return NewError(404, "Not Found");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return NewError(404, "Not Found");
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return NewError(404, "Not Found");
  rangesAllowed_ = true;
  res_.body.clear();
  res_.set_content_provider(static_cast<size_t>(size), ContentTypeFor(path),
                            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                              char buf[64 * 1024];
                              file->clear();
                              file->seekg(static_cast<std::streamoff>(offset));
                              while (length > 0) {
                                const size_t n = std::min(length, sizeof buf);
                                file->read(buf, static_cast<std::streamsize>(n));
                                const auto got = static_cast<size_t>(file->gcount());
                                if (got == 0) return false;  // the file shrank under us
                                if (!sink.write(buf, got)) return false;
                                length -= got;
                              }
                              return true;
                            });
  return {};
}

void Ctx::SetBodyStreamWriter(const std::string& contentType, StreamFunc fn) {
  rangesAllowed_ = false;
  res_.body.clear();
  auto shared = std::make_shared<StreamFunc>(std::move(fn));
  base::Context ctx = ctx_;
  res_.set_chunked_content_provider(contentType, [shared, ctx](size_t, httplib::DataSink& sink) {
    SinkWriter w(sink, ctx);
    (*shared)(w);
    sink.done();
    return true;
  });
}

size_t Ctx::ResponseBodySize() const {
  if (res_.content_provider_ && !res_.is_chunked_content_provider_) return res_.content_length_;
  return res_.body.size();
}

base::Error Ctx::Next() {
  auto& stack = router_.stack_;
  while (index_ < stack.size()) {
    const auto& layer = stack[index_++];
    std::map<std::string, std::string> params;
    if (!router_.Match(layer, *this, params)) continue;
    if (!layer.middleware) params_ = std::move(params);
    return layer.handler(*this);
  }
  return NewError(404, "Cannot " + req_.method + " " + req_.path);
}

// ---- Router -----------------------------------------------------------------

std::string Router::JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty()) return out.empty() ? "/" : out;
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

void Router::Use(const std::string& prefix, Handler h) {
  stack_.push_back(Layer{true, "", SplitPath(prefix), std::move(h)});
}

void Router::Add(const std::string& method, const std::string& path, Handler h) {
  stack_.push_back(Layer{false, method, SplitPath(path), std::move(h)});
}

RouteGroup Router::Group(const std::string& prefix) { return {*this, JoinPath("", prefix)}; }

bool Router::Match(const Layer& l, const Ctx& c, std::map<std::string, std::string>& params) const {
  if (!l.method.empty() && l.method != c.Method() && !(l.method == "GET" && c.Method() == "HEAD")) {
    return false;
  }
  const std::vector<std::string> segs = SplitPath(c.Path());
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
      for (size_t k = i; k < segs.size(); ++k) rest += (k > i ? "/" : "") + segs[k];
      params["*"] = rest;
      return true;
    }
    if (i >= segs.size()) return false;
    if (!p.empty() && p[0] == ':') {
      params[p.substr(1)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  return segs.size() == l.segments.size();
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res,
                      const base::Context& ctx) {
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
    c.rangesAllowed_ = false;
    res.content_provider_ = nullptr;
    res.content_length_ = 0;
    res.is_chunked_content_provider_ = false;
    res.set_content(err.Message(), "text/plain; charset=utf-8");
  }
  if (c.rangesAllowed_ && c.status_ == 200) {
    res.status = -1;  // httplib answers 200, or 206 for a Range request
  } else {
    res.status = c.status_;
    // Only files are served in parts; every other answer is whole.
    const_cast<httplib::Request&>(req).ranges.clear();
  }
}

}  // namespace pkg::httpserver
