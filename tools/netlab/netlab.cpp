/*
 * Builds a private test network from Linux network namespaces, each owned by one Netns thread that
 * unshares into a fresh namespace and then runs queued work there, so sockets, links and child
 * processes made by that work belong to it. Start forks a child from inside such a thread,
 * connects its standard streams to pipes, and gives a reader thread the output; Process then
 * collects lines, waits for text and reaps or kills the child. Lab runs `ip` commands through
 * Netns::Must to build a hub bridge and veth-linked nodes, and keeps spawned processes so Stop can
 * end them newest first before the namespaces go. Forwarder relays TCP connections accepted in the
 * caller's namespace to sockets made in a Netns, one detached thread per connection.
 */
#include "tools/netlab/netlab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process environment, which Start copies and merges with the caller's entries.
extern char** environ;

namespace tools::netlab {

namespace {

// Cap on Process::lines_; each line pushed past it drops the oldest and counts it in dropped_.
constexpr size_t kKeptLines = 2000;

// Runs argv with its standard output (and error) captured.
std::string RunCapture(const std::vector<std::string>& argv, int* rc) {
  // O_CLOEXEC keeps the original pipe ends out of the command; only the dup2 copies on 1 and 2
  // survive exec.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    if (rc) *rc = -1;
    return "";
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The fork happens on the calling thread, so through Sh the command inherits that Netns's
  // namespace.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    execvp(args[0], args.data());
    // 127 is the exit status when exec fails, for example for an unknown command.
    _exit(127);
  }
  // Without closing the write end here, read would never see end of file.
  close(p[1]);
  std::string out;
  // When fork failed, nothing is read and *rc is -1.
  if (pid > 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal reports -1.
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else if (rc) {
    *rc = -1;
  }
  close(p[0]);
  return out;
}

std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  // Joins with single spaces for error messages: {"ip", "link"} gives "ip link".
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

// Only the effective uid is checked; unshare and the `ip` commands need root.
std::string WhyNot() {
  if (geteuid() != 0) return "needs root";
  return "";
}

// --- Netns ---

Netns::Netns() {
  // Lets the constructor return only after the thread has set ok_ and tid_.
  std::promise<void> ready;
  thread_ = std::thread([&] {
    // Held open until the thread ends; ok_ is false when it cannot be opened.
    int orig = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // unshare moves only this thread into the new namespace; when it fails the loop below still
    // runs work, in the namespace the thread started in, so callers check Ok().
    ok_ = orig >= 0 && unshare(CLONE_NEWNET) == 0;
    // The kernel thread id that `ip link ... netns <tid>` uses to find this namespace.
    tid_ = static_cast<int>(syscall(SYS_gettid));
    ready.set_value();
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !work_.empty(); });
      // Work is empty here only once stop_ is set, so work queued before destruction still runs.
      if (work_.empty()) break;
      auto w = std::move(work_.front());
      work_.pop_front();
      // The lock is dropped while work runs so post from other threads does not block on it.
      lk.unlock();
      w();
      lk.lock();
    }
    // The thread ends here, and with it the processes it started (their
    // parent-death signal) and its hold on the namespace.
    if (orig >= 0) close(orig);
  });
  ready.get_future().wait();
}

// Sets stop_ under the lock, wakes the thread and joins it once its queue has drained.
Netns::~Netns() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Work runs in the order posted, one item at a time.
void Netns::post(std::function<void()> w) {
  {
    std::lock_guard lk(mu_);
    work_.push_back(std::move(w));
  }
  cv_.notify_all();
}

std::string Netns::Sh(const std::vector<std::string>& argv, int* rc) {
  // Run blocks until the task finishes, so argv and rc captured by reference outlive it.
  return Run([&] { return RunCapture(argv, rc); });
}

base::Error Netns::Must(const std::vector<std::string>& argv) {
  int rc = 0;
  std::string out = Sh(argv, &rc);
  // The error carries the command line, exit code and combined output.
  if (rc != 0) return base::Errorf("{}: exit {}: {}", Join(argv), rc, out);
  return {};
}

// --- Process ---

