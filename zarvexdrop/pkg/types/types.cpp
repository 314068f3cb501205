/*
 * Holds the transfer-task store: limits from settings, name checks, JSON encoding and decoding of
 * tasks, an error logger, and TransferManager. The manager keeps tasks in an id-keyed map under mu
 * together with a running chunk total, and AddTask enforces the task and chunk limits. Adds are
 * saved asynchronously: AddTask bumps a requested counter, and a background thread saves the whole
 * registry once per batch of requests. RemoveTask and SaveTasks write synchronously instead. Every
 * write replaces the store file through a temporary one and holds one process-wide mutex. Loading
 * streams the file and decodes one task at a time under size and count limits.
 */
#include "zarvexdrop/pkg/types/types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/global/global.h"

namespace zarvexdrop::types {

namespace fs = std::filesystem;
namespace gj = base::gojson;

namespace {

// Only a full decimal string greater than zero is used. "0", "-3", "12x", an empty string or an
// overflowing value all give the fallback, while "2" gives 2.
int64_t PositiveSetting(const char* name, int64_t fallback) {
  const std::string v = internal::global::Setting(name, "");
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (!v.empty() && r.ec == std::errc() && r.ptr == v.data() + v.size() && n > 0) return n;
  return fallback;
}

}  // namespace

// Each of the three limits falls back to its own default on its own.
Limits LimitsFromEnvironment() {
  return {PositiveSetting("VZ_DROP_MAX_TASKS", kDefaultMaxTasks),
          PositiveSetting("VZ_DROP_MAX_CHUNKS", kDefaultMaxChunks),
          PositiveSetting("VZ_DROP_MAX_TOTAL_CHUNKS", kDefaultMaxTotalChunks)};
}

const base::Error ErrTooManyTasks = base::New("too many transfer tasks");
const base::Error ErrTooManyChunks = base::New("too many chunks in all transfer tasks");

// Accepts one path element of 1 to 255 bytes, with no slash and no NUL, that is neither "." nor
// "..". "..." passes and "a/b" fails.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void RemoveChunkDir(const std::string& dir, const std::string& id) {
  // Ids come from requests or from the store file: only a single name element
  // is ever joined under the upload directory, and a merged file that happens
  // to carry the id as its name is not a chunk directory.
  if (dir.empty() || !ValidName(id)) return;
  const fs::path p = fs::path(dir) / id;
  std::error_code ec;
  // symlink_status does not follow links, so a symlink or a regular file carrying the id as its
  // name is left alone. If the status cannot be read, ec is set and the type is not a directory,
  // so nothing is removed.
  if (!fs::is_directory(fs::symlink_status(p, ec))) return;
  // Errors during removal are dropped through ec, so a directory removed only in part raises no
  // error.
  fs::remove_all(p, ec);
}

namespace {

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// The key is written without escaping, so only fixed literal keys are passed in. Every key after
// the first is preceded by a comma.
void AppendKey(std::string& out, const char* key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

}  // namespace

// Keys are written in the order index, offset, size, uploaded, the same names DecodeTask reads
// back.
void AppendChunksJSON(std::string& out, const std::vector<Chunk>& chunks) {
  out.push_back('[');
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (i) out.push_back(',');
    out.push_back('{');
    AppendKey(out, "index", true);
    AppendInt(out, c.Index);
    AppendKey(out, "offset");
    AppendInt(out, c.Offset);
    AppendKey(out, "size");
    AppendInt(out, c.Size);
    AppendKey(out, "uploaded");
    out += c.Uploaded ? "true" : "false";
    out.push_back('}');
  }
  out.push_back(']');
}

