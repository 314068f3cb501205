/*
 * Builds the local HTTP application and reports the process's memory figures. NewRouter makes the
 * file-drop server first. It then installs middleware ahead of every route, so each request passes
 * the access log, host check, same-site check and CORS before reaching /healthz, /gc, the /api
 * group or, last, the embedded UI fallback. GcStats trims the heap, then merges mallinfo2 totals
 * with readings from /proc/self/status and malloc_info. The trim counter is shared across all
 * calls.
 */
#include "internal/controller/http/router.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "dist/embedded.h"
#include "internal/controller/http/middleware/logger.h"
#include "internal/controller/http/middleware/site.h"
#include "internal/controller/http/v1/routes.h"
#include "zarvexdrop/pkg/server/server.h"

namespace internal::controller::http {

namespace {

// One increment per GcStats call, which also trims; reported as num_gc.
std::atomic<uint64_t> trims{0};

// A "Key:   N kB" line of /proc/self/status, in bytes (Threads: a count).
uint64_t ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    // The ':' check keeps a longer key that merely starts with the same letters from matching.
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      uint64_t v = std::strtoull(line.c_str() + n + 1, nullptr, 10);
      // "VmRSS:   1200 kB" gives 1228800 bytes; "Threads:   5" gives 5.
      return line.find("kB") != std::string::npos ? v * 1024 : v;
    }
  }
  // Zero when the file cannot be read or the key is absent.
  return 0;
}

// The largest heap the allocator has held at once: the "max" system figure
// of the totals at the end of malloc_info.
uint64_t MaxHeap() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  // Zero here lets total_alloc_mb fall back to the current allocation through the max in GcStats.
  if (f == nullptr) return 0;
  malloc_info(0, f);
  std::fclose(f);
  std::string xml(buf, len);
  std::free(buf);
  const std::string tag = "<system type=\"max\" size=\"";
  // rfind skips the per-arena entries that precede the totals.
  auto at = xml.rfind(tag);
  if (at == std::string::npos) return 0;
  return std::strtoull(xml.c_str() + at + tag.size(), nullptr, 10);
}

base::Error ServeUI(pkg::httpserver::Ctx& c) {
  if (c.Method() == "GET" || c.Method() == "HEAD") {
    // Other methods and unknown paths fall through.
    if (const auto* f = dist::FindForRequest(c.Path()))
      return c.SendStatic(f->data, std::string(f->content_type));
  }
  c.Status(404);
  // The 404 is set before Next, so it stands if no later handler answers.
  return c.Next();
}

}  // namespace

RouterOptions DefaultRouterOptions() {
  RouterOptions o;
  o.allowedOrigins = middleware::AllowedOrigins();
  return o;
}

Routes::~Routes() = default;

nlohmann::ordered_json GcStats() {
  malloc_trim(0);
  trims.fetch_add(1);
  struct mallinfo2 mi = mallinfo2();
  // After the trim every whole free page is back with the system, so the
  // free bytes count as released; what stays is the allocator's partial
  // pages and bookkeeping.
  uint64_t alloc = mi.uordblks + mi.hblkhd;
  uint64_t sys = mi.arena + mi.hblkhd;
  uint64_t released = mi.fordblks;
  // Clamped to zero so the unsigned subtraction cannot wrap when alloc plus released exceeds sys.
  uint64_t unreleased = sys > alloc + released ? sys - alloc - released : 0;
  // Truncates: 3145727 bytes gives 2.
  auto mb = [](uint64_t b) { return b >> 20; };
  return {{"heap_alloc_mb", mb(alloc)},
          {"heap_sys_mb", mb(sys)},
          {"heap_released_mb", mb(released)},
          {"unreleased_memory_mb", mb(unreleased)},
          {"stack_inuse_mb", mb(ProcStatus("VmStk"))},
          {"total_alloc_mb", mb(std::max<uint64_t>(MaxHeap(), alloc))},
          {"sys_mb", mb(ProcStatus("VmRSS"))},
          {"num_goroutine", ProcStatus("Threads")},
          {"num_gc", trims.load()}};
}

base::Result<std::unique_ptr<Routes>> NewRouter(pkg::httpserver::Router& app, config::Config& cfg,
                                                pkg::logger::Interface& l, usecase::Zarvex& t,
                                                RouterOptions opts) {
  auto routes = std::make_unique<Routes>();
  auto drop = zarvexdrop::server::NewServer("", 0, opts.taskStore, opts.uploadDir);
  // A failure returns before any middleware is registered, leaving app unchanged.
  if (!drop.ok()) return drop.error();
  routes->drop = std::move(*drop);

  app.Use(middleware::Logger(l));
  app.Use(middleware::HostCheck(opts.allowedOrigins));
  app.Use(middleware::SameSite(opts.allowedOrigins));
  // The origins are moved only in their last use, after HostCheck and SameSite have received them.
  app.Use(middleware::Cors(std::move(opts.allowedOrigins)));
  app.Get("/healthz", [](pkg::httpserver::Ctx& c) { return c.SendString("OK"); });
  app.Get("/gc", [](pkg::httpserver::Ctx& c) { return c.JSON(GcStats()); });
  auto api = app.Group("/api");
  v1::NodeRoutesOptions node;
  node.clock = opts.clock;
  v1::NewZarvexRoutes(api, t, l, cfg, std::move(node));
  routes->drop->RegisterAPIRoutes(api);
  // Registered after every route, so the UI answers only what none of them matched.
  app.Use(ServeUI);
  return routes;
}

}  // namespace internal::controller::http