base::Result<std::unique_ptr<Process>> Start(Netns& ns, std::vector<std::string> argv,
                                             std::vector<std::string> env, Process::LineFunc onLine,
                                             std::string cwd) {
  if (argv.empty()) return base::New("no command");
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> envMap;
  // Entries without '=' are skipped.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Caller entries replace inherited ones with the same name; an entry without '=' fails the whole
  // Start.
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) return base::Errorf("environment entry without '=': {}", kv);
    envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> envList;
  // The map sorts by name and keeps the last value, so env {"A=1", "A=2"} passes only "A=2".
  for (const auto& [k, v] : envMap) envList.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers into envList and argv; both outlive the child's exec because Run blocks until the
  // fork returns.
  for (auto& e : envList) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // execvpe's PATH search would allocate in the child: resolve first.
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    const char* p = std::getenv("PATH");
    // Used only when PATH is unset.
    std::string dirs = p ? p : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t at = 0;
    std::string found;
    // `<=` also tries a trailing empty entry: "/a:" tries "/a/x", then at is 3 and "/x".
    while (found.empty() && at <= dirs.size()) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string cand = dirs.substr(at, end - at) + "/" + path;
      // The first executable candidate wins.
      if (access(cand.c_str(), X_OK) == 0) found = cand;
      at = end + 1;
    }
    if (found.empty()) return base::Errorf("{}: not found in PATH", path);
    path = found;
  }

  auto proc = std::unique_ptr<Process>(new Process());
  int in[2], out[2];
  // in becomes the child's standard input; out carries both its standard output and error.
  if (pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Errorf("pipe: {}", strerror(errno));
  }
  // Closed in the child by its exec (or exit): once the starting thread
  // reads its end, the child's parent-death signal is in place, so the
  // thread cannot have ended unnoticed before it.
  int sync[2];
  if (pipe2(sync, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return base::Errorf("pipe: {}", strerror(errno));
  }
  // Set on the namespace thread; the child compares its parent to it.
  pid_t parent = 0;
  // Forking on the namespace thread puts the child in that namespace and ties its parent-death
  // signal to that thread, not to the caller.
  pid_t pid = ns.Run([&] {
    parent = getpid();
    pid_t c = fork();
    if (c == 0) {
      // Killed when the namespace thread that started it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the thread had already ended before prctl took effect, the child was reparented and
      // exits rather than outlive it.
      if (getppid() != parent) _exit(126);
      // A group of its own: the terminal's Ctrl-C reaches only the lab,
      // which stops its processes in order.
      setpgid(0, 0);
      // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execve while every
      // pipe original closes.
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      sigset_t none;
      sigemptyset(&none);
      // The namespace thread's blocked signals would otherwise be inherited across exec.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // 126 reports a failed chdir, 127 a failed exec.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execve(path.c_str(), args.data(), envp.data());
      _exit(127);
    }
    // With its own write end closed, the read returns once the child's copy closes at exec or
    // exit.
    close(sync[1]);
    if (c > 0) {
      char b;
      while (read(sync[0], &b, 1) < 0 && errno == EINTR) {
      }
    }
    close(sync[0]);
    // -1 when fork failed.
    return c;
  });
  // The child's ends must close here or the reader never sees end of file.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return base::Errorf("fork: {}", strerror(errno));
  }
  proc->pid_ = pid;
  proc->in_ = in[1];
  proc->out_ = out[0];
  proc->onLine_ = std::move(onLine);
  // The reader holds a raw pointer; the destructor joins it before members go away.
  proc->reader_ = std::thread([p = proc.get()] { p->readLoop(); });
  return proc;
}