// The caller holds the task's Mu, as EncodeStore does with a shared lock. The error key appears
// only when the text is not empty, and both times are written in RFC 3339 with nanoseconds.
void AppendTaskJSONLocked(std::string& out, const TransferTask& t) {
  out.push_back('{');
  AppendKey(out, "id", true);
  gj::AppendString(out, t.ID);
  AppendKey(out, "file_name");
  gj::AppendString(out, t.FileName);
  AppendKey(out, "file_size");
  AppendInt(out, t.FileSize);
  AppendKey(out, "status");
  gj::AppendString(out, t.Status);
  AppendKey(out, "progress");
  AppendInt(out, t.Progress);
  AppendKey(out, "speed");
  gj::AppendFloat(out, t.Speed);
  AppendKey(out, "start_time");
  gj::AppendString(out, gj::FormatRFC3339Nano(t.StartTime));
  AppendKey(out, "end_time");
  gj::AppendString(out, gj::FormatRFC3339Nano(t.EndTime));
  if (!t.Error.empty()) {
    AppendKey(out, "error");
    gj::AppendString(out, t.Error);
  }
  AppendKey(out, "chunks");
  AppendChunksJSON(out, t.Chunks);
  AppendKey(out, "file_hash");
  gj::AppendString(out, t.FileHash);
  out.push_back('}');
}

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values. Only
// ASCII letters change.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Finds key in a JSON object the way Go's decoder does: an exact match first,
// then a case-insensitive one. Null values count as absent.
const nlohmann::json* Field(const nlohmann::json& j, const std::string& key) {
  auto it = j.find(key);
  if (it == j.end()) {
    for (auto i = j.begin(); i != j.end(); ++i) {
      // key is always a lowercase literal, so comparing it with the lowered object key gives a
      // case-insensitive match. The first such key in the object's iteration order wins.
      if (Lower(i.key()) == key) {
        it = i;
        break;
      }
    }
  }
  // Null and absent are treated alike, so a null field leaves the target at its earlier value.
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error TypeError(const std::string& key, const char* want) {
  return base::Errorf("json: cannot unmarshal into Go struct field .{} of type {}", key, want);
}

// An absent or null key leaves out unchanged and succeeds. A value of another type fails with the
// field's name.
base::Error GetString(const nlohmann::json& j, const std::string& key, std::string& out) {
  const auto* v = Field(j, key);
  if (!v) return base::Error();
  if (!v->is_string()) return TypeError(key, "string");
  out = v->get<std::string>();
  return base::Error();
}

base::Error GetInt(const nlohmann::json& j, const std::string& key, int64_t& out) {
  const auto* v = Field(j, key);
  if (!v) return base::Error();
  // Only integer JSON numbers are accepted, so 1.5 or "12" fails.
  if (!v->is_number_integer()) return TypeError(key, "int64");
  out = v->get<int64_t>();
  return base::Error();
}

base::Error GetTime(const nlohmann::json& j, const std::string& key, gj::Time& out) {
  const auto* v = Field(j, key);
  if (!v) return base::Error();
  if (!v->is_string()) return TypeError(key, "time.Time");
  // A string that does not parse as RFC 3339 returns the parser's own error.
  auto t = gj::ParseRFC3339(v->get<std::string>());
  if (!t.ok()) return t.error();
  out = *t;
  return base::Error();
}

}  // namespace

// Fields are read one at a time, and the first error stops the decode with t partly filled. Keys
// not listed are ignored, and absent ones keep t's current values.
base::Error DecodeTask(const nlohmann::json& j, TransferTask& t) {
  if (!j.is_object()) return base::New("json: cannot unmarshal into Go value of type types.TransferTask");
  if (auto e = GetString(j, "id", t.ID)) return e;
  if (auto e = GetString(j, "file_name", t.FileName)) return e;
  if (auto e = GetInt(j, "file_size", t.FileSize)) return e;
  if (auto e = GetString(j, "status", t.Status)) return e;
  if (auto e = GetInt(j, "progress", t.Progress)) return e;
  // speed accepts integers as well as floats.
  if (const auto* v = Field(j, "speed")) {
    if (!v->is_number()) return TypeError("speed", "float64");
    t.Speed = v->get<double>();
  }
  if (auto e = GetTime(j, "start_time", t.StartTime)) return e;
  if (auto e = GetTime(j, "end_time", t.EndTime)) return e;
  if (auto e = GetString(j, "error", t.Error)) return e;
  if (auto e = GetString(j, "file_hash", t.FileHash)) return e;
  // The chunks array replaces t.Chunks only when present. A null element becomes a default Chunk,
  // and any other non-object element fails.
  if (const auto* v = Field(j, "chunks")) {
    if (!v->is_array()) return TypeError("chunks", "[]types.Chunk");
    std::vector<Chunk> chunks;
    chunks.reserve(v->size());
    for (const auto& cj : *v) {
      Chunk c;
      if (!cj.is_null()) {
        if (!cj.is_object()) return TypeError("chunks", "types.Chunk");
        if (auto e = GetInt(cj, "index", c.Index)) return e;
        if (auto e = GetInt(cj, "offset", c.Offset)) return e;
        if (auto e = GetInt(cj, "size", c.Size)) return e;
        if (const auto* u = Field(cj, "uploaded")) {
          if (!u->is_boolean()) return TypeError("uploaded", "bool");
          c.Uploaded = u->get<bool>();
        }
      }
      chunks.push_back(c);
    }
    t.Chunks = std::move(chunks);
  }
  return base::Error();
}

