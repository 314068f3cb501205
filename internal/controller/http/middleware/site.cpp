/*
 * Implements the two request guards declared alongside, HostCheck and SameSite, plus the parsing
 * helpers they and the tests use. HostOf turns a Host header into a bare lower-case host, and
 * OriginHost does the same for an origin. IsOwnHost matches that host against names, loopback and
 * interface addresses compared in canonical form. HostCheck's handler keeps the interface list and
 * the host name in one cache held by a shared pointer behind a mutex, so every copy of the handler
 * and every concurrent request reads the same state.
 */
#include "internal/controller/http/middleware/site.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/ascii.h"

namespace internal::controller::http::middleware {

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// The canonical text of an address literal, so "::FFFF:1.2.3.4" and
// "0:0::1" compare as addresses; "" for a name.
std::string Canonical(const std::string& host) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
    return ::inet_ntop(AF_INET, &a4, buf, sizeof buf) ? buf : "";
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, a6.s6_addr + 12, 4);
      return ::inet_ntop(AF_INET, &a4, buf, sizeof buf) ? buf : "";
    }
    return ::inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? buf : "";
  }
  return "";
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even when the name fills it; the
  // name is lower-cased to match HostOf's form.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return base::AsciiLower(buf);
}

base::Error Refuse(pkg::httpserver::Ctx& c, const char* why) {
  c.Status(403);
  return c.Send(why, "text/plain; charset=utf-8");
}

}  // namespace

std::string HostOf(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return "";
  // Bracketed IPv6: "[fd00::7]:9091" gives "fd00::7". Any text after ']' must start a port, and an
  // unclosed bracket gives "".
  if (v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    return base::AsciiLower(v.substr(1, close - 1));
  }
  // A name or IPv4 literal has at most one colon, the port's: "Node-1:9091" gives "node-1", and
  // without a colon substr keeps the whole value. Trailing dots are then dropped, so "node-1."
  // equals "node-1".
  const size_t colon = v.find(':');
  if (colon != std::string_view::npos && v.find(':', colon + 1) != std::string_view::npos)
    return "";  // a bare IPv6 literal is not a valid Host
  std::string host = base::AsciiLower(v.substr(0, colon));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool IsOwnHost(const std::string& host, const std::vector<std::string>& localAddresses,
               const std::string& hostName) {
  // Order matters. Names under localhost and loopback pass first. An address literal is then
  // matched only against the interface list, never against the host name. Only a name reaches the
  // host-name test, where "node-1.evil.example" fails.
  if (host.empty()) return false;
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
  if (IsLoopback(host)) return true;
  const std::string canon = Canonical(host);
  if (!canon.empty()) {
    for (const auto& a : localAddresses)
      if (Canonical(base::AsciiLower(a)) == canon) return true;
    return false;
  }
  return !hostName.empty() && (host == hostName || host == hostName + ".local");
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  char buf[INET6_ADDRSTRLEN];
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address, and families other than IPv4 and IPv6, are skipped. IPv6 texts
    // come from the bare address, with no zone suffix.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string OriginHost(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return "";
  return HostOf(authority);
}

pkg::httpserver::Handler HostCheck(const std::vector<std::string>& allowedOrigins,
                                   std::function<std::vector<std::string>()> addresses) {
  struct Cache {
    std::mutex mu;
    std::chrono::steady_clock::time_point at{};
    std::vector<std::string> addrs;
    std::string hostName = HostName();
  };
  // Shared by every copy of the returned handler. The host name is read once, at construction, and
  // never written after, so it is read without the lock.
  auto cache = std::make_shared<Cache>();
  // Whoever names an origin in the setting serves the UI under that name
  // (a proxy, a published port, a LAN name), so the name is this node's.
  std::vector<std::string> named;
  // Computed once from the setting; origins that OriginHost cannot parse add nothing.
  for (const auto& o : allowedOrigins) {
    std::string h = OriginHost(o);
    if (!h.empty()) named.push_back(std::move(h));
  }
  return [cache, named = std::move(named),
          addresses = std::move(addresses)](pkg::httpserver::Ctx& c) -> base::Error {
    const auto& h = c.Request().headers;
    // The health check tells nothing a page could use; probes name the node
    // however they like.
    const auto& segs = c.Segments();
    if (!h.Has("Host") || (segs.size() == 1 && segs[0] == "healthz")) return c.Next();
    // A malformed Host gives "" and passes none of the tests below, so it ends in a 403.
    const std::string host = HostOf(h.Get("Host"));
    if (host == "localhost" || IsLoopback(host)) return c.Next();
    if (!host.empty() && std::find(named.begin(), named.end(), host) != named.end())
      return c.Next();
    std::vector<std::string> addrs;
    {
      std::lock_guard lk(cache->mu);
      const auto now = std::chrono::steady_clock::now();
      // A test callback is called on every request; otherwise the interface list is re-read when
      // it is more than a second old. The list is copied out so IsOwnHost runs without the lock.
      if (addresses) {
        cache->addrs = addresses();
      } else if (now - cache->at > std::chrono::seconds(1)) {
        // Interfaces come and go (the overlay's among them).
        cache->addrs = InterfaceAddresses();
        cache->at = now;
      }
      addrs = cache->addrs;
    }
    if (IsOwnHost(host, addrs, cache->hostName)) return c.Next();
    return Refuse(c, "Forbidden: the Host header does not name this node");
  };
}

pkg::httpserver::Handler SameSite(std::vector<std::string> allowedOrigins) {
  // Lower-cased once here, as Origin is on every request, so the match below ignores case.
  for (auto& o : allowedOrigins) o = base::AsciiLower(o);
  return [allowed = std::move(allowedOrigins)](pkg::httpserver::Ctx& c) -> base::Error {
    const std::string& m = c.Method();
    // Preflight requests pass untouched. Outside /api, GET and HEAD pass too, so only changing
    // methods are checked there.
    if (m == "OPTIONS") return c.Next();
    const bool api = c.Under("/api");
    if (!api && (m == "GET" || m == "HEAD")) return c.Next();
    const std::string origin = base::AsciiLower(c.Get("Origin"));
    bool cross;
    if (!origin.empty()) {
      const std::string host = base::AsciiLower(c.Get("Host"));
      cross = origin != "http://" + host && origin != "https://" + host;
    } else {
      const std::string site = base::AsciiLower(c.Get("Sec-Fetch-Site"));
      cross = site == "cross-site" || site == "same-site";
    }
    if (!cross) return c.Next();
    if (!origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end())
      return c.Next();
    return Refuse(c, "Forbidden: cross-site request");
  };
}

}  // namespace internal::controller::http::middleware