Process::~Process() {
  // Stop signals, reaps and joins the reader before the descriptors close.
  Stop();
  if (reader_.joinable()) reader_.join();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void Process::readLoop() {
  std::string partial;
  char buf[4096];
  // The callback runs before mu_ is taken.
  auto emit = [&](std::string line) {
    if (onLine_) onLine_(line);
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kKeptLines) {
      lines_.pop_front();
      ++dropped_;
    }
    cv_.notify_all();
  };
  for (;;) {
    pollfd pfd{out_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice reaping while a descendant still holds the pipe.
    int r = poll(&pfd, 1, 100);
    // Errors other than EINTR end reading.
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      // A descendant may hold the pipe open after the process ended.
      std::lock_guard lk(mu_);
      if (reaped_) break;
      continue;
    }
    ssize_t n = read(out_, buf, sizeof(buf));
    // End of file once every writer has closed, or a read error.
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    // Splits on '\n' only: "a\nb" emits "a" and keeps "b" for the next read.
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      emit(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // Text with no newline past 64 KiB is emitted as a line, so partial stays bounded.
    if (partial.size() > 64 * 1024) {
      emit(partial);
      partial.clear();
    }
  }
  // An unterminated last line is still emitted.
  if (!partial.empty()) emit(partial);
  std::lock_guard lk(mu_);
  // eof_ tells WaitLine no more lines will come.
  eof_ = true;
  cv_.notify_all();
}

bool Process::Send(const std::string& text) {
  std::lock_guard lk(mu_);
  // False after CloseInput; otherwise writes until every byte is taken or a write fails.
  if (in_ < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(in_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseInput() {
  std::lock_guard lk(mu_);
  // The child sees end of file on its input; later Send calls fail.
  if (in_ >= 0) close(in_);
  in_ = -1;
}

base::Result<std::string> Process::WaitLine(const std::string& needle,
                                            std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mu_);
  for (;;) {
    // Each pass scans every kept line from the oldest, so a line read before the call still
    // matches; lines already dropped past the cap do not.
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return l;
    }
    // Checked after the scan, so lines read before end of file still count.
    if (eof_) return base::Errorf("process {} ended before printing \"{}\"", pid_, needle);
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
      // One last scan, so a line arriving with the timeout is still found.
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return l;
      }
      return base::Errorf("no \"{}\" from process {} within {} ms", needle, pid_, limit.count());
    }
  }
}

std::vector<std::string> Process::Lines() {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

// Caller holds mu_; WNOHANG returning 0 leaves reaped_ false.
bool Process::reapLocked(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    // Exit code, or the negated signal: killed by SIGKILL gives -SIGKILL.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    cv_.notify_all();
  } else if (r < 0) {
    reaped_ = true;  // not our child any more; nothing to wait for
    status_ = -1;
  }
  return reaped_;
}

bool Process::Running() {
  std::lock_guard lk(mu_);
  // Non-blocking reap, so this also records the exit status.
  return !reapLocked(false);
}

int Process::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(mu_);
    // pid_ stays -1 until Start sets it.
    if (pid_ <= 0) return -1;
    if (!reapLocked(false)) {
      // Both the process group set up in the child and the process itself.
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      auto until = std::chrono::steady_clock::now() + grace;
      // mu_ is released while sleeping so the reader thread can take it.
      while (!reapLocked(false) && std::chrono::steady_clock::now() < until) {
        mu_.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mu_.lock();
      }
      if (!reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        // Blocks until the killed child is reaped.
        reapLocked(true);
      }
    }
    // Whatever is left of its group goes too.
    kill(-pid_, SIGKILL);
  }
  // Joined outside the lock because readLoop takes mu_ to check reaped_ and set eof_; a second
  // Stop skips the signals and returns the stored status.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lk(mu_);
  return status_;
}

// --- Lab ---

base::Result<std::unique_ptr<Lab>> Lab::New() {
  if (auto why = WhyNot(); !why.empty()) return base::New(why);
  auto lab = std::unique_ptr<Lab>(new Lab());
  // The hub namespace; the commands below run inside it.
  lab->hub_ = std::make_unique<Netns>();
  if (!lab->hub_->Ok()) return base::New("cannot make a network namespace");
  // Loopback up, a bridge with the fixed kBridgeMac address, the hub address on it, bridge up; any
  // failure returns and the lab with its namespace is destroyed.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "br0", "address", kBridgeMac, "type", "bridge"},
           {"ip", "addr", "add", HubAddr() + "/24", "dev", "br0"},
           {"ip", "link", "set", "br0", "up"},
       }) {
    if (auto err = lab->hub_->Must(cmd)) return err;
  }
  return lab;
}

