/*
 * Sends the join and list requests to a running instance's local HTTP API through libcurl and
 * prints each outcome on the given streams. Do performs one GET or POST and turns every failure
 * into a base::Error whose message starts with the translated name of the step that failed.
 * RunJoin and RunList put their own translated failure in front of that message and return false.
 * On a 200 reply, RunJoin prints the body as is, while RunList decodes it into MemberRow values
 * and prints an empty table when decoding fails. InstancePort supplies the port for both URLs.
 */
#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cmd/cmd.h"
#include "config/config.h"
#include "pkg/i18n/i18n.h"
#include "pkg/utils/stdlog.h"

namespace cmd {

using pkg::i18n::T;

namespace {

struct Reply {
  long status = 0;
  std::string body;
};

// Failures keyed by the step that failed, each worded as the user sees it.
base::Error StepError(const char* key, const std::string& cause) {
  // The message is the translated key, a colon, a blank and the cause, e.g. the translation of
  // server_error followed by ": " and a refusing server's body.
  return base::New(T(key) + ": " + cause);
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA; returning the
// full size*n tells libcurl every byte was taken, any other count aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One request with no time limit: the call lasts as long as the instance
// takes to answer (a join waits for the whole join).
base::Result<Reply> Do(const std::string& method, const std::string& url, const std::string* body) {
  // The URL is parsed on its own first so a malformed one, such as a port of "auto", is reported
  // as create_http_request_failed rather than as a send failure; u is declared before h so it is
  // destroyed after the easy handle that refers to it.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return StepError("create_http_request_failed",
                     fmt::format("parse \"{}\": {}", url, curl_url_strerror(uc)));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return StepError("create_http_request_failed", "curl_easy_init failed");
  Reply reply;
  // Zeroed so an empty buffer after a failure means libcurl left no detail, and curl_easy_strerror
  // is used instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  struct curl_slist* headers = nullptr;
  curl_easy_setopt(h.get(), CURLOPT_CURLU, u.get());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // --host comes from the user: it names a web API, never a local file or
  // another of curl's schemes.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  // POST needs a non-null body; libcurl reads it in place, and it stays valid because the caller
  // owns it until Do returns.
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(h.get());
  // Freed only after perform, which still uses the list; for GET the list is null and freeing it
  // does nothing.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // The cause names the verb and the URL, then libcurl's detail.
    const std::string cause = fmt::format("{} \"{}\": {}", method == "POST" ? "Post" : "Get", url,
                                          errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    // The answer started but broke off: the reply could not be read.
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING) {
      return StepError("read_response_failed", cause);
    }
    return StepError("send_http_request_failed", cause);
  }
  // Any status other than 200 is a server_error whose cause is the reply body, e.g. a 401 with
  // {"error":"unauthorized"}.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.status != 200) return StepError("server_error", reply.body);
  return reply;
}

// Returns false when body is not a JSON object or a row is malformed, and true with nothing added
// when "data" is absent or null; a false return can leave earlier rows in rows, which RunList then
// discards.
bool DecodeRows(const std::string& body, std::vector<MemberRow>& rows) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return true;
  if (!data->is_array()) return false;
  try {
    for (const auto& e : *data) {
      if (!e.is_object()) return false;
      MemberRow r;
      auto text = [&](const char* key, std::string& out) {
        // A missing or null key leaves the field empty; a value of any other non-string type makes
        // get throw, caught below as a malformed row.
        if (auto it = e.find(key); it != e.end() && !it->is_null()) out = it->get<std::string>();
      };
      text("OsName", r.OsName);
      text("ip", r.ip);
      text("mode", r.mode);
      text("name", r.name);
      text("status", r.status);
      if (auto it = e.find("rtt"); it != e.end() && !it->is_null()) {
        // A non-integer rtt such as "slow" rejects the whole reply, not just this row.
        if (!it->is_number_integer()) return false;
        r.rtt = it->get<int64_t>();
      }
      rows.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace

// A configuration that fails to load is treated like one that has no port.
std::string InstancePort(const JoinOptions& o) {
  if (!o.port.empty()) return o.port;
  auto c = config::NewConfig(o.configDir);
  if (c.ok() && !c->Port.empty()) return c->Port;
  return "9091";
}

bool RunJoin(const JoinOptions& o, std::ostream& out, std::ostream& err) {
  pkg::utils::StdInfo(T("joining_network"));
  // ordered_json keeps network_id ahead of token, so the body is
  // {"network_id":"...","token":"..."} with both keys present even when empty.
  nlohmann::ordered_json req;
  req["network_id"] = o.networkID;
  req["token"] = o.token;
  std::string body;
  try {
    // dump throws when a string is not valid UTF-8; that is reported as a serialize failure rather
    // than escaping the command.
    body = req.dump();
  } catch (const nlohmann::json::exception& e) {
    err << T("join_network_failed") << ": " << T("serialize_request_failed") << ": " << e.what()
        << "\n";
    return false;
  }
  // Always the local instance, whatever --host says.
  auto reply =
      Do("POST", "http://localhost:" + InstancePort(o) + "/api/zarvex/join_network", &body);
  if (!reply.ok()) {
    err << T("join_network_failed") << ": " << reply.error().Message() << "\n";
    return false;
  }
  // The raw reply body is the success message.
  out << T("join_network_success") << ": " << reply->body << "\n";
  return true;
}

bool RunList(const JoinOptions& o, std::ostream& out, std::ostream& err) {
  pkg::utils::StdInfo(T("getting_network_list"));
  auto reply = Do("GET", o.host + ":" + InstancePort(o) + "/api/zarvex/client_list", nullptr);
  if (!reply.ok()) {
    err << T("get_network_list_failed") << ": " << reply.error().Message() << "\n";
    return false;
  }
  std::vector<MemberRow> rows;
  // A reply that does not decode prints like an empty list, and the command still succeeds.
  if (!DecodeRows(reply->body, rows)) rows.clear();
  out << T("network_list") << ":\n";
  out << FormatMemberTable(rows, pkg::i18n::Language());
  if (rows.empty()) out << T("no_network_connections") << "\n";
  return true;
}

}  // namespace cmd
