// The file drop on the local API: transfer tasks under /tasks, chunk upload
// with a merge checked by the file's MD5, and download.
//
// Every path the routes touch is the upload directory joined with names that
// passed the name rule (types::ValidName): nothing a request carries can make
// the server read or write outside the upload directory and the task store.
//
// Each chunk is written under a temporary name and renamed into place, so a
// merge never reads a chunk file that is being rewritten. Exactly one merge
// runs per completion: the upload that completes the chunk set seals the task,
// waits for the chunk writes already under way, and merges. While a task is
// sealed or completed, uploads to it store nothing and answer as for a
// complete set; a failed merge unseals it, as a chunk sent then repeats it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pkg/httpserver/router.h"
#include "zarvexdrop/pkg/types/types.h"

namespace zarvexdrop::server {

// Most chunks a task may announce (the size rule), settable by
// VZ_DROP_MAX_CHUNKS; the registry's other limits are in types::Limits.
using types::kDefaultMaxChunks;
// Longest `file_hash` and `error` a new task may carry: every byte of them
// is kept in the store.
inline constexpr size_t kMaxTaskText = 1024;

class Server {
 public:
  std::string Host;
  int Port = 0;
  std::string TaskStore;
  std::string UploadDir;

  Server(std::string host, int port, std::string taskStore, std::string uploadDir);

  // Registers the eight /tasks routes on the group, in order.
  void RegisterAPIRoutes(pkg::httpserver::RouteGroup& group);

  types::TransferManager& Manager() { return *transferManager; }

 private:
  base::Error createTask(pkg::httpserver::Ctx& c);
  base::Error getTasks(pkg::httpserver::Ctx& c);
  base::Error getTask(pkg::httpserver::Ctx& c);
  base::Error deleteTask(pkg::httpserver::Ctx& c);
  base::Error cancelTask(pkg::httpserver::Ctx& c);
  base::Error getChunks(pkg::httpserver::Ctx& c);
  base::Error uploadChunk(pkg::httpserver::Ctx& c);
  base::Error downloadFile(pkg::httpserver::Ctx& c);

  friend base::Result<std::unique_ptr<Server>> NewServer(const std::string&, int, const std::string&,
                                                         const std::string&);

  std::string uploadDir = "./uploads";
  std::unique_ptr<types::TransferManager> transferManager;
  // Chunk writes and merges per task id (the chunk directory's name). Lock
  // order: gateMu, then the registry's and a task's locks; never the reverse.
  struct UploadGate {
    int writers = 0;       // chunk files being written
    bool merging = false;  // sealed: a merge has begun
  };
  // Takes part in the gate of id; false when the task is sealed or completed.
  bool EnterWriter(const std::string& id, const types::TransferTask& t);
  void ReleaseGateLocked(const std::string& id);
  std::mutex gateMu;
  std::condition_variable gateCv;
  std::map<std::string, UploadGate> gates;
};

base::Result<std::unique_ptr<Server>> NewServer(const std::string& host, int port, const std::string& taskStore,
                                                const std::string& uploadDir);

// The first name that does not exist in dir: name, then base(1).ext, base(2).ext, …
base::Result<std::string> getAvailableFileName(const std::string& dir, const std::string& name);

// Concatenates the task's chunk files and checks the MD5; only then does the
// file get its final name (the first free one) and the chunks go. Until
// then it has no name, or a temporary one, in the upload directory: nothing
// partial ever stands under the final name. When ctx ends first (a shutdown)
// the merge stops within one 64 KiB block and returns ctx's error, its file
// gone and the chunks kept, so the task can be merged again.
base::Error mergeChunks(const std::string& uploadDir, types::TransferTask& task,
                        const base::Context& ctx = base::Context::Background());

// For tests: merges stage under a temporary name, as on a file system that
// has no unnamed files.
void StageMergesUnderATemporaryNameForTest(bool on);

}  // namespace zarvexdrop::server