Lab::~Lab() { Stop(); }

base::Result<int> Lab::AddNode() {
  // Nodes are numbered from 1 in creation order.
  int i = static_cast<int>(nodes_.size()) + 1;
  if (i > 250) return base::New("too many nodes");
  auto ns = std::make_unique<Netns>();
  if (!ns->Ok()) return base::New("cannot make a network namespace");
  std::string hubSide = "veth" + std::to_string(i);
  // Creates the pair in the hub and moves the peer, named eth0, into the node's namespace by its
  // thread id.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", hubSide, "type", "veth", "peer", "name", "eth0", "netns",
            std::to_string(ns->Tid())},
           {"ip", "link", "set", hubSide, "master", "br0"},
           {"ip", "link", "set", hubSide, "up"},
       }) {
    if (auto err = hub_->Must(cmd)) return err;
  }
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", NodeAddr(i) + "/24", "dev", "eth0"},
           {"ip", "link", "set", "eth0", "up"},
       }) {
    if (auto err = ns->Must(cmd)) return err;
  }
  // Stored only after every command succeeded, so Node(i) matches the returned index.
  nodes_.push_back(std::move(ns));
  return i;
}

base::Result<Process*> Lab::Spawn(Netns& ns, std::vector<std::string> argv,
                                  std::vector<std::string> env, Process::LineFunc onLine,
                                  std::string cwd) {
  auto p = Start(ns, std::move(argv), std::move(env), std::move(onLine), std::move(cwd));
  if (!p.ok()) return p.error();
  // The lab owns the process; the returned pointer stays valid until Stop.
  std::lock_guard lk(mu_);
  procs_.push_back(std::move(*p));
  return procs_.back().get();
}

void Lab::Stop() {
  std::vector<std::unique_ptr<Process>> procs;
  {
    std::lock_guard lk(mu_);
    // Swapped out under the lock; stopping then runs without holding it.
    procs.swap(procs_);
  }
  // Newest first.
  for (auto it = procs.rbegin(); it != procs.rend(); ++it) (*it)->Stop();
  procs.clear();
  // Destroying each Netns joins its thread, which releases its namespace; a second Stop finds
  // everything empty.
  nodes_.clear();
  hub_.reset();
}

// --- Forwarder ---

