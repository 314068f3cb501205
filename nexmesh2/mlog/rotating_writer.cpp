/*
 * Implements a size-limited log file that is opened at the first write, moved aside under a
 * timestamped name when full, and pruned of old copies. Write checks the length under mu_, opens
 * or continues the file through OpenExistingOrNewLocked, and rotates through RotateLocked when the
 * next write would cross max_size. RotateLocked closes the file, then OpenNewLocked renames it to
 * BackupName and creates a fresh one. Finally PruneLocked deletes backups it finds by reading
 * stamps back with ParseStamp. Shared keeps a process-wide registry so each path has one
 * descriptor and one byte count.
 */
#include "nexmesh2/mlog/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace nexmesh2::mlog {
namespace fs = std::filesystem;
namespace {

// ParseStamp checks stamps against this shape. Each position holding a digit here must hold a
// digit in the stamp, every other character must match exactly, and the lengths (23) must agree.
constexpr std::string_view kTimeLayoutSample = "2006-01-02T15-04-05.000";

base::Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Splits "dir/name.ext" into "name" and ".ext" (the extension starts at the
// last dot of the file name; none when there is no dot).
std::pair<std::string, std::string> SplitName(const std::string& file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) return {file, ""};
  return {file.substr(0, dot), file.substr(dot)};
}

std::string FormatStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Floor division for times before the epoch: for -1500 ms, C++ division gives secs -1 and frac
  // -500, which this turns into secs -2 and frac 500.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  struct tm tm {};
  // Uses local time, so ParseStamp must invert it with mktime rather than a UTC conversion.
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Reads a stamp written by FormatStamp back as local time.
std::optional<std::chrono::system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kTimeLayoutSample.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = kTimeLayoutSample[i];
    const bool digit = want >= '0' && want <= '9';
    if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // Short writes resume from where the kernel stopped and EINTR retries. Any other error ends
    // the loop, leaving the bytes already written in the file.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, RotatingWriterOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {}

RotatingWriter::~RotatingWriter() {
  std::lock_guard lk(mu_);
  CloseLocked();
}

// The registry holds weak pointers, so it never keeps a writer alive. The key is the absolute,
// lexically normal path, so "d/./s.log" and "d/s.log" share one writer. The raw path is the key
// when it can't be made absolute.
std::shared_ptr<RotatingWriter> RotatingWriter::Shared(const std::string& path,
                                                       const RotatingWriterOptions& opts) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<RotatingWriter>> writers;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  const std::string key = ec ? path : abs.lexically_normal().string();
  std::lock_guard lk(mu);
  for (auto it = writers.begin(); it != writers.end();) {
    it = it->second.expired() ? writers.erase(it) : std::next(it);
  }
  // For a new key, operator[] inserts an empty weak pointer; its lock() yields null, so control
  // falls through to creation.
  if (auto w = writers[key].lock()) return w;
  auto w = std::make_shared<RotatingWriter>(path, opts);
  writers[key] = w;
  return w;
}

std::chrono::system_clock::time_point RotatingWriter::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

std::string RotatingWriter::BackupName(std::chrono::system_clock::time_point t) const {
  const fs::path p(path_);
  auto [base, ext] = SplitName(p.filename().string());
  return (p.parent_path() / (base + "-" + FormatStamp(t) + ext)).string();
}

base::Error RotatingWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() > opts_.max_size) {
    return base::Errorf("write length {} exceeds maximum file size {}", data.size(), opts_.max_size);
  }
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNewLocked(data.size())) return err;
  }
  // The test is strictly greater: with max_size 10, two 5-byte writes fill the file exactly and
  // only the third write rotates.
  if (size_ + data.size() > opts_.max_size) {
    if (auto err = RotateLocked()) return err;
  }
  auto err = WriteAll(fd_, data, path_);
  // Count what may have reached the file even on a failed write, so the
  // limit errs towards rotating early.
  size_ += data.size();
  return err;
}

base::Error RotatingWriter::Rotate() {
  std::lock_guard lk(mu_);
  return RotateLocked();
}

