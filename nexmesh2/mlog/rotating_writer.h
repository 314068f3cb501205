// A log file that rotates itself by size and prunes its old copies.
//
// The file is opened (created with its directory when missing, else
// appended to) at the first write. A write that would take the file past
// max_size first moves the file aside to "<base>-<local time>.<ext>", with
// the time as 2006-01-02T15-04-05.000 (nexMesh.log becomes
// nexMesh-2024-05-01T10-20-30.123.log), and starts a new one; then old
// files beyond max_backups (newest kept) and those older than max_age are
// deleted. Nothing is compressed.
//
// Every write is one complete write(2) of the caller's bytes under the
// writer's lock, so lines from concurrent loggers never interleave.
//
// Use Shared() for process-wide logs: it hands out one writer per path, so
// every logger of the process counts the same bytes toward the size limit
// and keeps one file open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nexmesh2/mlog/core.h"

namespace nexmesh2::mlog {

struct RotatingWriterOptions {
  // A write that would take the file past this many bytes rotates it first.
  uint64_t max_size = 20ull * 1024 * 1024;
  // Old files kept, newest first; 0 keeps every one.
  int max_backups = 10;
  // Old files whose name time is older than this are deleted; 0 keeps them.
  std::chrono::seconds max_age = std::chrono::hours(24 * 10);
  // Source of the rotation time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingWriter {
 public:
  explicit RotatingWriter(std::string path, RotatingWriterOptions opts = {});
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // The process's writer for path (compared after making it absolute and
  // normal). The first caller's options hold while the writer lives; later
  // callers get the same writer whatever options they pass.
  static std::shared_ptr<RotatingWriter> Shared(const std::string& path,
                                                const RotatingWriterOptions& opts = {});

  // Appends data as one write. Data longer than max_size is refused:
  // "write length N exceeds maximum file size M".
  base::Error Write(std::string_view data);
  // Moves the current file aside now and prunes old files.
  base::Error Rotate();
  // fsync of the open file; nothing when no file is open.
  base::Error Sync();
  // Closes the file; the next write opens it again.
  base::Error Close();

  const std::string& Path() const { return path_; }
  // The backup name for a rotation at time t, e.g. "/d/nexMesh-2024-05-01T10-20-30.123.log".
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  base::Error OpenExistingOrNewLocked(size_t write_len);
  base::Error OpenNewLocked();
  base::Error RotateLocked();
  void CloseLocked();
  void PruneLocked();
  std::chrono::system_clock::time_point Now() const;

  const std::string path_;
  const RotatingWriterOptions opts_;
  std::mutex mu_;  // guards fd_ and size_; the *Locked helpers run with it held
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A sink writing through w.
std::shared_ptr<WriteSyncer> RotatingSyncer(std::shared_ptr<RotatingWriter> w);

}  // namespace nexmesh2::mlog