// Writes one line to stderr of the form time=<local time with milliseconds and offset> level=ERROR
// msg="<quoted>". The whole line is built first and then written with a single insertion.
void LogError(std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm lt;
  localtime_r(&secs, &lt);
  char ts[64];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &lt);
  char zone[32];
  // The offset is in seconds east of UTC. For example, 19800 becomes "+05:30" (19800/3600 = 5 and
  // 19800/60 % 60 = 30), and 0 becomes "Z".
  long off = lt.tm_gmtoff;
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(std::labs(off) / 3600),
                  static_cast<int>((std::labs(off) / 60) % 60));
  }
  // Only quotes, backslashes and newlines are escaped. Other control bytes pass through as they
  // are.
  std::string quoted = "\"";
  for (char c : msg) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // The milliseconds are padded to three digits, so 7 becomes "007" and 45 becomes "045".
  std::string line = std::string("time=") + ts + "." + (ms < 10 ? "00" : ms < 100 ? "0" : "") +
                     std::to_string(ms) + zone + " level=ERROR msg=" + quoted + "\n";
  std::cerr << line << std::flush;
}

namespace {

// A function-local static shared by every manager in the process. It serializes all ReplaceFile
// calls made for the store.
std::mutex& StoreWriteMu() {
  static std::mutex mu;
  return mu;
}

std::string EncodeStore(const std::vector<TaskPtr>& tasks) {
  std::string out = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i) out.push_back(',');
    // Each task is locked only while it is encoded, so the snapshot is consistent per task but not
    // across tasks.
    std::shared_lock lk(tasks[i]->Mu);
    AppendTaskJSONLocked(out, *tasks[i]);
  }
  out += "]\n";
  return out;
}

// Replaces path with data through a temporary file in the same directory.
// Returns {create error, write error} so callers can tell them apart.
std::pair<base::Error, base::Error> ReplaceFile(const std::string& path, const std::string& data) {
  // The temporary file sits in the target's directory, so rename stays on one file system and
  // replaces the store in one step.
  fs::path p(path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // Created like the store itself (0666 before the umask), under a name no
  // other writer uses.
  static std::atomic<uint64_t> seq{0};
  // The name has the form ".<store name>.tmp-<pid>-<sequence>", for example
  // ".server_tasks.json.tmp-4242-0". RemoveStaleTemporaries reads the pid back from this prefix.
  std::string name = (dir / ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(seq.fetch_add(1))))
                         .string();
  // O_TRUNC empties any leftover file that has the same name.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {base::Errorf("open {}: {}", path, std::strerror(errno)), base::Error()};
  const char* b = data.data();
  size_t left = data.size();
  // Loops over short writes and retries on EINTR. Any other failure unlinks the temporary file and
  // returns a write error.
  while (left > 0) {
    ssize_t n = ::write(fd, b, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      ::unlink(name.c_str());
      return {base::Error(), err};
    }
    b += n;
    left -= static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the renamed file never exists without its contents. A
  // failing close also counts as a write error.
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
    auto err = base::Errorf("write {}: {}", path, std::strerror(errno));
    ::unlink(name.c_str());
    return {base::Error(), err};
  }
  // A failed rename leaves the old store in place and is reported as a create error.
  if (::rename(name.c_str(), path.c_str()) != 0) {
    auto err = base::Errorf("open {}: {}", path, std::strerror(errno));
    ::unlink(name.c_str());
    return {err, base::Error()};
  }
  return {};
}

}  // namespace

