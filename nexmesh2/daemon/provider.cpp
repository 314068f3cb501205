#include "nexmesh2/daemon/provider.h"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace nexmesh2::daemon {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const base::Context* ctx;
  std::string* body;
  size_t max;
  bool tooLarge = false;
};

size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body->size() + len > t->max) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(p, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

bool ValidURLText(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() + 0 || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(s[i + 2])))
        return false;
    }
  }
  return true;
}

// The unreserved characters of a URL stay; every other byte is %XX.
std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string JoinPaths(std::string basePath, std::string path) {
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return basePath + "/" + path.substr(i);
}

}  // namespace

base::Result<StdResponse> ParseStdResponse(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::New("invalid character in response body");
  StdResponse r;
  try {
    if (auto it = j.find("code"); it != j.end() && !it->is_null()) r.Code = it->get<int64_t>();
    if (auto it = j.find("message"); it != j.end() && !it->is_null())
      r.Message = it->get<std::string>();
    if (auto it = j.find("data"); it != j.end()) r.Data = it->dump();
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  return r;
}

base::Result<std::string> JoinURLPath(const std::string& base, const std::string& path) {
  if (!ValidURLText(base)) return base::Errorf("parse \"{}\": invalid URL", base);
  auto scheme = base.find("://");
  if (scheme == std::string::npos) {
    if (base.front() == ':') return base::Errorf("parse \"{}\": missing protocol scheme", base);
    return "http://" + JoinPaths(base, path);
  }
  if (scheme == 0) return base::Errorf("parse \"{}\": missing protocol scheme", base);
  size_t hostEnd = base.find_first_of("/?#", scheme + 3);
  std::string prefix = base.substr(0, hostEnd == std::string::npos ? base.size() : hostEnd);
  std::string rest = hostEnd == std::string::npos ? "" : base.substr(hostEnd);
  size_t tail = rest.find_first_of("?#");
  std::string basePath = rest.substr(0, tail);
  std::string suffix = tail == std::string::npos ? "" : rest.substr(tail);
  return prefix + JoinPaths(basePath, path) + suffix;
}

std::string SetQueryParam(const std::string& url, const std::string& key,
                          const std::string& value) {
  size_t hash = url.find('#');
  std::string head = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  size_t q = head.find('?');
  std::string query;
  if (q != std::string::npos) {
    std::string old = head.substr(q + 1);
    head.resize(q);
    size_t at = 0;
    while (at <= old.size()) {
      size_t amp = old.find('&', at);
      if (amp == std::string::npos) amp = old.size();
      std::string part = old.substr(at, amp - at);
      at = amp + 1;
      if (part.empty() || part.substr(0, part.find('=')) == key) continue;
      query += (query.empty() ? "" : "&") + part;
    }
  }
  query += (query.empty() ? "" : "&") + key + "=" + QueryEscape(value);
  return head + "?" + query + fragment;
}

ProviderClient::ProviderClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  GlobalInit();
}

base::Result<ProviderClient::Reply> ProviderClient::Do(const base::Context& ctx,
                                                       const std::string& method,
                                                       const std::string& url,
                                                       const std::string& body,
                                                       size_t maxBody) const {
  if (ctx.Done()) return base::Wrap(ctx.Err(), fmt::format("{} \"{}\"", method, url));
  CURL* h = curl_easy_init();
  if (!h) return base::New("curl: cannot make a handle");
  Reply reply;
  Transfer t{&ctx, &reply.body, maxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 also over TLS, where libcurl would otherwise offer HTTP/2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, curl_version());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return base::Wrap(ctx.Err(), fmt::format("{} \"{}\"", method, url));
  }
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
    return base::Errorf("{} \"{}\": reply larger than {} bytes", method, url, maxBody);
  }
  if (rc != CURLE_OK) {
    return base::Errorf("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return reply;
}

base::Error AddProvider(const ProviderClient& c, const std::vector<std::string>& servers,
                        const base::Context& ctx, const libp2p::core::AddrInfo& self) {
  if (servers.empty()) return {};
  const std::string body = self.ToJson();
  std::vector<base::Error> errs;
  for (const auto& s : servers) {
    auto url = JoinURLPath(s, "/provider/add");
    if (!url.ok()) {
      errs.push_back(base::Wrap(url.error(), "failed to join URL path"));
      continue;
    }
    // Any answer counts: the service's reply is not looked at.
    auto r = c.Do(ctx, "POST", *url, body, 64 * 1024);
    if (r.ok()) return {};
    errs.push_back(r.error());
  }
  return base::Join(errs);
}

base::Result<std::optional<libp2p::core::AddrInfo>> GetProvider(
    const ProviderClient& c, const std::vector<std::string>& servers, const base::Context& ctx,
    const libp2p::core::PeerId& id, const mlog::Logger& log) {
  if (servers.empty()) return std::optional<libp2p::core::AddrInfo>();
  std::vector<base::Error> errs;
  for (const auto& s : servers) {
    auto url = JoinURLPath(s, "/provider/get");
    if (!url.ok()) {
      errs.push_back(base::Wrap(url.error(), "failed to join URL path"));
      continue;
    }
    auto r = c.Do(ctx, "GET", SetQueryParam(*url, "id", id.ToString()), "", kMaxProviderReply);
    if (!r.ok()) {
      errs.push_back(r.error());
      continue;
    }
    if (r->status != 200) {
      errs.push_back(base::Errorf("[{}]{}: {}", "GET", *url, r->status));
      continue;
    }
    auto env = ParseStdResponse(r->body);
    if (!env.ok()) {
      errs.push_back(base::Wrap(env.error(), "failed to parse response"));
      continue;
    }
    if (env->Code != 0) {
      errs.push_back(base::New(env->Message));
      continue;
    }
    log.Debugf("[{}]{} get data: {}", "GET", *url, env->Data);
    auto info = libp2p::core::AddrInfo::FromJson(env->Data);
    if (!info.ok()) {
      errs.push_back(base::Wrap(info.error(), "failed to scan response data"));
      continue;
    }
    return std::optional<libp2p::core::AddrInfo>(std::move(*info));
  }
  return base::Join(errs);
}

}  // namespace nexmesh2::daemon
