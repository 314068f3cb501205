/*
 * Request middlewares. Logger runs the rest of the chain, turns a thrown exception into a 500 and
 * writes one access line per request. Cors takes its origins from AllowedOrigins and adds CORS
 * headers only for listed origins, answering their preflights itself.
 */
#include "internal/controller/http/middleware/logger.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "internal/global/global.h"

namespace internal::controller::http::middleware {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string buildRequestMessage(const pkg::httpserver::Ctx& c) {
  std::string line = c.IP();
  line += " - ";
  line += c.Method();
  line += ' ';
  line += c.OriginalURL();
  line += " - ";
  int status = c.StatusCode();
  line += std::to_string(status == 0 ? 200 : status);
  line += ' ';
  const std::string& path = c.Path();
  bool stream = path.size() >= 3 && path.compare(path.size() - 3, 3, "sse") == 0;
  if (!stream) line += std::to_string(c.ResponseBodySize());
  return line;
}

pkg::httpserver::Handler Logger(pkg::logger::Interface& l) {
  return [&l](pkg::httpserver::Ctx& c) -> base::Error {
    base::Error err;
    try {
      // The chain's error is returned unchanged. The line is written after the handler returns,
      // fails or throws.
      err = c.Next();
    } catch (const std::exception& e) {
      // A handler that throws is answered 500 (as any error without a
      // status); its line says so, like every other request's.
      err = base::Errorf("handler failed: {}", e.what());
      c.Status(500);
    } catch (...) {
      err = base::New("handler failed");
      c.Status(500);
    }
    l.Info(buildRequestMessage(c));
    return err;
  };
}

std::vector<std::string> AllowedOrigins() {
  std::vector<std::string> out;
  std::string text = internal::global::Setting("VZ_CORS_ORIGINS", "");
  size_t start = 0;
  // The <= bound also reads the piece after the last comma: " a.com, ,B.com," yields a.com and
  // B.com. An empty setting yields nothing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string o = Trim(std::string_view(text).substr(start, comma - start));
    if (!o.empty()) out.push_back(o);
    start = comma + 1;
  }
  return out;
}

pkg::httpserver::Handler Cors(std::vector<std::string> allowedOrigins) {
  for (auto& o : allowedOrigins) o = base::AsciiLower(o);
  // Matching ignores ASCII case, but the origin is echoed as sent. With no list, or an absent or
  // unlisted Origin, the request passes on without CORS headers.
  return [allowed = std::move(allowedOrigins)](pkg::httpserver::Ctx& c) -> base::Error {
    std::string origin = c.Get("Origin");
    if (origin.empty() || allowed.empty() ||
        std::find(allowed.begin(), allowed.end(), base::AsciiLower(origin)) == allowed.end())
      return c.Next();
    c.Append("Vary", "Origin");
    c.Set("Access-Control-Allow-Origin", origin);
    // A preflight from a listed origin is answered here with 204 and never reaches later handlers.
    bool preflight = c.Method() == "OPTIONS" && !c.Get("Access-Control-Request-Method").empty();
    if (!preflight) return c.Next();
    c.Set("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
    std::string headers = c.Get("Access-Control-Request-Headers");
    if (!headers.empty()) c.Set("Access-Control-Allow-Headers", headers);
    c.Status(204);
    return c.Send("", "text/plain; charset=utf-8");
  };
}

}  // namespace internal::controller::http::middleware
