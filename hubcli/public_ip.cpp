/*
 * Finds the machine's public address by sending an HTTP GET to each configured endpoint in turn
 * and returning the first non-empty trimmed 200 body, or an empty string if none gives one. Get
 * runs one libcurl request and sorts the result into an answer, a reply or a transport error.
 * DiscoverPublicIP retries only transport errors, doubling its wait each time.
 */
#include "hubcli/public_ip.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "hubcli/settings.h"

namespace hubcli {
namespace {

// Returning less than size * n makes curl abort with a write error, so an oversized body counts as
// a transport error and is retried.
size_t Append(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // A public address is short; a large body is not an answer.
  if (body->size() + size * n > 4096) return 0;
  body->append(data, size * n);
  return size * n;
}

enum class Outcome { kAnswer, kReply, kTransportError };

Outcome Get(const std::string& url, std::chrono::milliseconds timeout, std::string* body) {
  static std::once_flag init;
  // call_once runs curl's global setup only once, even when several threads look up at the same
  // time.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return Outcome::kTransportError;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without signals, libcurl can enforce the time-out in a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Outcome::kTransportError;
  // A finished transfer with any status but 200 means the endpoint answered without an address.
  return status == 200 ? Outcome::kAnswer : Outcome::kReply;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

PublicIPLookup DefaultPublicIPLookup() {
  PublicIPLookup l;
  l.endpoints = PublicIPEndpoints();
  return l;
}

std::string DiscoverPublicIP(const PublicIPLookup& lookup) {
  for (const auto& url : lookup.endpoints) {
    auto wait = lookup.retryWait;
    // With retries 2 and retryWait 1s, an endpoint gets three tries, with waits of 1s and then 2s
    // between them.
    for (int attempt = 0; attempt <= lookup.retries; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(wait);
        wait *= 2;
      }
      std::string body;
      Outcome o = Get(url, lookup.timeout, &body);
      if (o == Outcome::kTransportError) continue;
      if (o == Outcome::kAnswer) {
        std::string ip = Trim(body);
        if (!ip.empty()) return ip;
      }
      break;  // a reply, but no answer: on to the next endpoint
    }
  }
  return "";
}

}  // namespace hubcli