// An empty path turns persistence off. Both kinds of failure are logged rather than returned.
void saveTasksToFile(const std::vector<TaskPtr>& tasks, const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lk(StoreWriteMu());
  auto [createErr, writeErr] = ReplaceFile(path, EncodeStore(tasks));
  if (createErr) LogError("Failed to create task store file: " + createErr.Message());
  if (writeErr) LogError("Failed to save tasks to file: " + writeErr.Message());
}

TransferManager::TransferManager(std::string storePath, Limits limits)
    : storePath(std::move(storePath)), limits(limits) {
  // The writer thread starts last, after the member initializers, because it reads members such as
  // storePath and the counters.
  writer = std::thread([this] { WriterLoop(); });
}

// stopping is set under writerMu so the writer cannot miss the wakeup. WriterLoop saves any
// pending request before it exits, so the destructor returns only after the last add has been
// written.
TransferManager::~TransferManager() {
  {
    std::lock_guard lk(writerMu);
    stopping = true;
  }
  writerCv.notify_all();
  writer.join();
}

void TransferManager::WriterLoop() {
  std::unique_lock lk(writerMu);
  for (;;) {
    // Wakes when there are unwritten requests or on shutdown.
    writerCv.wait(lk, [&] { return stopping || requested != written; });
    // When stopping is set but requests are pending, the loop goes on to write them.
    if (requested == written) return;  // stopping with nothing pending
    // Many adds made before this point are saved in one write. Requests that arrive during the
    // write leave requested above upTo and cause another pass. For example, requested 5 and
    // written 2 give one write, after which written is 5.
    uint64_t upTo = requested;
    lk.unlock();
    // The registry as it is now: newer than or equal to every request so far.
    std::vector<TaskPtr> list;
    {
      // The registry lock is held only to copy the pointers. Encoding then locks each task on its
      // own.
      std::shared_lock rl(mu);
      list = ListLocked();
    }
    saveTasksToFile(list, storePath);
    lk.lock();
    written = upTo;
    writerCv.notify_all();
  }
}

// Waits only for requests made before the call. Later adds may still be unsaved when it returns.
void TransferManager::Flush() {
  std::unique_lock lk(writerMu);
  uint64_t target = requested;
  writerCv.wait(lk, [&] { return written >= target; });
}

// The caller holds mu. The shared pointers keep each task alive while it is encoded, even if it is
// removed meanwhile.
std::vector<TaskPtr> TransferManager::ListLocked() const {
  std::vector<TaskPtr> out;
  out.reserve(tasks.size());
  for (const auto& [id, t] : tasks) out.push_back(t);
  return out;
}

