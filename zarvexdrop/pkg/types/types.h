// Transfer tasks of the file drop and their registry with its JSON store.
//
// A TransferTask is shared: the registry and the request handlers hold the
// same record, and its fields are guarded by its own Mu (read for encoding,
// write for changes). The registry's lock is always taken before a task's.
//
// The store is one JSON array in the byte form of Go's encoding/json (keys in
// field order, `error` only when set, <, > and & escaped, one line feed at the
// end). Every write replaces the whole file atomically (temporary file in the
// same directory, then rename), so a crash mid-write leaves the previous
// store, never a torn one. Background writes coalesce and always write the
// registry as it is when the write starts, so a later state is never
// overwritten by an earlier one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gojson.h"

namespace zarvexdrop::types {

using TransferStatus = std::string;
inline const TransferStatus StatusPending = "pending";
inline const TransferStatus StatusUploading = "uploading";
inline const TransferStatus StatusCompleted = "completed";
inline const TransferStatus StatusFailed = "failed";
inline const TransferStatus StatusCancelled = "cancelled";

inline constexpr int64_t kChunkSize = 1 << 20;

// Bounds of the registry, and so of the store file and of what loading it
// costs. Past them AddTask refuses a new task.
struct Limits {
  int64_t MaxTasks;        // tasks in the registry
  int64_t MaxChunks;       // chunks one task may announce
  int64_t MaxTotalChunks;  // chunks of all tasks together
};
// 65536 chunks of 1 MiB are a 64 GiB file; 262144 in all keep a full store
// near 20 MB and its load well under 200 MB.
inline constexpr int64_t kDefaultMaxTasks = 1024;
inline constexpr int64_t kDefaultMaxChunks = 65536;
inline constexpr int64_t kDefaultMaxTotalChunks = 262144;
// The defaults, each overridden by a positive integer in VZ_DROP_MAX_TASKS,
// VZ_DROP_MAX_CHUNKS or VZ_DROP_MAX_TOTAL_CHUNKS.
Limits LimitsFromEnvironment();

// AddTask's refusals past the limits.
extern const base::Error ErrTooManyTasks;
extern const base::Error ErrTooManyChunks;

struct Chunk {
  int64_t Index = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  bool Uploaded = false;
};

struct TransferTask {
  std::string ID;
  std::string FileName;
  int64_t FileSize = 0;
  TransferStatus Status;
  int64_t Progress = 0;
  double Speed = 0;
  base::gojson::Time StartTime;
  base::gojson::Time EndTime;
  std::string Error;
  std::vector<Chunk> Chunks;
  std::string FileHash;
  mutable std::shared_mutex Mu;
};

using TaskPtr = std::shared_ptr<TransferTask>;

// The name rule for task ids and file names: one file-name element, not
// empty, at most 255 bytes, no '/' and no NUL, neither "." nor "..".
bool ValidName(std::string_view name);

// Deletes dir/<id> with what it holds, but only when that is a directory of
// its own (not a regular file, not a link) and id is a single name element:
// a task's chunk directory and nothing else. Failures are ignored.
void RemoveChunkDir(const std::string& dir, const std::string& id);

// JSON of one task; the caller holds t.Mu (shared or exclusive).
void AppendTaskJSONLocked(std::string& out, const TransferTask& t);
void AppendChunksJSON(std::string& out, const std::vector<Chunk>& chunks);
// Reads a task's fields from a decoded JSON object (keys matched without
// regard to case, unknown keys ignored, null leaves a field as it is).
base::Error DecodeTask(const nlohmann::json& j, TransferTask& t);

// Writes the tasks as the store at path, each read under its read lock.
// Failures are logged, not returned. Writes to the store never overlap.
void saveTasksToFile(const std::vector<TaskPtr>& tasks, const std::string& path);

// The file drop's log line on standard error: time=… level=ERROR msg="…".
void LogError(std::string_view msg);

class TransferManager {
 public:
  explicit TransferManager(std::string storePath, Limits limits = LimitsFromEnvironment());
  // Waits for a pending background write, then stops the writer.
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Fills the registry from the store, first removing temporary store files
  // that an interrupted write of an earlier process left. Any failure (I/O,
  // a corrupt store, one past the limits, memory) leaves the registry empty,
  // is logged once and returned; a missing store is no failure.
  base::Error LoadTasks();
  base::Error SaveTasks();
  // Stores (or replaces) the task and has the store written in the background.
  // Refused with ErrTooManyTasks or ErrTooManyChunks when the registry would
  // pass its limits (replacing a task counts the new one in place of the old).
  base::Error AddTask(TaskPtr task);
  std::pair<TaskPtr, bool> GetTask(const std::string& id);
  std::vector<TaskPtr> GetAllTasks();
  void RemoveTask(const std::string& id);
  // Sets the status; a terminal status also sets the end time and, when dir
  // is given, deletes the task's chunk directory dir/<id> (RemoveChunkDir).
  void UpdateTaskStatus(const std::string& id, const TransferStatus& status,
                        const std::string& dir = "");

  const Limits& GetLimits() const { return limits; }

  // Blocks until every background write requested so far has finished.
  void Flush();

 private:
  std::vector<TaskPtr> ListLocked() const;
  void WriterLoop();
  base::Error LoadTasksFromStore();

  std::unordered_map<std::string, TaskPtr> tasks;
  int64_t totalChunks = 0;       // chunks of all tasks; a task's table never changes size
  mutable std::shared_mutex mu;  // guards tasks and totalChunks; taken before any task's Mu
  std::string storePath;
  Limits limits;

  // Background store writer. Lock order: mu, then writerMu.
  std::mutex writerMu;
  std::condition_variable writerCv;
  uint64_t requested = 0;  // background writes asked for
  uint64_t written = 0;    // requests covered by a finished write
  bool stopping = false;
  std::thread writer;
};

}  // namespace zarvexdrop::types
