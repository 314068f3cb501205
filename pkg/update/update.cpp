/*
 * Fetches the list of available versions from the update server and downloads a new executable
 * over the running one. GetVersion reads a size-capped JSON reply and decodes each record with
 * Version::FromJSON, whose errors use Go's json wording. DoUpdateByURL takes the process-wide
 * UpdateSlot and creates a temporary file in the working directory. It hands that file to the
 * shared ProgressWriter's writeFile, which streams the body through curl callbacks while counting
 * bytes, then syncs the file and renames it onto the executable's path. The shared counters can be
 * read as progress during a download and are cleared by ResetUpdateProgress.
 */
#include "pkg/update/update.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <atomic>
#include <mutex>

#include "internal/global/global.h"
#include "pkg/systemd/systemd.h"

namespace pkg::update {

const base::Error ErrBadStatus = base::New("bad status");
const base::Error ErrUpdateRunning = base::New("another update is in progress");

namespace {
// Set while some thread holds the update slot; exchange takes it atomically across threads.
std::atomic<bool> updating{false};
// Counts the slots the current thread holds, so a thread that already holds the slot can take it
// again.
thread_local int slotsHeld = 0;
}  // namespace

// Held when this thread already holds a slot or when exchange found the flag clear and set it;
// another thread then sees true and gets held_ false.
UpdateSlot::UpdateSlot() : held_(slotsHeld > 0 || !updating.exchange(true)) {
  if (held_) ++slotsHeld;
}

UpdateSlot::~UpdateSlot() {
  // Only the thread's outermost slot clears the flag.
  if (held_ && --slotsHeld == 0) updating.store(false);
}

namespace {

// The 4 MiB cap on a getVersion reply body.
constexpr size_t kMaxVersionReply = 4 * 1024 * 1024;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

std::once_flag curlInit;

// An easy handle for HTTPS only, certificates verified, no redirects.
Curl NewHandle(const std::string& url, char* errbuf) {
  // curl_global_init runs once per process, before the first handle, whichever thread gets there
  // first.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL keeps curl from using signals, which a multi-threaded process needs.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Only https transfers are allowed, and redirect following is not turned on, so a 3xx arrives as
  // its own status.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty CA file setting leaves curl's default certificate store in use.
  if (auto ca = internal::global::UpdateCAFile(); !ca.empty())
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca.c_str());
  return h;
}

base::Error CurlError(CURLcode rc, const char* errbuf, const std::string& url) {
  // Prefers the detailed text in curl's error buffer and falls back to the generic text for the
  // code.
  std::string what = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  return base::Errorf("Get \"{}\": {}", url, what);
}

// The reason phrases Go prints for a status when the server sent none.
std::string StatusText(long code) {
  // Any other code gives an empty phrase, so the status reads, for example, "418 " with a trailing
  // space.
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
  }
  return "";
}

struct Download {
  const base::Context* ctx = nullptr;
  ProgressWriter* progress = nullptr;
  FILE* file = nullptr;
  CURL* handle = nullptr;
  std::string status;  // "404 Not Found", from the last status line
  // refused is set when the body callback sees a non-200 code; writeFailed is set when fwrite
  // wrote less than it was given.
  bool refused = false;
  bool writeFailed = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string_view line(data, size * n);
  // curl passes every header line, including the status lines of intermediate responses, so status
  // ends with the last one: "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found".
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    d->status = std::string(rest);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  long code = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &code);
  // Returning 0 makes curl stop with a write error; refused lets writeFile report the HTTP status
  // instead.
  if (code != 200) {
    d->refused = true;
    return 0;  // nothing of an error page reaches the file
  }
  // Total is filled once, at the first body chunk while nothing has been counted yet; an unknown
  // length stores -1.
  if (d->progress->Downloaded.load() == 0 && d->progress->Total.load() == 0) {
    curl_off_t len = -1;
    curl_easy_getinfo(d->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    d->progress->Total.store(len < 0 ? -1 : int64_t(len));
  }
  size_t bytes = size * n;
  if (fwrite(data, 1, bytes, d->file) != bytes) {
    d->writeFailed = true;
    return 0;
  }
  // Counts only bytes that reached the file.
  d->progress->Write(data, bytes);
  return bytes;
}

// Called by curl at least once a second, even while nothing arrives.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  // Returning non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK; since curl calls this
  // even during stalls, a cancelled context stops a stalled download.
  return d->ctx->Done() ? 1 : 0;
}

struct Collected {
  std::string body;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  // Rejects the chunk that would cross the cap, so the body never exceeds kMaxVersionReply.
  if (c->body.size() + size * n > kMaxVersionReply) {
    c->tooLarge = true;
    return 0;
  }
  c->body.append(data, size * n);
  return size * n;
}

