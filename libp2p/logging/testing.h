// Helpers for tests of code that logs: a capturing sink and a fixed clock and zone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "libp2p/logging/core.h"

namespace libp2p::logging::testing {

// Keeps every written line.
class CaptureSyncer : public WriteSyncer {
 public:
  base::Error Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return {};
  }
  base::Error Sync() override { return {}; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Tests run with a fixed zone eight hours east of UTC, so local time is
// visibly not UTC.
inline void UseTestZone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

// 2024-05-01 10:20:30.123 UTC, 18:20:30.123 in the test zone.
inline std::chrono::system_clock::time_point TestTime() {
  return std::chrono::system_clock::from_time_t(1714558830) + std::chrono::milliseconds(123);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mlog-test-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Sends fd (1 or 2) to a file while alive; Text() reads what arrived.
class Redirect {
 public:
  explicit Redirect(int fd) : fd_(fd) {
    path_ = std::filesystem::temp_directory_path() / ("mlog-redirect-" + std::to_string(getpid()) + "-" + std::to_string(fd));
    const int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd_);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Redirect() { Restore(); std::filesystem::remove(path_); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

}  // namespace libp2p::logging::testing
