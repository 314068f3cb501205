// The access log and the CORS policy of the local API.
#pragma once

#include <string>
#include <vector>

#include "pkg/httpserver/router.h"
#include "pkg/logger/logger.h"

namespace internal::controller::http::middleware {

// Runs the rest of the chain, then writes the request's line at info level
// (buildRequestMessage) and hands back what the chain returned.
pkg::httpserver::Handler Logger(pkg::logger::Interface& l);

// "<ip> - <method> <uri> - <status> <length>"; for a path ending in "sse"
// (an endless event stream) the length is left out, the trailing blank kept.
std::string buildRequestMessage(const pkg::httpserver::Ctx& c);

// Cross-origin access for the listed origins only (exact, case-insensitive
// match of the Origin header); no origins: no cross-origin access at all.
pkg::httpserver::Handler Cors(std::vector<std::string> allowedOrigins);

// The allowed origins from VZ_CORS_ORIGINS (comma-separated; empty by
// default).
std::vector<std::string> AllowedOrigins();

}  // namespace internal::controller::http::middleware