base::Result<base::gojson::Time> TimeField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // An absent or null key gives the zero time.
  if (it == j.end() || it->is_null()) return base::gojson::Time{};
  if (!it->is_string())
    return base::Errorf(
        "json: cannot unmarshal {} into Go struct field Version.{} of type time.Time",
        it->type_name(), key);
  auto t = base::gojson::ParseRFC3339(it->get<std::string>());
  if (!t) return t.error();
  return *t;
}

}  // namespace

nlohmann::ordered_json Version::ToJSON() const {
  nlohmann::ordered_json j;
  j["ID"] = ID;
  j["CreatedAt"] = base::gojson::FormatRFC3339Nano(CreatedAt);
  j["UpdatedAt"] = base::gojson::FormatRFC3339Nano(UpdatedAt);
  // DeletedAt holds whatever JSON arrived; dumping it and parsing the text again turns it into
  // ordered_json.
  j["DeletedAt"] = nlohmann::ordered_json::parse(DeletedAt.dump());
  j["version"] = VersionText;
  j["versionName"] = VersionName;
  j["url"] = URL;
  j["os"] = Os;
  j["update"] = Update;
  return j;
}

base::Result<Version> Version::FromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return base::Errorf("json: cannot unmarshal {} into Go value of type update.Version",
                        j.type_name());
  Version v;
  auto str = [&j](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
      return base::Errorf(
          "json: cannot unmarshal {} into Go struct field Version.{} of type string",
          it->type_name(), key);
    out = it->get<std::string>();
    return {};
  };
  // Only JSON integers are accepted; 1.5 or "1" give the Go-style type error.
  if (auto it = j.find("ID"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return base::Errorf("json: cannot unmarshal {} into Go struct field Version.ID of type int",
                          it->type_name());
    v.ID = it->get<int64_t>();
  }
  auto c = TimeField(j, "CreatedAt");
  if (!c) return c.error();
  v.CreatedAt = *c;
  auto u = TimeField(j, "UpdatedAt");
  if (!u) return u.error();
  v.UpdatedAt = *u;
  // DeletedAt is taken as it is, of any JSON type, including null.
  if (auto it = j.find("DeletedAt"); it != j.end()) v.DeletedAt = *it;
  // Each string field is optional; the first one holding a non-string value ends decoding with its
  // error.
  for (auto [key, out] : {std::pair{"version", &v.VersionText},
                          {"versionName", &v.VersionName},
                          {"url", &v.URL},
                          {"os", &v.Os},
                          {"update", &v.Update}})
    if (auto err = str(key, *out)) return err;
  return v;
}

base::Result<std::vector<Version>> GetVersion() {
  std::string url = internal::global::UpdateServer() + "/getVersion?os=linux";
  char errbuf[CURL_ERROR_SIZE] = {};
  Curl h = NewHandle(url, errbuf);
  if (!h) return base::Wrap(base::New("curl: no handle"), "http get err");
  Collected got;
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &got);
  CURLcode rc = curl_easy_perform(h.get());
  // Checked before rc, since the abort from Collect also makes curl_easy_perform return an error.
  if (got.tooLarge) return base::Wrap(base::New("reply larger than 4 MiB"), "read body err");
  if (rc != CURLE_OK) return base::Wrap(CurlError(rc, errbuf, url), "http get err");
  // With exceptions off, bad input yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(got.body, nullptr, false);
  if (j.is_discarded())
    return base::Wrap(base::New("invalid character in JSON reply"), "unmarshal err");
  if (!j.is_object()) return base::Wrap(base::New("reply is not a JSON object"), "unmarshal err");
  Response r;
  // Fields of the wrong type are ignored; a missing or non-integer code leaves 0, which then fails
  // the code check.
  if (auto it = j.find("code"); it != j.end() && it->is_number_integer())
    r.Code = it->get<int64_t>();
  if (auto it = j.find("msg"); it != j.end() && it->is_string()) r.Msg = it->get<std::string>();
  // The key is read as spelled, "recourds"; an absent or non-array value gives no records.
  if (auto it = j.find("recourds"); it != j.end() && it->is_array()) {
    for (const auto& rec : *it) {
      auto v = Version::FromJSON(rec);
      if (!v) return base::Wrap(v.error(), "unmarshal err");
      r.Records.push_back(std::move(*v));
    }
  }
  // Only code 1 passes. Any other code returns an error whose cause is ErrBadStatus and whose text
  // includes the server's msg.
  if (r.Code != 1)
    return base::WithCause(fmt::format("get version err:{} {}", ErrBadStatus.Message(), r.Msg),
                           ErrBadStatus);
  return r.Records;
}

size_t ProgressWriter::Write(const void*, size_t n) {
  Downloaded.fetch_add(int64_t(n));
  return n;
}

std::string ProgressWriter::PrintProgress() const {
  // With Total 0 and nothing downloaded this is 0/0, giving "NaN", and Total 0 with bytes gives
  // "+Inf". Total -1 (unknown length) gives a negative value: 500 bytes gives -50000.00.
  double p = double(Downloaded.load()) / double(Total.load()) * 100;
  if (std::isnan(p)) return "NaN";
  if (std::isinf(p)) return p > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", p);
}

