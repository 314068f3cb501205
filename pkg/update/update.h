// The update service client and the self-replacing download: which releases
// the service announces for Linux, and fetching a release's executable over
// verified HTTPS into place of the running one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gojson.h"

namespace pkg::update {

// The error every non-success status wraps: "bad status".
extern const base::Error ErrBadStatus;

// One release record as the service announces it.
struct Version {
  int64_t ID = 0;
  base::gojson::Time CreatedAt;
  base::gojson::Time UpdatedAt;
  nlohmann::json DeletedAt;  // whatever the service sends
  std::string VersionText;   // "version": compared with the running version
  std::string VersionName;
  std::string URL;  // base address of the release's files
  std::string Os;
  std::string Update;  // handed on to the web UI

  // The record under its service keys (times as RFC 3339 text).
  nlohmann::ordered_json ToJSON() const;
  static base::Result<Version> FromJSON(const nlohmann::json& j);
};

// The service's reply.
struct Response {
  int64_t Code = 0;  // 1 means success
  std::string Msg;
  std::vector<Version> Records;  // "recourds"
  int64_t Total = 0;
};

// The release records the service announces for Linux.
base::Result<std::vector<Version>> GetVersion();

// Progress of one download. Read from other threads while it runs: the
// counters are atomics.
class ProgressWriter {
 public:
  std::atomic<int64_t> Total{0};  // announced length, -1 when none
  std::atomic<int64_t> Downloaded{0};

  // Counts the block; never fails.
  size_t Write(const void* data, size_t n);
  // Downloaded/Total*100 with two decimals ("42.17"); whatever the division
  // gives for a Total of 0 or -1.
  std::string PrintProgress() const;

  // Downloads url into the open file tmp (which it closes, on every path),
  // then renames tmpName onto exePath in one step. The old executable stays
  // on any failure, and tmpName is removed. The download ends early, as a
  // failure, when ctx ends.
  base::Error writeFile(const std::string& url, FILE* tmp, const std::string& exePath,
                        const std::string& tmpName,
                        const base::Context& ctx = base::Context::Background());
};

// The process-wide progress of the current or last update.
ProgressWriter& updateProgress();
// Replaces it with a fresh one (all zero) before a download.
void ResetUpdateProgress();

// Downloads <url>/linux-arm/vadarediz into "zarvex-linux-arm-<version>"
// in the working directory and moves it onto the running executable.
// Returns the executable's path. One update runs at a time: while one runs,
// another fails at once (ErrUpdateRunning) and touches nothing. A failed or
// cancelled (ctx ended) download leaves no temporary file behind.
base::Result<std::string> DoUpdateByURL(const std::string& url, const std::string& version,
                                        const base::Context& ctx = base::Context::Background());

// The failure of an update asked for while another runs.
extern const base::Error ErrUpdateRunning;

// Holds the right to update while it lives (Held() tells whether it got
// it): the route takes it before it resets the progress record, so a second
// request leaves the running download's record alone.
class UpdateSlot {
 public:
  UpdateSlot();
  ~UpdateSlot();
  UpdateSlot(const UpdateSlot&) = delete;
  UpdateSlot& operator=(const UpdateSlot&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_;
};

// The running executable's absolute path. After the file was replaced the
// kernel marks the old one " (deleted)"; the path without that mark is the
// one to start.
base::Result<std::string> ExecutablePath();

}  // namespace pkg::update