base::Result<std::unique_ptr<Forwarder>> Forwarder::New(Netns& ns, const std::string& listenHost,
                                                        int listenPort, const std::string& toHost,
                                                        int toPort) {
  auto f = std::unique_ptr<Forwarder>(new Forwarder(ns));
  f->toHost_ = toHost;
  f->toPort_ = toPort;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(listenPort));
  if (inet_pton(AF_INET, listenHost.c_str(), &sa.sin_addr) != 1)
    return base::Errorf("not an IPv4 address: {}", listenHost);
  sockaddr_in to{};
  // Only validates toHost; pump parses it again.
  if (inet_pton(AF_INET, toHost.c_str(), &to.sin_addr) != 1)
    return base::Errorf("not an IPv4 address: {}", toHost);
  // Made on the calling thread, so it listens in that thread's namespace.
  f->listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listen_ < 0) return base::Errorf("socket: {}", strerror(errno));
  int one = 1;
  // Lets the port be bound again while old connections are in TIME_WAIT.
  setsockopt(f->listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(f->listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    return base::Errorf("bind {}:{}: {}", listenHost, listenPort, strerror(errno));
  if (listen(f->listen_, 16) != 0) return base::Errorf("listen: {}", strerror(errno));
  socklen_t len = sizeof(sa);
  // Reads back the bound port, so listenPort 0 reports the one picked.
  getsockname(f->listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  f->port_ = ntohs(sa.sin_port);
  // Stop writes to this pipe to wake the acceptor's poll.
  if (pipe2(f->wake_, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", strerror(errno));
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

Forwarder::~Forwarder() {
  Stop();
  if (listen_ >= 0) close(listen_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void Forwarder::Stop() {
  // exchange makes every later call return at once.
  if (stopped_.exchange(true)) return;
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // Connections still waiting in the backlog are refused with it.
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  std::unique_lock lk(mu_);
  // Shutdown rather than close: each pump still owns and closes its own descriptors.
  for (int fd : open_) shutdown(fd, SHUT_RDWR);
  // Waits until every pump has finished and decremented active_.
  cv_.wait(lk, [&] { return active_ == 0; });
}

void Forwarder::acceptLoop() {
  for (;;) {
    pollfd pfd[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping wins even when a connection is pending.
    if (pfd[1].revents || stopped_) return;
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard lk(mu_);
      // Connections beyond kMaxConns are closed at once.
      if (active_ >= kMaxConns) {
        close(c);
        continue;
      }
      ++active_;
      open_.push_back(c);
    }
    // The far socket belongs to ns from its creation; the connect and the
    // copying may then run on any thread.
    int far = ns_.Run([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (far >= 0) {
      std::lock_guard lk(mu_);
      open_.push_back(far);
    }
    // Detached; Stop's wait on active_ keeps the Forwarder alive until every pump returns.
    std::thread([this, c, far] { pump(c, far); }).detach();
  }
}

void Forwarder::pump(int a, int b) {
  if (b >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(toPort_));
    inet_pton(AF_INET, toHost_.c_str(), &to.sin_addr);
    timeval tv{5, 0};
    // On Linux the send timeout also bounds connect, here to 5 s.
    setsockopt(b, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(b, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      timeval none{0, 0};
      // Cleared so later sends block without limit.
      setsockopt(b, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
      bool openA = true, openB = true;
      char buf[65536];
      while (openA || openB) {
        // A side that reached end of file is no longer polled for input.
        pollfd pfd[2] = {{a, static_cast<short>(openA ? POLLIN : 0), 0},
                         {b, static_cast<short>(openB ? POLLIN : 0), 0}};
        if (poll(pfd, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        bool failed = false;
        for (int side = 0; side < 2 && !failed; ++side) {
          if (!pfd[side].revents) continue;
          int from = side == 0 ? a : b, to2 = side == 0 ? b : a;
          ssize_t n = read(from, buf, sizeof(buf));
          // 0 is end of file, passed on as a half-close; a negative value is an error and ends the
          // copy.
          if (n <= 0) {
            // One side finished sending: pass the half-close on.
            shutdown(to2, SHUT_WR);
            (side == 0 ? openA : openB) = false;
            if (n < 0) failed = true;
            continue;
          }
          for (ssize_t off = 0; off < n;) {
            // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
            ssize_t w = send(to2, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
              failed = true;
              break;
            }
            off += w;
          }
        }
        if (failed) break;
      }
    }
  }
  // Erase and close share mu_ with Stop's shutdown loop, so Stop never shuts a descriptor after it
  // was closed and its number reused.
  std::lock_guard lk(mu_);
  for (int fd : {a, b}) {
    if (fd < 0) continue;
    std::erase(open_, fd);
    close(fd);
  }
  // Wakes Stop waiting for active_ to reach 0.
  --active_;
  cv_.notify_all();
}

std::vector<std::string> AgentEnv(const std::string& clientName, const std::string& nodeId,
                                  int apiPort) {
  const std::string hub = Lab::HubAddr();
  auto port = [](int p) { return std::to_string(p); };
  return {
      "VZ_SAAS_URL=" + hub + ":" + port(kDevControlPort),
      "VZ_PROVIDER_SERVER=http://" + hub + ":" + port(kDevProviderPort),
      "VZ_PUBLIC_IP_ENDPOINTS=http://" + hub + ":" + port(kDevEchoPort) + "/",
      "VZ_STUN_SERVER=" + hub + ":" + port(kDevStunPort),
      "VZ_UPDATE_SERVER=https://" + hub + ":" + port(kDevUpdatePort),
      std::string("VZ_RELAYS=") + kNowhere,
      std::string("VZ_BOOTSTRAPS=") + kNowhere,
      "CLIENT_NAME=" + clientName,
      "NODE_ID=" + nodeId,
      "PORT=" + port(apiPort),
  };
}

}  // namespace tools::netlab
