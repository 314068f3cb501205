/*
 * Keeps the process-wide list of sink configurations and builds logging cores from it.
 * SetOutputTypes appends under a mutex, CoreConfigs copies the list out, and NewCore turns each
 * usable entry into a console or file core and tees them. New wraps that core in a named logger
 * that records callers. A sink that yields no core is dropped, and an empty result falls back to a
 * coloured console core.
 */
#include "nexmesh2/mlog/mlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "nexmesh2/mlog/rotating_writer.h"

namespace nexmesh2::mlog {
namespace {

// The mutex and the list are function-local statics, so each is built on first use whatever the
// order of static initialization.
std::mutex& ConfigsMu() {
  static std::mutex mu;
  return mu;
}

// Callers must hold ConfigsMu().
std::vector<CoreConfig>& ConfigsLocked() {
  static std::vector<CoreConfig> list;
  return list;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::shared_ptr<Encoder> SinkEncoder(const CoreConfig& cfg, bool with_caller) {
  EncoderConfig ec = SinkEncoderConfig(cfg, with_caller);
  return cfg.EncodeType == "json" ? NewJSONEncoder(std::move(ec)) : NewConsoleEncoder(std::move(ec));
}

// Creates dir and its missing parents with mode 0755 (before the umask).
bool MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Parents are made first; the parent_path() != dir test stops the recursion at a root, whose
  // parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir && !MakeDirs(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  // If the directory appeared meanwhile, EEXIST still counts as success; if a plain file has that
  // name, the call fails.
  return errno == EEXIST && std::filesystem::is_directory(dir, ec);
}

}  // namespace

void SetOutputTypes(const std::vector<CoreConfig>& cfgs) {
  std::lock_guard lk(ConfigsMu());
  auto& list = ConfigsLocked();
  list.insert(list.end(), cfgs.begin(), cfgs.end());
}

std::vector<CoreConfig> CoreConfigs() {
  std::lock_guard lk(ConfigsMu());
  return ConfigsLocked();
}

EncoderConfig SinkEncoderConfig(const CoreConfig& cfg, bool with_caller) {
  EncoderConfig ec;
  ec.color = cfg.EncodeColor;
  // Clearing caller_key drops the caller from every line this encoder writes.
  if (!with_caller) ec.caller_key.clear();
  return ec;
}

std::shared_ptr<Core> ConsoleCore(const CoreConfig& cfg) {
  // Only "stderr", in any letter case, selects standard error.
  auto out = Lower(cfg.OutputPath) == "stderr" ? StderrSyncer() : StdoutSyncer();
  return NewIoCore(SinkEncoder(cfg, true), std::move(out), LevelOrInfo(cfg.Level));
}

std::shared_ptr<Core> FileCore(const CoreConfig& cfg) {
  const std::filesystem::path p(cfg.OutputPath);
  // Without its directory the sink gets no core, and NewCore skips it.
  if (!MakeDirs(p.parent_path())) return nullptr;
  auto w = RotatingWriter::Shared(cfg.OutputPath);
  return NewIoCore(SinkEncoder(cfg, false), RotatingSyncer(std::move(w)), LevelOrInfo(cfg.Level));
}

std::shared_ptr<Core> NewCore() {
  std::vector<std::shared_ptr<Core>> cores;
  // NewCore works on a copy, so the mutex is not held while cores are built.
  for (const CoreConfig& c : CoreConfigs()) {
    std::shared_ptr<Core> core;
    if (c.OutputType == "file") {
      core = FileCore(c);
    } else if (c.OutputType == "console") {
      core = ConsoleCore(c);
    }
    if (core) cores.push_back(std::move(core));
  }
  if (cores.empty()) {
    // A default CoreConfig has empty Level and EncodeType, which gives info-level console lines on
    // standard output; only colour is turned on.
    CoreConfig fallback;
    fallback.EncodeColor = true;
    cores.push_back(ConsoleCore(fallback));
  }
  return NewTee(std::move(cores));
}

Logger New(std::string_view name) {
  return Logger(BaseLogger(NewCore(), {WithCaller(true)}).Named(name));
}

}  // namespace nexmesh2::mlog
