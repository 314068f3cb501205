// Settings of the network, speed, NAT-check and update routes that tests
// change, and the delayed start of the executable behind /restart and
// /update. The defaults are the product's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pkg/network/stun.h"

namespace internal::controller::http::v1 {

struct NodeRoutesOptions {
  // Length of one speed sample; the stream sends one event per sample.
  std::chrono::milliseconds speedInterval{1000};
  // The NAT check's schedule. An empty server means the STUN server setting
  // (internal::global::StunServer) at the time of each request.
  pkg::network::stun::Options stun;
  // How long after its answer a restart or an update starts the executable.
  std::chrono::milliseconds restartDelay{1000};
  // Starts the executable at path with no arguments and waits for it to end.
  // Empty: a child process in the same working directory and environment,
  // its standard streams on the null device.
  std::function<void(const std::string& path)> runExecutable;
  // The running executable's path. Empty: pkg::update::ExecutablePath.
  std::function<base::Result<std::string>()> executablePath;
  // The clock of the login back-off. Null: the real one.
  base::Clock* clock = nullptr;
  // Event streams (/get_speed_sse) open at once per client and in all.
  size_t streamsPerClient = 8;
  size_t streamsTotal = 256;
};

// Runs of the executable that begin after a delay, each on a thread of its
// own. Destruction calls off the runs still waiting and joins them; a run
// already started is left to finish alone (the instance it started usually
// ends this process).
class DelayedStarts {
 public:
  DelayedStarts() = default;
  ~DelayedStarts();
  DelayedStarts(const DelayedStarts&) = delete;
  DelayedStarts& operator=(const DelayedStarts&) = delete;

  void Start(std::chrono::milliseconds delay, std::function<void()> run);

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool started = false;
    bool done = false;
  };
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> runs;
};

}  // namespace internal::controller::http::v1
