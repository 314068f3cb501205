// For tests and benchmarks only: a fresh network namespace for the calling
// thread, and running a command inside it.
//
// Enter() moves the calling thread into a new, unnamed network namespace;
// threads and child processes it starts afterwards live there too. The
// destructor moves the thread back. The kernel removes the namespace, with
// every interface and route made in it, once nothing uses it any more, so
// nothing outlives the test even when it fails halfway.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace nexmesh2::device::testing {

// Empty when this process may create TUN devices in a namespace of its
// own; otherwise why not.
inline std::string WhyNoTUN() {
  if (geteuid() != 0) return "needs root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return "";
}

class ScopedNetns {
 public:
  static std::unique_ptr<ScopedNetns> Enter() {
    int orig = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig < 0) return nullptr;
    if (unshare(CLONE_NEWNET) != 0) {
      close(orig);
      return nullptr;
    }
    return std::unique_ptr<ScopedNetns>(new ScopedNetns(orig));
  }
  ~ScopedNetns() {
    (void)setns(orig_, CLONE_NEWNET);
    close(orig_);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

 private:
  explicit ScopedNetns(int orig) : orig_(orig) {}
  int orig_;
};

// Runs argv (no shell) and returns its standard output; exit status in *rc.
inline std::string RunCommand(const std::vector<std::string>& argv, int* rc = nullptr) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  if (err == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (rc) {
    *rc = -1;
  }
  close(p[0]);
  return out;
}

}  // namespace nexmesh2::device::testing
