// What a foreign web page can make a browser send to the local API, refused
// before any route runs.
//
// HostCheck: the Host header must name this node (localhost or a name under
// .localhost, the machine's host name, a loopback address, or an address of
// one of its interfaces) or the host of an allowed origin, so a page whose
// own name was rebound to this node's address (DNS rebinding) gets no
// answer. A request without Host (HTTP/1.0) passes, and so does GET
// /healthz (it tells a page nothing).
//
// SameSite: a cross-site request is refused when it can change something:
// any method but GET, HEAD and OPTIONS anywhere, and every method but
// OPTIONS under /api (where GET /restart and the like act too). "Under
// /api" is read from the path's segments as the router matches them, so
// "//api/..." or "/%2Fapi/..." is under /api as well. Cross-site
// means an Origin other than the request's own http://<Host>, or, without
// Origin, a Sec-Fetch-Site of "cross-site" or "same-site". Origins listed in
// the allowed-origins setting pass. The web UI (same origin) and the command
// line (no Origin, no Sec-Fetch-Site) are never refused.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/httpserver/router.h"

namespace internal::controller::http::middleware {

// The host part of a Host header value: without the port, brackets taken
// off an IPv6 literal, lower case. Empty when the value is malformed.
std::string HostOf(std::string_view hostHeader);

// True when host (HostOf's form) names this node. localAddresses gives the
// addresses of the node's interfaces as texts.
bool IsOwnHost(const std::string& host, const std::vector<std::string>& localAddresses,
               const std::string& hostName);

// The addresses of this node's interfaces now (IPv4 and IPv6 texts).
std::vector<std::string> InterfaceAddresses();

// The host of an origin "scheme://host[:port]" in HostOf's form; empty
// when origin has no such form.
std::string OriginHost(std::string_view origin);

// The check over the node's own interfaces and the hosts of
// allowedOrigins; addresses may be given for tests (empty:
// InterfaceAddresses, re-read at most once a second).
pkg::httpserver::Handler HostCheck(const std::vector<std::string>& allowedOrigins = {},
                                   std::function<std::vector<std::string>()> addresses = nullptr);

pkg::httpserver::Handler SameSite(std::vector<std::string> allowedOrigins);

}  // namespace internal::controller::http::middleware
