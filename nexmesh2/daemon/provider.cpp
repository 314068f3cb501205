/*
 * Talks HTTP to a list of provider servers: it registers this node's address record and looks up a
 * peer's record, and the first server that succeeds wins. Each request owns a Request, meaning a
 * libcurl easy handle plus the reply buffer its callbacks fill. Setup configures the request, and
 * Outcome turns the curl code into a result. Do runs the transfer blocking with curl_easy_perform.
 * Fetch instead runs it in a coroutine on a fresh strand, where MultiTransfer drives a private
 * multi handle through asio descriptors and a timer. JoinURLPath and SetQueryParam build each
 * endpoint URL from a server's base text.
 */
#include "nexmesh2/daemon/provider.h"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libp2p/core/async_signal.h"

namespace nexmesh2::daemon {

namespace {

namespace asio = boost::asio;

// Built once: curl_version() writes a static buffer, so concurrent calls
// race.
const std::string& UserAgent() {
  // A function-local static is initialized once even under concurrent first calls, so
  // curl_global_init also runs exactly once, before any handle is made.
  static const std::string ua = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return std::string(curl_version());
  }();
  return ua;
}

void GlobalInit() { (void)UserAgent(); }

// State shared by the data and progress callbacks of one transfer: the context to watch for
// cancellation, the body to append to, its byte cap, and whether the cap stopped the transfer.
struct Transfer {
  const base::Context* ctx;
  std::string* body;
  size_t max;
  bool tooLarge = false;
};

size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Returning a count other than len makes libcurl stop with CURLE_WRITE_ERROR. For example, with
  // max 65536 and 60000 bytes held, a chunk of 8000 gives 68000 and ends the transfer with
  // tooLarge set.
  if (t->body->size() + len > t->max) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(p, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, so cancellation is noticed each time
  // libcurl reports progress.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Rejects empty text, control bytes, space and DEL, and any '%' not followed by two hex digits.
// For "a%2", i is 1 and 3 >= 3, so the text is rejected.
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
      // The high nibble, then the low one. A space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Leaves exactly one slash between the two parts: "/api/" and "/provider/add" give
// "/api/provider/add", and an empty base gives "/provider/add".
std::string JoinPaths(std::string basePath, std::string path) {
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  return basePath + "/" + path.substr(i);
}

}  // namespace

base::Result<StdResponse> ParseStdResponse(const std::string& body) {
  // The third argument disables exceptions, so bad JSON comes back as a discarded value instead of
  // throwing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::New("invalid character in response body");
  StdResponse r;
  try {
    // Null or absent fields keep their defaults. A wrong type, such as a string code, throws from
    // get and becomes the returned error. data is kept as JSON text for a later decode.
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
    // front() is safe here because ValidURLText already rejected empty text.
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

// Drops every existing pair whose name equals key, and any empty pairs, then appends key with an
// escaped value and keeps the fragment. For example, "u?id=1&a=2#f" with id="x y" gives
// "u?a=2&id=x%20y#f". The key itself is not escaped.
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
    // The <= lets a trailing '&' yield one final empty part, which is skipped. at then passes the
    // end and the loop stops.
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
  // Creating any client runs the libcurl global setup before its first request.
  GlobalInit();
}

namespace {

// One request's easy handle and what its callbacks fill.
struct Request {
  // t holds pointers into this object (reply.body, and &t is handed to libcurl), so copying is
  // deleted. The destructor frees the easy handle and the header list.
  explicit Request(const base::Context& ctx, size_t maxBody) : t{&ctx, &reply.body, maxBody} {}
  Request(const Request&) = delete;
  ~Request() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
  ProviderClient::Reply reply;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  CURL* h = nullptr;
};

bool Setup(Request& r, const std::string& method, const std::string& url, const std::string& body,
           std::chrono::milliseconds timeout) {
  // Fails only when libcurl cannot create an easy handle; the caller then reports that no handle
  // could be made.
  r.h = curl_easy_init();
  if (!r.h) return false;
  CURL* h = r.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r.errbuf);
  // Keeps libcurl from using signals, which matters because requests may run on any thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 also over TLS, where libcurl would otherwise offer HTTP/2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Each request opens a new connection and closes it afterwards.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Bounds the whole transfer, connect included, to the client's timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.t);
  // Progress reporting must be switched on, or OnProgress is never called and cancellation goes
  // unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &r.t);
  if (method == "POST") {
    r.headers = curl_slist_append(r.headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl reads the body from the caller's buffer while the transfer runs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  return true;
}

base::Result<ProviderClient::Reply> Outcome(Request& r, CURLcode rc, const base::Context& ctx,
                                            const std::string& method, const std::string& url,
                                            size_t maxBody) {
  // The status stays 0 when no response line arrived.
  curl_easy_getinfo(r.h, CURLINFO_RESPONSE_CODE, &r.reply.status);
  // Cancellation is checked first, so an abort caused by the context reports the context's error.
  // Any other abort falls through to the generic message below.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
    return base::Wrap(ctx.Err(), fmt::format("{} \"{}\"", method, url));
  if (rc == CURLE_WRITE_ERROR && r.t.tooLarge)
    return base::Errorf("{} \"{}\": reply larger than {} bytes", method, url, maxBody);
  if (rc != CURLE_OK)
    return base::Errorf("{} \"{}\": {}", method, url,
                        r.errbuf[0] ? r.errbuf : curl_easy_strerror(rc));
  return std::move(r.reply);
}

// One transfer on a multi handle of its own, driven from a strand: libcurl
// says which sockets it waits on and when it wants its timeout (the socket
// and timer callbacks), and the strand's descriptors and timer call it back.
// Everything here runs on that strand.
class MultiTransfer {
 public:
  // If curl_multi_init fails, multi_ stays null and Run reports CURLE_FAILED_INIT.
  explicit MultiTransfer(asio::any_io_executor strand)
      : ex_(strand), timer_(strand), wake_(strand), multi_(curl_multi_init()) {
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  // The easy handle is detached before the multi handle is freed. alive_ is cleared so a timer
  // completion already queued does not call into a destroyed object.
  ~MultiTransfer() {
    if (easy_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
    // What libcurl did not hand back: let go of the descriptors (libcurl
    // closes them) and end every wait that may still come.
    for (auto& [fd, w] : socks_) Forget(*w);
    *alive_ = false;
    timer_.cancel();
  }

  // The transfer's result, or none when ctx ended first.
  asio::awaitable<std::optional<CURLcode>> Run(CURL* easy, base::Context ctx) {
    if (!multi_ || curl_multi_add_handle(multi_, easy) != CURLM_OK)
      co_return std::optional<CURLcode>(CURLE_FAILED_INIT);
    easy_ = easy;
    // Wakes the loop when the context ends. The loop rechecks both conditions after each wake.
    // Adding the handle makes libcurl ask for a timeout, which starts the transfer through Timer.
    base::Subscription sub = ctx.OnDone([w = &wake_] { w->Notify(); });
    while (!result_ && !ctx.Done()) co_await wake_.Wait();
    co_return result_;
  }

 private:
  // want holds libcurl's latest CURL_POLL mask. reading and writing mark a pending wait so Arm
  // never starts a second wait of the same kind. gone makes completions that arrive after Forget
  // do nothing. Handlers share ownership, so a Watch outlives its map entry.
  struct Watch {
    explicit Watch(asio::any_io_executor ex, int fd) : d(ex, fd) {}
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false, writing = false, gone = false;
  };

  static void Forget(Watch& w) {
    w.gone = true;
    boost::system::error_code ec;
    // release() gives the descriptor up without closing it, because the sockets belong to libcurl.
    w.d.cancel(ec);
    (void)w.d.release();
  }

  // Static trampolines for libcurl's C callbacks; the user pointer is this object, and returning 0
  // tells libcurl all went well.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<MultiTransfer*>(self)->Socket(fd, what);
    return 0;
  }
  static int OnTimer(CURLM*, long ms, void* self) {
    static_cast<MultiTransfer*>(self)->Timer(ms);
    return 0;
  }

  void Socket(curl_socket_t fd, int what) {
    auto it = socks_.find(fd);
    // CURL_POLL_REMOVE means libcurl no longer watches fd, so its waits are ended and its entry
    // dropped.
    if (what == CURL_POLL_REMOVE) {
      if (it != socks_.end()) {
        Forget(*it->second);
        socks_.erase(it);
      }
      return;
    }
    if (it == socks_.end()) it = socks_.emplace(fd, std::make_shared<Watch>(ex_, fd)).first;
    it->second->want = what;
    Arm(fd, it->second);
  }

  void Arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    // Each completion reports the event to libcurl and then re-arms from the current want, unless
    // Act made libcurl remove the socket.
    auto wait = [this, fd, w](bool read) {
      (read ? w->reading : w->writing) = true;
      w->d.async_wait(
          read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
          [this, fd, w, read](const boost::system::error_code& ec) {
            (read ? w->reading : w->writing) = false;
            if (w->gone || ec) return;
            Act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            if (!w->gone) Arm(fd, w);
          });
    };
    if ((w->want & CURL_POLL_IN) && !w->reading) wait(true);
    if ((w->want & CURL_POLL_OUT) && !w->writing) wait(false);
  }

  void Timer(long ms) {
    timer_.cancel();
    // A negative ms is libcurl asking to delete its timer. The cancel above already did that, and
    // the cancelled handler sees operation_aborted and returns.
    if (ms < 0) return;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
      if (ec || !*alive) return;
      Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void Act(curl_socket_t fd, int events) {
    int running = 0;
    // Passes the ready socket, or CURL_SOCKET_TIMEOUT, to libcurl. Then the finished-transfer
    // messages are drained; with the single easy handle, one DONE message sets result_ and wakes
    // Run.
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      result_ = m->data.result;
      wake_.Notify();
    }
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  libp2p::core::AsyncSignal wake_;
  CURLM* multi_;
  CURL* easy_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> socks_;
  std::optional<CURLcode> result_;
  // Shared with timer handlers, which may run after this object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// (An optional: what co_spawn hands back must be default-constructible.)
asio::awaitable<std::optional<base::Result<ProviderClient::Reply>>> FetchOnStrand(
    base::Context ctx, std::string method, std::string url, std::string body, size_t maxBody,
    std::chrono::milliseconds timeout) {
  using R = base::Result<ProviderClient::Reply>;
  Request r(ctx, maxBody);
  if (!Setup(r, method, url, body, timeout)) co_return R(base::New("curl: cannot make a handle"));
  std::optional<CURLcode> rc;
  {
    // The block destroys the MultiTransfer before Outcome reads the handle, so the easy handle is
    // already out of the multi handle and the sockets have been let go.
    MultiTransfer m(co_await asio::this_coro::executor);
    rc = co_await m.Run(r.h, ctx);
  }
  // No result means the context ended first. That maps to the abort code, which Outcome turns into
  // the context's error.
  co_return Outcome(r, rc.value_or(CURLE_ABORTED_BY_CALLBACK), ctx, method, url, maxBody);
}

}  // namespace

// Blocks the calling thread for up to timeout_. A context that is already done fails at once,
// without opening a connection.
base::Result<ProviderClient::Reply> ProviderClient::Do(const base::Context& ctx,
                                                       const std::string& method,
                                                       const std::string& url,
                                                       const std::string& body,
                                                       size_t maxBody) const {
  if (ctx.Done()) return base::Wrap(ctx.Err(), fmt::format("{} \"{}\"", method, url));
  Request r(ctx, maxBody);
  if (!Setup(r, method, url, body, timeout_)) return base::New("curl: cannot make a handle");
  return Outcome(r, curl_easy_perform(r.h), ctx, method, url, maxBody);
}

asio::awaitable<base::Result<ProviderClient::Reply>> ProviderClient::Fetch(base::Context ctx,
                                                                           std::string method,
                                                                           std::string url,
                                                                           std::string body,
                                                                           size_t maxBody) const {
  if (ctx.Done()) co_return base::Wrap(ctx.Err(), fmt::format("{} \"{}\"", method, url));
  // A new strand per call keeps all of this transfer's socket and timer callbacks serialized.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto r = co_await asio::co_spawn(
      strand,
      FetchOnStrand(ctx, std::move(method), std::move(url), std::move(body), maxBody, timeout_),
      asio::use_awaitable);
  // FetchOnStrand co_returns a value on each of its paths, so r holds one here.
  co_return std::move(*r);
}

base::Error AddProvider(const ProviderClient& c, const std::vector<std::string>& servers,
                        const base::Context& ctx, const libp2p::core::AddrInfo& self) {
  // No servers is no error. Otherwise servers are tried in order, and the first that answers ends
  // the loop.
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
  // Every server failed, and their errors are reported together. For servers {a, b}, a's error
  // comes first.
  return base::Join(errs);
}

namespace {

// One server's answer to a lookup: the record, or why there is none.
base::Result<libp2p::core::AddrInfo> ParseLookup(const std::string& url,
                                                 const ProviderClient::Reply& r,
                                                 const mlog::Logger& log) {
  if (r.status != 200) return base::Errorf("[{}]{}: {}", "GET", url, r.status);
  auto env = ParseStdResponse(r.body);
  if (!env.ok()) return base::Wrap(env.error(), "failed to parse response");
  // A nonzero code makes the server's own message the error.
  if (env->Code != 0) return base::New(env->Message);
  log.Debugf("[{}]{} get data: {}", "GET", url, env->Data);
  auto info = libp2p::core::AddrInfo::FromJson(env->Data);
  if (!info.ok()) return base::Wrap(info.error(), "failed to scan response data");
  return std::move(*info);
}

}  // namespace

base::Result<std::optional<libp2p::core::AddrInfo>> GetProvider(
    const ProviderClient& c, const std::vector<std::string>& servers, const base::Context& ctx,
    const libp2p::core::PeerId& id, const mlog::Logger& log) {
  // An empty list gives an empty optional, not an error. With servers present, the result is
  // either a record or the joined errors, never an empty optional.
  if (servers.empty()) return std::optional<libp2p::core::AddrInfo>();
  std::vector<base::Error> errs;
  for (const auto& s : servers) {
    auto url = JoinURLPath(s, "/provider/get");
    if (!url.ok()) {
      errs.push_back(base::Wrap(url.error(), "failed to join URL path"));
      continue;
    }
    auto r = c.Do(ctx, "GET", SetQueryParam(*url, "id", id.ToString()), "", kMaxProviderReply);
    auto info =
        r.ok() ? ParseLookup(*url, *r, log) : base::Result<libp2p::core::AddrInfo>(r.error());
    if (info.ok()) return std::optional<libp2p::core::AddrInfo>(std::move(*info));
    errs.push_back(info.error());
  }
  return base::Join(errs);
}

// Same lookup as GetProvider, awaiting Fetch. c and log are raw pointers used across suspensions,
// so they must outlive the coroutine.
asio::awaitable<base::Result<std::optional<libp2p::core::AddrInfo>>> GetProviderAsync(
    const ProviderClient* c, std::vector<std::string> servers, base::Context ctx,
    libp2p::core::PeerId id, const mlog::Logger* log) {
  using R = base::Result<std::optional<libp2p::core::AddrInfo>>;
  if (servers.empty()) co_return R(std::optional<libp2p::core::AddrInfo>());
  std::vector<base::Error> errs;
  for (const auto& s : servers) {
    auto url = JoinURLPath(s, "/provider/get");
    if (!url.ok()) {
      errs.push_back(base::Wrap(url.error(), "failed to join URL path"));
      continue;
    }
    auto r = co_await c->Fetch(ctx, "GET", SetQueryParam(*url, "id", id.ToString()), "",
                               kMaxProviderReply);
    auto info =
        r.ok() ? ParseLookup(*url, *r, *log) : base::Result<libp2p::core::AddrInfo>(r.error());
    if (info.ok()) co_return R(std::optional<libp2p::core::AddrInfo>(std::move(*info)));
    errs.push_back(info.error());
  }
  co_return R(base::Join(errs));
}

}  // namespace nexmesh2::daemon