namespace {

// Temporary store files (ReplaceFile's names) of writers that no longer run:
// a process killed in the middle of a write leaves its file behind.
void RemoveStaleTemporaries(const std::string& storePath) {
  // The directory and the prefix are derived the same way ReplaceFile builds its temporary names.
  const fs::path p(storePath);
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const std::string prefix = "." + p.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    long pid = 0;
    const char* b = name.data() + prefix.size();
    // The pid is read from the digits right after the prefix.
    auto r = std::from_chars(b, name.data() + name.size(), pid);
    const bool ours = r.ec == std::errc() && pid == ::getpid();
    // A process counts as alive if kill with signal 0 succeeds, or if it fails with EPERM, which
    // means the process exists but belongs to another user. A name whose pid does not parse is
    // neither ours nor alive, so it is removed.
    const bool alive = r.ec == std::errc() && pid > 0 &&
                       (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    if (ours || alive) continue;
    std::error_code rec;
    // Only regular files are removed, judged without following links.
    if (fs::is_regular_file(it->symlink_status(rec))) fs::remove(it->path(), rec);
  }
}

// Per task of the store: a generous allowance for its texts (each escaped at
// most six-fold) and fields; per chunk: the longest chunk object.
constexpr int64_t kStoreBytesPerTask = 20 << 10;
// Used by StoreSizeLimit to bound the store's size before it is read.
constexpr int64_t kStoreBytesPerChunk = 128;

// Each product is capped at INT64_MAX/2, so their sum cannot overflow. With 2 tasks and 5 chunks
// the limit is 2*20480 + 5*128 + 4096 = 45696 bytes.
int64_t StoreSizeLimit(const Limits& l) {
  const int64_t cap = INT64_MAX / 2;
  const int64_t a = l.MaxTasks > cap / kStoreBytesPerTask ? cap : l.MaxTasks * kStoreBytesPerTask;
  const int64_t b =
      l.MaxTotalChunks > cap / kStoreBytesPerChunk ? cap : l.MaxTotalChunks * kStoreBytesPerChunk;
  return a + b + 4096;
}

// Ends reading the store; LoadTasks turns it into the error it returns.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

base::Error TransferManager::LoadTasksFromStore() {
  int fd = ::open(storePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing store is not an error: the registry stays as it is.
    if (errno == ENOENT) return base::Error();
    return base::Errorf("open {}: {}", storePath, std::strerror(errno));
  }
  // From here on, f owns fd and fclose closes it on every return. Only the fdopen failure path
  // closes fd by hand.
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "rb"), std::fclose);
  if (!f) {
    ::close(fd);
    return base::Errorf("open {}: {}", storePath, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("stat {}: {}", storePath, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", storePath);
  // Files that are not regular, or are larger than the limits allow, are refused before any
  // parsing.
  if (st.st_size > StoreSizeLimit(limits)) {
    return base::Errorf("read {}: {} bytes, more than the {} that the task limits allow", storePath,
                        st.st_size, StoreSizeLimit(limits));
  }

  // Each task is decoded as soon as its object ends and dropped from the
  // document, so memory holds one task's JSON at a time; the counts stop a
  // store past the limits while it is read.
  using Event = nlohmann::json::parse_event_t;
  std::unordered_map<std::string, TaskPtr> loaded;
  int64_t chunks = 0, tasksSeen = 0, values = 0;
  // A budget of values per task, reset after each task is decoded, so one oversized task cannot
  // run without bound.
  const int64_t maxValues = limits.MaxTotalChunks * 10 + 1024;
  auto cb = [&](int depth, Event ev, nlohmann::json& parsed) -> bool {
    // Depth 0 is the store array, depth 1 a task, depth 2 the chunks array and depth 3 a chunk.
    // Any deeper container is refused, and so is an object at the top level.
    if ((ev == Event::object_start || ev == Event::array_start) && depth > 3) {
      throw StoreError("task store nested deeper than its format");
    }
    if (ev == Event::object_start && depth == 0) {
      throw StoreError("json: cannot unmarshal object into Go value of type []*types.TransferTask");
    }
    if (++values > maxValues)
      throw StoreError("task store holds more values than the task limits allow");
    // Objects closing at depth 3 are counted as chunks across the whole file.
    if (ev == Event::object_end && depth == 3 && ++chunks > limits.MaxTotalChunks)
      throw StoreError("task store holds more chunks than the limit");
    // A task ends when a depth-1 element closes. That can be an object, an array or a scalar, and
    // scalars and arrays then fail in DecodeTask.
    const bool element =
        depth == 1 && (ev == Event::object_end || ev == Event::array_end || ev == Event::value);
    if (!element) return true;
    if (++tasksSeen > limits.MaxTasks)
      throw StoreError("task store holds more tasks than the limit");
    auto t = std::make_shared<TransferTask>();
    // A null element becomes a default task with an empty id. A later task with the same id
    // overwrites an earlier one.
    if (!parsed.is_null()) {
      if (auto err = DecodeTask(parsed, *t)) throw StoreError(err.Message());
    }
    loaded[t->ID] = std::move(t);
    values = 0;
    // Returning false drops the element from the parsed document, so j stays an empty array.
    return false;
  };
  // Syntax errors, including an empty file, throw here, and LoadTasks turns them into errors.
  nlohmann::json j = nlohmann::json::parse(f.get(), cb);
  // The only case left is a top-level scalar other than null, since a top-level object was already
  // refused in the callback.
  if (!j.is_null() && !j.is_array()) {
    return base::New("json: cannot unmarshal into Go value of type []*types.TransferTask");
  }
  if (::ferror(f.get())) return base::Errorf("read {}: {}", storePath, std::strerror(errno));

  // The chunk total is recounted from the tasks that were kept, so overwritten duplicates do not
  // count.
  int64_t total = 0;
  for (const auto& [id, t] : loaded) total += static_cast<int64_t>(t->Chunks.size());
  // The registry is replaced all at once, and only after the whole file has decoded.
  std::unique_lock lk(mu);
  tasks = std::move(loaded);
  totalChunks = total;
  return base::Error();
}

base::Error TransferManager::LoadTasks() {
  if (storePath.empty()) return base::Error();
  base::Error err;
  try {
    // Stale temporary files are removed before the store is read.
    RemoveStaleTemporaries(storePath);
    err = LoadTasksFromStore();
  } catch (const std::bad_alloc&) {
    err = base::New("out of memory");
  } catch (const std::exception& e) {
    err = base::New(e.what());
  } catch (...) {
    err = base::New("unknown failure");
  }
  // Any failure empties the registry, so the manager never holds a half-loaded store.
  if (err) {
    std::unique_lock lk(mu);
    tasks.clear();
    totalChunks = 0;
    LogError("Failed to load task store: " + err.Message());
  }
  return err;
}

base::Error TransferManager::SaveTasks() {
  if (storePath.empty()) return base::Error();
  std::shared_lock lk(mu);
  // Locks mu, then the store mutex, the same order as RemoveTask. WriterLoop releases mu before
  // taking the store mutex, so no thread takes them in the reverse order.
  std::lock_guard wl(StoreWriteMu());
  auto [createErr, writeErr] = ReplaceFile(storePath, EncodeStore(ListLocked()));
  return createErr ? createErr : writeErr;
}

base::Error TransferManager::AddTask(TaskPtr task) {
  {
    std::unique_lock lk(mu);
    auto it = tasks.find(task->ID);
    // Replacing an existing id leaves the count unchanged and takes the old task's chunks off the
    // total. With limits of 2 tasks and 5 chunks, a task of 3 chunks followed by a new one of 3
    // gives 6, which is refused. The task limit is checked first.
    const int64_t count = static_cast<int64_t>(tasks.size()) + (it == tasks.end() ? 1 : 0);
    const int64_t chunks =
        totalChunks - (it == tasks.end() ? 0 : static_cast<int64_t>(it->second->Chunks.size())) +
        static_cast<int64_t>(task->Chunks.size());
    if (count > limits.MaxTasks) return ErrTooManyTasks;
    if (chunks > limits.MaxTotalChunks) return ErrTooManyChunks;
    // The registry changes only after both checks pass, so a refused add leaves it untouched.
    totalChunks = chunks;
    tasks[task->ID] = std::move(task);
  }
  {
    // The request is queued after mu is released. AddTask returns before the write happens.
    std::lock_guard wl(writerMu);
    ++requested;
  }
  writerCv.notify_all();
  return base::Error();
}

// The returned pointer stays usable after the task is removed from the map.
std::pair<TaskPtr, bool> TransferManager::GetTask(const std::string& id) {
  std::shared_lock lk(mu);
  auto it = tasks.find(id);
  if (it == tasks.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<TaskPtr> TransferManager::GetAllTasks() {
  std::shared_lock lk(mu);
  return ListLocked();
}

// The store is rewritten synchronously even when the id was absent. Write errors are ignored.
void TransferManager::RemoveTask(const std::string& id) {
  std::unique_lock lk(mu);
  if (auto it = tasks.find(id); it != tasks.end()) {
    totalChunks -= static_cast<int64_t>(it->second->Chunks.size());
    tasks.erase(it);
  }
  if (storePath.empty()) return;
  // mu is still held exclusively, so no add or read of the registry proceeds until the write
  // finishes.
  std::lock_guard wl(StoreWriteMu());
  (void)ReplaceFile(storePath, EncodeStore(ListLocked()));
}

// Only the status changes, under the task's own lock. No store write is requested here, so the new
// status reaches the file with a later write.
void TransferManager::UpdateTaskStatus(const std::string& id, const TransferStatus& status,
                                       const std::string& dir) {
  auto [task, found] = GetTask(id);
  if (!found) return;
  std::unique_lock lk(task->Mu);
  task->Status = status;
  // Completed, failed and cancelled are the statuses that end a task. They set EndTime and remove
  // the chunk directory, within RemoveChunkDir's checks.
  if (status == StatusCompleted || status == StatusFailed || status == StatusCancelled) {
    task->EndTime = base::gojson::Time::Now();
    RemoveChunkDir(dir, id);
  }
}

}  // namespace zarvexdrop::types
