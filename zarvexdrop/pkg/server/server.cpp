/*
 * HTTP handlers for transfer tasks. A create computes the task's fixed-size chunk list and
 * registers it with the manager. Each upload writes one chunk atomically into a directory named
 * after the task id and counts itself as a writer in a per-id gate under gateMu. The upload that
 * completes the set seals the gate, waits for the other writers, and merges outside the lock. The
 * merge streams the chunks into a staging file, checks the MD5, publishes it under the first free
 * name while holding publishMu, and only then removes the chunks.
 */
#include "zarvexdrop/pkg/server/server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/gojson.h"
#include "base/sync.h"
#include "internal/global/global.h"
#include "pkg/httpserver/content.h"

namespace zarvexdrop::server {

namespace fs = std::filesystem;
namespace gj = base::gojson;
using pkg::httpserver::Ctx;
using types::TaskPtr;

namespace {

base::Error SendJSON(Ctx& c, int status, const std::string& body) {
  return c.Status(status).Send(body, "application/json");
}

// The body is {"error":"<text>"}, with the text quoted as JSON.
base::Error Fail(Ctx& c, int status, const char* text) {
  return SendJSON(c, status, std::string("{\"error\":") + gj::Quote(text) + "}");
}

// The object is left open so callers can append fields; every caller must add the closing brace.
std::string Message(const char* text) { return std::string("{\"message\":") + gj::Quote(text); }

// The task is read under its shared lock so it is not serialized halfway through an upload's
// update.
std::string TaskJSON(const types::TransferTask& t) {
  std::shared_lock lk(t.Mu);
  std::string out;
  types::AppendTaskJSONLocked(out, t);
  return out;
}

// Each byte becomes two lowercase hex digits, high nibble first: 0xAB gives "ab", and a 16-byte
// MD5 gives 32 characters. The merge compares this text exactly, so an uppercase file_hash never
// matches.
std::string HexMD5(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// Go's strconv.Atoi: optional sign, decimal digits, no spaces, no overflow.
bool ParseIndex(const std::string& s, int64_t* out) {
  std::string_view v(s);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  uint64_t n = 0;
  // Parsing into an unsigned value rejects a second sign or leading spaces, and r.ptr falls short
  // on trailing text. So "+7" gives 7, while "7x", "", "-" and " 7" all fail.
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
  // Only magnitudes up to INT64_MAX pass, so the negation below cannot overflow.
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

// Fills the request's fields of a task from a JSON body or a form.
bool DecodeCreateRequest(Ctx& c, types::TransferTask& t) {
  // Only the media type is compared. Parameters after ';' are dropped, trailing spaces are trimmed
  // and the text is lowercased, so "Multipart/Form-Data; boundary=x" matches. Without a ';',
  // substr(0, npos) keeps the whole header.
  std::string ct = c.Get("Content-Type");
  auto semi = ct.find(';');
  std::string mime = ct.substr(0, semi);
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  for (auto& ch : mime) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (mime == "application/json") {
    auto j = pkg::httpserver::ParseJSON(c.Body());
    if (!j.ok()) return false;
    // DecodeTask's result is falsy on success, hence the negation.
    return !types::DecodeTask(*j, t);
  }
  if (mime == "application/x-www-form-urlencoded" || mime == "multipart/form-data") {
    t.ID = c.FormValue("id");
    t.FileName = c.FormValue("file_name");
    t.FileHash = c.FormValue("file_hash");
    std::string size = c.FormValue("file_size");
    // An empty or missing file_size leaves FileSize untouched; a present one must parse fully.
    if (!size.empty() && !ParseIndex(size, &t.FileSize)) return false;
    return true;
  }
  // Any other media type, or no Content-Type at all, is rejected.
  return false;
}

// Short writes are resumed and EINTR is retried. On any other error, whatever was already written
// stays written.
base::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::New(std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

}  // namespace

// Only the public fields are set here; the private uploadDir keeps "./uploads" until NewServer
// replaces it.
Server::Server(std::string host, int port, std::string taskStore, std::string uploadDirArg)
    : Host(std::move(host)), Port(port), TaskStore(std::move(taskStore)), UploadDir(std::move(uploadDirArg)) {}

base::Result<std::unique_ptr<Server>> NewServer(const std::string& host, int port, const std::string& taskStore,
                                                const std::string& uploadDir) {
  auto s = std::make_unique<Server>(host, port, taskStore, uploadDir);
  // The routes use the private uploadDir, which is replaced only when a directory is given.
  if (!uploadDir.empty()) s->uploadDir = uploadDir;
  std::error_code ec;
  // create_directories succeeds when the path already exists; is_directory catches a plain file
  // standing at that path.
  fs::create_directories(s->uploadDir, ec);
  if (ec || !fs::is_directory(s->uploadDir)) {
    return base::Wrap(base::New(ec ? ec.message() : "not a directory"), "failed to create upload directory");
  }
  s->transferManager = std::make_unique<types::TransferManager>(taskStore);
  // LoadTasks' result is discarded, so startup goes on whatever it reports.
  if (!taskStore.empty()) (void)s->transferManager->LoadTasks();
  return s;
}

void Server::RegisterAPIRoutes(pkg::httpserver::RouteGroup& g) {
  g.Post("/tasks", [this](Ctx& c) { return createTask(c); });
  g.Get("/tasks", [this](Ctx& c) { return getTasks(c); });
  g.Get("/tasks/:id", [this](Ctx& c) { return getTask(c); });
  g.Delete("/tasks/:id", [this](Ctx& c) { return deleteTask(c); });
  g.Post("/tasks/:id/cancel", [this](Ctx& c) { return cancelTask(c); });
  g.Get("/tasks/:id/chunks", [this](Ctx& c) { return getChunks(c); });
  g.Post("/tasks/:id/chunks/:chunkIndex", [this](Ctx& c) { return uploadChunk(c); });
  g.Get("/tasks/:id/download", [this](Ctx& c) { return downloadFile(c); });
}

base::Error Server::createTask(Ctx& c) {
  auto t = std::make_shared<types::TransferTask>();
  if (!DecodeCreateRequest(c, *t)) return Fail(c, 400, "Invalid request body");
  // The name, and any ID the client chose, must pass the name rule because both are later joined
  // under the upload directory. The long text fields are capped since the store keeps every byte
  // of them.
  if (!types::ValidName(t->FileName) || (!t->ID.empty() && !types::ValidName(t->ID)) ||
      t->FileSize < 0 || t->FileHash.size() > kMaxTaskText || t->Error.size() > kMaxTaskText) {
    return Fail(c, 400, "Invalid request body");
  }
  // This is ceiling division. A FileSize of 2·kChunkSize+1 gives 3 chunks, and a size of 0 gives
  // none.
  const int64_t count = t->FileSize / types::kChunkSize + (t->FileSize % types::kChunkSize != 0);
  // The count is checked before the reserve below, so an enormous FileSize cannot make the server
  // allocate a huge chunk list.
  if (count > transferManager->GetLimits().MaxChunks) return Fail(c, 400, "Invalid request body");

  auto now = gj::Time::Now();
  if (t->ID.empty()) {
    // The seed uses whole seconds, so the same name and size created twice within one second give
    // the same ID.
    std::string seed = t->FileName + "_" + std::to_string(t->FileSize) + "_" + std::to_string(now.unixNanos / 1000000000);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(seed.data(), seed.size(), d, &n, EVP_md5(), nullptr);
    t->ID = HexMD5(d, n);
  }
  // Server-owned fields are reset whatever the body carried.
  t->StartTime = now;
  t->Status = types::StatusPending;
  t->Progress = 0;
  t->Speed = 0;
  t->Chunks.clear();
  t->Chunks.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    int64_t off = i * types::kChunkSize;
    // Every chunk gets its index, its byte offset, a length of kChunkSize (the last one the
    // remainder, e.g. 1 byte in the example above) and false.
    t->Chunks.push_back({i, off, std::min(types::kChunkSize, t->FileSize - off), false});
  }
  // The id is copied out because t is moved into AddTask.
  std::string id = t->ID;
  // Every AddTask error answers 507; any error other than ErrTooManyTasks is reported as too many
  // chunks.
  if (auto err = transferManager->AddTask(std::move(t))) {
    // The registry is full until tasks are deleted.
    return Fail(c, 507, err == types::ErrTooManyTasks ? "Too many tasks" : "Too many chunks");
  }
  return SendJSON(c, 200, Message("Task created successfully") + ",\"task_id\":" + gj::Quote(id) + "}");
}

base::Error Server::getTasks(Ctx& c) {
  std::string out = "{\"tasks\":[";
  bool first = true;
  // Each task is serialized under its own lock, one after another; no lock spans the whole list.
  for (const auto& t : transferManager->GetAllTasks()) {
    if (!first) out.push_back(',');
    first = false;
    out += TaskJSON(*t);
  }
  out += "]}";
  return SendJSON(c, 200, out);
}

base::Error Server::getTask(Ctx& c) {
  auto [t, found] = transferManager->GetTask(c.Params("id"));
  if (!found) return Fail(c, 404, "Task not found");
  return SendJSON(c, 200, TaskJSON(*t));
}

base::Error Server::getChunks(Ctx& c) {
  auto [t, found] = transferManager->GetTask(c.Params("id"));
  if (!found) return Fail(c, 404, "Task not found");
  std::string out = "{\"chunks\":";
  {
    // The shared lock keeps an upload's Uploaded flag change from being seen halfway.
    std::shared_lock lk(t->Mu);
    types::AppendChunksJSON(out, t->Chunks);
  }
  out += "}";
  return SendJSON(c, 200, out);
}

base::Error Server::deleteTask(Ctx& c) {
  const std::string id = c.Params("id");
  auto [t, found] = transferManager->GetTask(id);
  if (!found) return Fail(c, 404, "Task not found");
  std::string merged;
  {
    std::shared_lock lk(t->Mu);
    // Only a completed task has a merged file, and mergeChunks set FileName to the name it was
    // actually published under. The name rule is rechecked before the name is joined under
    // uploadDir.
    if (t->Status == types::StatusCompleted && types::ValidName(t->FileName)) merged = t->FileName;
  }
  if (!merged.empty()) {
    // Only the merged file itself: the name may since have been taken by a
    // directory (another task's chunks) or a link.
    const fs::path p = fs::path(uploadDir) / merged;
    std::error_code ec;
    // symlink_status does not follow links, so a link or directory now at that name is left alone.
    // Errors go into ec and are ignored.
    if (fs::is_regular_file(fs::symlink_status(p, ec))) fs::remove(p, ec);
  }
  // The task is removed even when the file could not be.
  transferManager->RemoveTask(id);
  return SendJSON(c, 200, Message("Task deleted") + "}");
}

base::Error Server::cancelTask(Ctx& c) {
  // The answer is the same whether or not the id exists; uploadDir is passed so the manager can
  // act on that task's files.
  transferManager->UpdateTaskStatus(c.Params("id"), types::StatusCancelled, uploadDir);
  return SendJSON(c, 200, Message("Task cancelled and chunks deleted") + "}");
}

namespace {

bool Completed(const types::TransferTask& t) {
  // This is called with gateMu held, which matches the lock order: gateMu first, then a task's
  // lock.
  std::shared_lock lk(t.Mu);
  return t.Status == types::StatusCompleted;
}

// Writes data as dir/name through a temporary file in the same directory, so
// the name always holds a whole chunk, the old one or the new one.
const char* WriteChunkFile(const fs::path& dir, const std::string& name, std::string_view data) {
  static std::atomic<uint64_t> seq{0};
  // The per-process sequence gives two concurrent writes of the same chunk different temporary
  // files.
  const fs::path tmp = dir / ("." + name + ".tmp-" + std::to_string(seq.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "Failed to create chunk file";
  base::Error werr = WriteAll(fd, data.data(), data.size());
  // A close failure is reported only when the write itself succeeded, so the first error is kept.
  if (::close(fd) != 0 && !werr) werr = base::New(std::strerror(errno));
  // rename replaces the old chunk in one step. On any failure the temporary file is unlinked, so
  // no hidden file is left. The returned text becomes the 500 body, and nullptr means success.
  if (werr || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "Failed to write chunk";
  }
  return nullptr;
}

}  // namespace

bool Server::EnterWriter(const std::string& id, const types::TransferTask& t) {
  std::lock_guard lk(gateMu);
  // operator[] creates the entry when absent. If the writer is refused, ReleaseGateLocked erases
  // that fresh entry again, since it has no writers and no merge.
  UploadGate& g = gates[id];
  if (g.merging || Completed(t)) {
    ReleaseGateLocked(id);
    return false;
  }
  ++g.writers;
  return true;
}

// The caller must hold gateMu. Waking waiters at zero writers lets a sealing upload blocked in
// gateCv.wait go on. An idle entry is erased so the map does not grow with every id, while a
// sealed one stays so the seal persists.
void Server::ReleaseGateLocked(const std::string& id) {
  auto it = gates.find(id);
  if (it == gates.end()) return;
  if (it->second.writers == 0) gateCv.notify_all();
  if (it->second.writers == 0 && !it->second.merging) gates.erase(it);
}

base::Error Server::uploadChunk(Ctx& c) {
  const std::string id = c.Params("id");
  auto [t, found] = transferManager->GetTask(id);
  if (!found) return Fail(c, 404, "Task not found");
  int64_t index = 0;
  if (!ParseIndex(c.Params("chunkIndex"), &index)) return Fail(c, 400, "Invalid chunk index");
  {
    std::shared_lock lk(t->Mu);
    // The bound is checked again before the flag is set below, because this lock is dropped in
    // between.
    if (index < 0 || index >= static_cast<int64_t>(t->Chunks.size())) return Fail(c, 400, "Chunk index out of range");
  }
  auto part = c.FormFile("chunk");
  if (!part) return Fail(c, 400, "No chunk file provided");

  auto answer = [&](int64_t written, bool complete) {
    return SendJSON(c, 200,
                    Message("Chunk uploaded successfully") +
                        ",\"written\":" + std::to_string(written) +
                        ",\"all_uploaded\":" + (complete ? "true" : "false") + "}");
  };
  // The set is complete and merged or being merged: a late duplicate changes
  // nothing on disk.
  if (!EnterWriter(id, *t)) return answer(0, true);

  const char* failure = nullptr;
  // The id came from a request or the store; only a single name element is
  // ever joined under the upload directory.
  const fs::path chunkDir = fs::path(uploadDir) / id;
  std::error_code ec;
  // The comma operator runs create_directories and then tests its error. The id is checked by the
  // name rule before it is joined under the upload directory.
  if (!types::ValidName(id) || (fs::create_directories(chunkDir, ec), ec)) {
    failure = "Failed to create chunk directory";
  } else {
    failure = WriteChunkFile(chunkDir, "chunk_" + std::to_string(index), part->content);
  }
  const int64_t written = static_cast<int64_t>(part->content.size());

  bool complete = false;
  if (!failure) {
    std::unique_lock lk(t->Mu);
    if (index < static_cast<int64_t>(t->Chunks.size())) t->Chunks[static_cast<size_t>(index)].Uploaded = true;
    // Progress adds the bytes of every stored write, and Speed is bytes per second since
    // StartTime. Speed is skipped when no time has passed, to avoid dividing by zero.
    t->Progress += written;
    double secs = std::chrono::duration<double>(std::chrono::system_clock::now() - t->StartTime.ToSystem()).count();
    if (secs > 0) t->Speed = static_cast<double>(t->Progress) / secs;
    // Completeness is judged under the same lock that set this chunk's flag, so exactly one of two
    // racing final uploads can see the set as full.
    complete = std::all_of(t->Chunks.begin(), t->Chunks.end(), [](const types::Chunk& ch) { return ch.Uploaded; });
  }

  bool mine = false;
  {
    std::unique_lock lk(gateMu);
    UploadGate& g = gates[id];
    // This upload's own write is over, so it leaves the writer count before deciding anything.
    --g.writers;
    const bool sealed = g.merging || Completed(*t);
    if (!failure && complete && !sealed) {
      // This request becomes the one merger. gateCv.wait releases gateMu while waiting so the
      // other writers can decrement; gates[id] stays in the map meanwhile because merging blocks
      // erasure.
      g.merging = mine = true;
      // Chunk writes that began before the seal finish before the merge reads.
      gateCv.wait(lk, [&] { return gates[id].writers == 0; });
    } else if (!failure && !complete && !sealed) {
      // Under the gate, so that a merge finishing meanwhile is not followed
      // by "uploading".
      transferManager->UpdateTaskStatus(id, types::StatusUploading, uploadDir);
    }
    // After a merge seal the entry stays, with writers at zero and merging true. After a failure
    // or a plain upload it may be erased.
    ReleaseGateLocked(id);
  }
  if (failure) return Fail(c, 500, failure);
  if (mine) {
    // The merge runs without gateMu, so uploads arriving meanwhile are not blocked: they see the
    // seal and answer as complete.
    base::Error merr = mergeChunks(uploadDir, *t, c.Context());
    // A merge cut by a shutdown kept the chunks: the task stays open, and a
    // chunk sent again merges anew.
    types::TransferStatus next = merr ? types::StatusFailed : types::StatusCompleted;
    // When the request's context has ended, the task goes back to uploading so a resent chunk can
    // trigger a new merge.
    if (merr && c.Context().Done()) next = types::StatusUploading;
    // The status is set before the seal is lifted below.
    transferManager->UpdateTaskStatus(id, next, uploadDir);
    {
      std::lock_guard lk(gateMu);
      gates[id].merging = false;
      ReleaseGateLocked(id);
    }
    if (merr) return Fail(c, 500, "Failed to merge chunks");
  }
  return answer(written, complete);
}

base::Error Server::downloadFile(Ctx& c) {
  auto [t, found] = transferManager->GetTask(c.Params("id"));
  if (!found) return Fail(c, 404, "Task not found");
  std::string name;
  {
    std::shared_lock lk(t->Mu);
    // Only a completed task has a merged file to send.
    if (t->Status != types::StatusCompleted) return Fail(c, 400, "File not ready for download");
    name = t->FileName;
  }
  // A stored name that fails the name rule answers 404 instead of being joined under uploadDir.
  if (!types::ValidName(name)) return pkg::httpserver::NewError(404, "Not Found");
  return c.SendFile((fs::path(uploadDir) / name).string());
}

base::Result<std::string> getAvailableFileName(const std::string& dir, const std::string& name) {
  auto exists = [&](const std::string& n) -> base::Result<bool> {
    std::error_code ec;
    bool e = fs::exists(fs::path(dir) / n, ec);
    // A stat error, such as a permission error, is returned instead of being taken as "free".
    if (ec) return base::Errorf("stat {}: {}", (fs::path(dir) / n).string(), ec.message());
    return e;
  };
  auto first = exists(name);
  if (!first.ok()) return first.error();
  if (!*first) return name;
  // Only the last dot splits the name: "a.tar.gz" tries "a.tar(1).gz", "a" tries "a(1)", and
  // ".env" tries "(1).env". The loop runs until a free name turns up.
  auto dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int64_t n = 1;; ++n) {
    std::string candidate = base + "(" + std::to_string(n) + ")" + ext;
    auto e = exists(candidate);
    if (!e.ok()) return e.error();
    if (!*e) return candidate;
  }
}

namespace {

// When set, the unnamed-file attempt in Staging::Open is skipped.
std::atomic<bool> stageNamed{false};

// Where a merge writes until its digest matched: a file without a name in
// the upload directory where the file system offers one (it vanishes with
// the process, however that ends), else a hidden temporary name that the
// merge removes on every way out but success.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // An unpublished temporary name is removed here, so every early return of a merge drops its
  // file. Publish clears tmp_ so a published file is kept.
  ~Staging() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  base::Error Open(const fs::path& dir) {
    if (!stageNamed.load()) {
      // O_TMPFILE creates a file in dir that has no name.
      fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      if (fd_ >= 0) return {};
      // These three errors mean the file system or kernel does not support O_TMPFILE, so the code
      // falls back to a named file; any other error is real.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return base::Errorf("open {}: {}", dir.string(), std::strerror(errno));
    }
    static std::atomic<uint64_t> seq{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path p = dir / (".merge-" + std::to_string(::getpid()) + "-" +
                                std::to_string(seq.fetch_add(1)) + ".part");
      // O_EXCL never reuses an existing file. The pid and sequence make collisions rare, and 100
      // attempts bound the retries.
      fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        tmp_ = p;
        return {};
      }
      if (errno != EEXIST) return base::Errorf("open {}: {}", p.string(), std::strerror(errno));
    }
    return base::Errorf("open {}: no free temporary name", dir.string());
  }

  int fd() const { return fd_; }

  // Gives the file the name `to`; false with errno EEXIST when the name is
  // taken (nothing is replaced).
  bool Publish(const fs::path& to) {
    if (tmp_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      // linkat never replaces an existing name, so EEXIST means the name is taken.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
      if (errno == EEXIST) return false;
      // When linking through /proc fails for another reason, the descriptor itself is linked with
      // AT_EMPTY_PATH.
      return ::linkat(fd_, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0;
    }
    // RENAME_NOREPLACE fails with EEXIST on a taken name; EINVAL means the flag is unsupported.
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL) return false;
      // A file system without the flag: merges publish one at a time (below),
      // so only a name another program took meanwhile can be replaced.
      std::error_code ec;
      // When existence cannot be determined, the name is treated as taken.
      if (fs::exists(to, ec) || ec) {
        errno = EEXIST;
        return false;
      }
      if (::rename(tmp_.c_str(), to.c_str()) != 0) return false;
    }
    // tmp_ is cleared so the destructor does not unlink the published name.
    tmp_.clear();
    return true;
  }

 private:
  int fd_ = -1;
  fs::path tmp_;
};

// Merges publish their files one at a time, so two of the same name never
// pick the same free name.
std::mutex publishMu;

}  // namespace

// This is a test hook; it affects every later merge in the process.
void StageMergesUnderATemporaryNameForTest(bool on) { stageNamed = on; }

base::Error mergeChunks(const std::string& uploadDir, types::TransferTask& task,
                        const base::Context& ctx) {
  std::string id, fileName, fileHash;
  size_t count;
  {
    std::shared_lock lk(task.Mu);
    id = task.ID;
    fileName = task.FileName;
    fileHash = task.FileHash;
    // The fields are copied under the shared lock, and the loop below reads chunks 0 to count-1 by
    // index.
    count = task.Chunks.size();
  }
  if (!types::ValidName(fileName) || !types::ValidName(id)) return base::New("invalid task name");
  Staging out;
  if (auto err = out.Open(uploadDir)) return err;

  // The digest is taken of the bytes as they are written; no chunk is
  // deleted before the file has its name, so a merge that is cut (a
  // shutdown) or fails leaves every chunk in place.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The deferred call frees the context on every return.
  auto freeMd = base::Defer([md] { EVP_MD_CTX_free(md); });
  if (!md || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) return base::New("md5: out of memory");
  const fs::path chunkDir = fs::path(uploadDir) / id;
  std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < count; ++i) {
    if (ctx.Done()) return ctx.Err();
    const fs::path chunk = chunkDir / ("chunk_" + std::to_string(i));
    int cfd = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing chunk file fails the merge, and the other chunks stay.
    if (cfd < 0) return base::Errorf("open {}: {}", chunk.string(), std::strerror(errno));
    auto closeChunk = base::Defer([cfd] { ::close(cfd); });
    for (;;) {
      ssize_t r = ::read(cfd, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      // Each block's read result is checked before it is used.
      if (r < 0) return base::Errorf("read {}: {}", chunk.string(), std::strerror(errno));
      if (r == 0) break;
      if (auto e = WriteAll(out.fd(), buf.data(), static_cast<size_t>(r)))
        return base::Wrapf(e, "write {}", (fs::path(uploadDir) / fileName).string());
      // With no file_hash nothing is digested, and the merged file is published unchecked.
      if (!fileHash.empty()) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(r));
      // Checking after every block bounds the work done after a shutdown to one 64 KiB block.
      if (ctx.Done()) return ctx.Err();
    }
  }
  if (!fileHash.empty()) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md, d, &n);
    std::string got = HexMD5(d, n);
    // The check is an exact, case-sensitive comparison with the lowercase hex from HexMD5.
    if (got != fileHash)
      return base::Errorf("file hash mismatch after merge: want {}, got {}", fileHash, got);
  }
  if (ctx.Done()) return ctx.Err();
  // On disk before the chunks go.
  if (::fsync(out.fd()) != 0)
    return base::Errorf("sync {}: {}", (fs::path(uploadDir) / fileName).string(),
                        std::strerror(errno));

  std::string finalName;
  {
    std::lock_guard lk(publishMu);
    for (;;) {
      // Under publishMu no two merges in this process pick the same name. EEXIST means another
      // program took the name between the check and the publish, so the next free name is tried.
      auto name = getAvailableFileName(uploadDir, fileName);
      if (!name.ok()) return name.error();
      if (out.Publish(fs::path(uploadDir) / *name)) {
        finalName = *name;
        break;
      }
      if (errno != EEXIST)
        return base::Errorf("link {}: {}", (fs::path(uploadDir) / *name).string(),
                            std::strerror(errno));
    }
  }
  {
    std::unique_lock lk(task.Mu);
    // The name may be a suffixed one such as "a(1).txt"; delete and download use this field.
    task.FileName = finalName;
  }
  // The directory is synced so the new name is durable; a failure here is ignored.
  if (int dfd = ::open(uploadDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // The chunks are removed only after the file is named and synced.
  types::RemoveChunkDir(uploadDir, id);
  return base::Error();
}

}  // namespace zarvexdrop::server
