// The shape of the local API: middleware order, the maintenance routes, the
// /api/zarvex group, the file drop under /api and the embedded web UI at "/".
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "internal/usecase/usecase.h"
#include "pkg/httpserver/router.h"
#include "pkg/logger/logger.h"

namespace zarvexdrop::server {
class Server;
}

namespace internal::controller::http {

struct RouterOptions {
  std::vector<std::string> allowedOrigins;  // CORS; default: the VZ_CORS_ORIGINS setting
  std::string taskStore = "./data/server_tasks.json";
  std::string uploadDir = "./data/uploads";
  // The clock of the login back-off; null: the real one.
  base::Clock* clock = nullptr;
};
RouterOptions DefaultRouterOptions();

// What the routes hold on to; lives as long as the application serves.
struct Routes {
  std::unique_ptr<zarvexdrop::server::Server> drop;
  ~Routes();
};

// Registers, in order: the access log, CORS, GET /healthz, GET /gc, the
// /api/zarvex group, the file drop under /api and the web UI. Fails only
// when the file drop cannot be made.
base::Result<std::unique_ptr<Routes>> NewRouter(pkg::httpserver::Router& app, config::Config& cfg,
                                                pkg::logger::Interface& l, usecase::Zarvex& t,
                                                RouterOptions opts = DefaultRouterOptions());

// The allocator's figures after a trim, in whole MiB, with the task and trim
// counts: the body of GET /gc.
nlohmann::ordered_json GcStats();

}  // namespace internal::controller::http