base::Error RotatingWriter::Sync() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return ErrnoError("sync", path_, errno);
  return {};
}

base::Error RotatingWriter::Close() {
  std::lock_guard lk(mu_);
  CloseLocked();
  return {};
}

void RotatingWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

base::Error RotatingWriter::RotateLocked() {
  // Closing first means no descriptor is held on the file being renamed. Pruning comes after the
  // new file is open and its failures are not reported, so a prune problem never stops logging.
  CloseLocked();
  if (auto err = OpenNewLocked()) return err;
  PruneLocked();
  return {};
}

// Runs for the first write after construction or Close and continues an existing file only if the
// pending write still fits. For example, 8 bytes on disk plus a 5-byte write over a 10-byte limit
// rotates instead.
base::Error RotatingWriter::OpenExistingOrNewLocked(size_t write_len) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return ErrnoError("stat", path_, errno);
  }
  if (static_cast<uint64_t>(st.st_size) + write_len > opts_.max_size) return RotateLocked();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNewLocked();  // unreadable leftovers: start afresh
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

base::Error RotatingWriter::OpenNewLocked() {
  const fs::path p(path_);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return base::Errorf("can't make directories for new logfile: {}", ec.message());
  }
  // New files default to owner read/write; a replaced file passes its permission bits on to the
  // new one.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Never move a backup over another one made in the same millisecond.
    auto t = Now();
    std::string backup = BackupName(t);
    // Probes up to 1000 later milliseconds for an unused backup name; if all are taken, rename
    // replaces the last name tried.
    for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return ErrnoError("can't rename log file", path_, errno);
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("can't open new logfile", path_, errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingWriter::PruneLocked() {
  // With both limits off nothing is ever deleted, so the directory scan is skipped.
  if (opts_.max_backups <= 0 && opts_.max_age.count() <= 0) return;
  const fs::path p(path_);
  auto [base, ext] = SplitName(p.filename().string());
  const std::string prefix = base + "-";
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");

  struct Old {
    std::chrono::system_clock::time_point t;
    fs::path path;
  };
  std::vector<Old> olds;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    // Only names of the form <base>-<stamp><ext> with a non-empty middle count. n-notatime.log
    // fails ParseStamp and other-<stamp>.log fails the prefix, so neither is ever removed.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    const std::string_view stamp =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (auto t = ParseStamp(stamp)) olds.push_back({*t, it->path()});
  }
  std::sort(olds.begin(), olds.end(), [](const Old& a, const Old& b) { return a.t > b.t; });

  std::vector<fs::path> remove;
  size_t keep = olds.size();
  // Example: max_backups 2 with four backups queues indices 2 and 3. The age check then looks only
  // at the kept ones, so no path is queued twice.
  if (opts_.max_backups > 0 && olds.size() > static_cast<size_t>(opts_.max_backups)) {
    keep = static_cast<size_t>(opts_.max_backups);
    for (size_t i = keep; i < olds.size(); ++i) remove.push_back(olds[i].path);
  }
  if (opts_.max_age.count() > 0) {
    const auto cutoff = Now() - opts_.max_age;
    for (size_t i = 0; i < keep; ++i) {
      if (olds[i].t < cutoff) remove.push_back(olds[i].path);
    }
  }
  for (const auto& r : remove) fs::remove(r, ec);
}

namespace {

// Lets a RotatingWriter act as a WriteSyncer sink; the held shared pointer keeps the writer alive
// as long as the sink.
class RotatingAdapter final : public WriteSyncer {
 public:
  explicit RotatingAdapter(std::shared_ptr<RotatingWriter> w) : w_(std::move(w)) {}
  base::Error Write(std::string_view line) override { return w_->Write(line); }
  base::Error Sync() override { return w_->Sync(); }

 private:
  const std::shared_ptr<RotatingWriter> w_;
};

}  // namespace

std::shared_ptr<WriteSyncer> RotatingSyncer(std::shared_ptr<RotatingWriter> w) {
  return std::make_shared<RotatingAdapter>(std::move(w));
}

}  // namespace nexmesh2::mlog
