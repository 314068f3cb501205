// Self-update, restart and the executable's path.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/controller/http/v1/routes.h"
#include "pkg/update/update.h"

namespace internal::controller::http::v1 {

namespace resp = pkg::response;

namespace {

struct UpdateRequest {
  static constexpr std::string_view kValidationName = "UpdateRequest";
  std::string Version;  // "version"
  std::string URL;      // "url"
  std::vector<resp::FieldCheck> ValidationFields() const {
    return {{"Version", !Version.empty(), "required"}, {"URL", !URL.empty(), "required"}};
  }
};

// The request may only name the release the update service announces, at
// an https address, with a version that is one file-name element (it ends
// up in the name of a file in the working directory).
base::Error CheckAnnounced(const UpdateRequest& req) {
  auto records = pkg::update::GetVersion();
  if (!records) return records.error();
  if (records->empty()) return base::New("the update service announces no release");
  const pkg::update::Version& first = records->front();
  if (req.Version != first.VersionText || req.URL != first.URL)
    return base::New("the release is not the one the update service announces");
  const std::string_view scheme = "https://";
  if (req.URL.size() <= scheme.size() || req.URL.compare(0, scheme.size(), scheme) != 0)
    return base::New("the release address is not an https address");
  if (req.Version == "." || req.Version == ".." ||
      req.Version.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return base::New("the release version is not a file name");
  return {};
}

base::Result<std::string> ExecutablePathOf(const NodeRoutesOptions& o) {
  return o.executablePath ? o.executablePath() : pkg::update::ExecutablePath();
}

// Runs the executable at path with no arguments, in this working directory
// and environment, its standard streams on the null device, and waits for
// it. Nothing else of this process reaches it: an inherited listener would
// keep the API port bound after this process ends, and the new instance
// could not take the port over.
void RunExecutable(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;  // not reported anywhere; this process keeps serving
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the executable at path once the restart delay has passed.
void StartLater(zarvexRoutes& r, std::string path) {
  auto run = r.opts.runExecutable;
  r.starts->Start(r.opts.restartDelay, [run, path = std::move(path)] {
    if (run)
      run(path);
    else
      RunExecutable(path);
  });
}

}  // namespace

DelayedStarts::~DelayedStarts() {
  std::lock_guard lk(mu);
  for (auto& [r, th] : runs) {
    bool started;
    {
      std::lock_guard rlk(r->mu);
      r->cancelled = true;
      started = r->started;
    }
    r->cv.notify_all();
    if (started)
      th.detach();
    else
      th.join();
  }
}

void DelayedStarts::Start(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto r = std::make_shared<Run>();
  std::thread th([r, delay, fn = std::move(fn)] {
    {
      std::unique_lock lk(r->mu);
      if (r->cv.wait_for(lk, delay, [&] { return r->cancelled; })) return;
      r->started = true;
    }
    fn();
    std::lock_guard lk(r->mu);
    r->done = true;
  });
  std::lock_guard lk(mu);
  for (auto it = runs.begin(); it != runs.end();) {
    bool done;
    {
      std::lock_guard rlk(it->first->mu);
      done = it->first->done;
    }
    if (!done) {
      ++it;
      continue;
    }
    it->second.join();
    it = runs.erase(it);
  }
  runs.emplace_back(std::move(r), std::move(th));
}

base::Error zarvexRoutes::Executable(Ctx& c) {
  auto path = ExecutablePathOf(opts);
  if (!path) {
    l.Error("获取可执行文件路径失败", "error", path.error());
    return Fail(c, 500, resp::kCodeFailed, "获取可执行文件路径失败");
  }
  return OK(c, {{"path", *path}});
}

base::Error zarvexRoutes::GetVersion(Ctx& c) {
  auto records = pkg::update::GetVersion();
  if (!records) {
    l.Error("获取版本号失败", "error", records.error());
    return Fail(c, 500, resp::kCodeFailed, "获取版本号失败");
  }
  if (records->empty()) return OK(c, {{"version", nullptr}, {"dialog", false}});
  const pkg::update::Version& first = records->front();
  // Release versions are dated texts of one form, so a byte-wise comparison
  // orders them.
  const bool newer = first.VersionText > cfg.Version;
  return OK(c, {{"version", first.ToJSON()}, {"dialog", newer}});
}

base::Error zarvexRoutes::Update(Ctx& c) {
  UpdateRequest req;
  auto body = DecodeBody(c);
  if (!body || !TextField(*body, "version", "Version", req.Version) ||
      !TextField(*body, "url", "URL", req.URL)) {
    l.Error(kBadParams, "error", body ? base::New("a field is not a text") : body.error());
    return BadBody(c);
  }
  if (auto err = resp::ValidateStruct(req)) {
    l.Error(kBadParams, "error", err);
    return Fail(c, 400, resp::kCodeBadParams, err.Message());
  }
  auto failed = [&](const base::Error& err) {
    l.Error("更新失败", "error", err);
    return Fail(c, 400, resp::kCodeBadParams, err.Message());
  };
  // One update at a time: a second one must neither reset the running
  // one's progress nor write its file.
  pkg::update::UpdateSlot slot;
  if (!slot.Held()) return failed(pkg::update::ErrUpdateRunning);
  if (auto err = CheckAnnounced(req)) return failed(err);
  pkg::update::ResetUpdateProgress();
  auto exe = pkg::update::DoUpdateByURL(req.URL, req.Version, c.Context());
  if (!exe) return failed(exe.error());
  StartLater(*this, *exe);
  return OK(c, true);
}

base::Error zarvexRoutes::UpdateSpeed(Ctx& c) {
  return OK(c, {{"percent", pkg::update::updateProgress().PrintProgress()}});
}

base::Error zarvexRoutes::GetNowVersion(Ctx& c) { return OK(c, cfg.Version); }

base::Error zarvexRoutes::Restart(Ctx& c) {
  auto path = ExecutablePathOf(opts);
  if (!path) {
    l.Error("获取可执行文件路径失败", "error", path.error());
    return Fail(c, 500, resp::kCodeFailed, "获取可执行文件路径失败");
  }
  StartLater(*this, *path);
  return OK(c);
}

}  // namespace internal::controller::http::v1