base::Error ProgressWriter::writeFile(const std::string& url, FILE* tmpFile,
                                      const std::string& exePath, const std::string& tmpName,
                                      const base::Context& ctx) {
  // Whatever ends the download early, no partly written executable stays.
  struct RemoveUnlessRenamed {
    // Refers to the caller's tmpName, which outlives this guard.
    const std::string& name;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{tmpName};
  // Owns the file from here, so every early return closes it. It is destroyed before cleanup, so
  // the file is closed before the unlink.
  std::unique_ptr<FILE, int (*)(FILE*)> tmpGuard(tmpFile, std::fclose);
  FILE* tmp = tmpFile;
  char errbuf[CURL_ERROR_SIZE] = {};
  Curl h = NewHandle(url, errbuf);
  if (!h) return base::New("curl: no handle");
  Download d;
  d.ctx = &ctx;
  d.progress = this;
  d.file = tmp;
  d.handle = h.get();
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(h.get());
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  // A non-200 final code counts as refused even when no body byte arrived, as with an empty error
  // reply.
  if (d.refused || (rc == CURLE_OK && code != 200)) {
    std::string status = d.status;
    // When the server sent no reason phrase, for example just "404", StatusText supplies one: "404
    // Not Found".
    if (status.empty() || status == std::to_string(code))
      status = fmt::format("{} {}", code, StatusText(code));
    return base::WithCause(fmt::format("{}: {}", ErrBadStatus.Message(), status), ErrBadStatus);
  }
  if (d.writeFailed) return base::Errorf("write {}: {}", tmpName, std::strerror(errno));
  // The abort is reported as cancellation only when the context has actually ended.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
    return base::Wrap(base::ErrCanceled, "download cancelled");
  if (rc != CURLE_OK) return CurlError(rc, errbuf, url);
  // For an empty body OnBody never ran, so Total is taken from the headers here.
  if (Total.load() == 0 && Downloaded.load() == 0) {
    curl_off_t len = -1;
    curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    Total.store(len < 0 ? -1 : int64_t(len));
  }
  // The data reach the disk before the rename makes this file the executable.
  if (fflush(tmp) != 0 || fsync(fileno(tmp)) != 0)
    return base::Errorf("write {}: {}", tmpName, std::strerror(errno));
  // release hands the FILE back so it is closed exactly once and its close error can be checked.
  if (std::fclose(tmpGuard.release()) != 0)
    return base::Errorf("close {}: {}", tmpName, std::strerror(errno));
  std::error_code ec;
  // The rename replaces exePath in one step; only after it succeeds does cleanup stop removing the
  // temporary file.
  std::filesystem::rename(tmpName, exePath, ec);
  if (ec) return base::Errorf("rename {} {}: {}", tmpName, exePath, ec.message());
  cleanup.renamed = true;
  return {};
}

ProgressWriter& updateProgress() {
  // A single ProgressWriter for the process, so progress queries see whichever download is
  // running.
  static ProgressWriter current;
  return current;
}

void ResetUpdateProgress() {
  updateProgress().Total.store(0);
  updateProgress().Downloaded.store(0);
}

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("readlink /proc/self/exe: {}", ec.message());
  return pkg::systemd::ExecutableFromLink(p.string());
}

base::Result<std::string> DoUpdateByURL(const std::string& url, const std::string& version,
                                        const base::Context& ctx) {
  UpdateSlot slot;
  // A concurrent second update returns at once without touching any file.
  if (!slot.Held()) return ErrUpdateRunning;
  // The download path always names the linux-arm build under url.
  std::string download = fmt::format("{}/{}-{}/vadarediz", url, "linux", "arm");
  // The version names a file in the working directory: one plain element.
  if (version.empty() || version == "." || version == ".." ||
      version.find('/') != std::string::npos || version.find('\0') != std::string::npos)
    return base::Errorf("invalid version \"{}\"", version);
  // A relative name, so the temporary file is created in the working directory.
  std::string tmpName = fmt::format("zarvex-{}-{}-{}", "linux", "arm", version);
  FILE* f = std::fopen(tmpName.c_str(), "w+");
  if (!f)
    return base::Wrap(base::Errorf("open {}: {}", tmpName, std::strerror(errno)),
                      "create file err");
  (void)chmod(tmpName.c_str(), 0775);
  auto exe = ExecutablePath();
  if (!exe) {
    std::fclose(f);
    ::unlink(tmpName.c_str());
    return base::Wrap(exe.error(), "get executable path err");
  }
  // From here writeFile owns f, closing it and removing tmpName on every failure.
  if (auto err = updateProgress().writeFile(download, f, *exe, tmpName, ctx)) return err;
  // The path the new file was renamed onto.
  return *exe;
}

}  // namespace pkg::update
