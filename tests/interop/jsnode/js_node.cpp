/*
 * Runs the js test node as a child process in its own process group, wired to three pipes, and
 * speaks its one-JSON-object-per-line protocol. Launch spawns the launcher script and starts a
 * reader thread; ReadLoop drains stdout and stderr, and HandleLineLocked files each stdout line as
 * an answer by id or as an event. Send writes a command under a fresh id, and Await or WaitEvent
 * sleep on cv_ until the reader files what they want or sets eof_. Stop ends the process group,
 * then wakes and joins the reader through the wake_ pipe; the destructor closes the descriptors
 * only after that.
 */
#include "tests/interop/jsnode/js_node.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace interop {

namespace {

// Cap on errTail_: after appending 10000 bytes to an empty tail, the first 1808 are erased and
// 8192 remain.
constexpr size_t kErrTailBytes = 8192;

std::string InstallDir() {
  // A set but empty JSNODE_DIR counts as unset.
  if (const char* d = getenv("JSNODE_DIR"); d && *d) return d;
  return JSNODE_INSTALL_DIR;
}

}  // namespace

base::Result<std::unique_ptr<JsNode>> JsNode::Spawn(JsNodeOptions o) {
  // The constructor is private, so make_unique cannot be used; a failed Launch leaves pid_ at -1,
  // so the destructor's Stop returns at once.
  std::unique_ptr<JsNode> n(new JsNode());
  if (auto err = n->Launch(o)) return err;
  return n;
}

base::Result<std::unique_ptr<JsNode>> JsNode::Start(const json& opts, JsNodeOptions o) {
  auto n = Spawn(o);
  if (!n) return n.error();
  // The first start installs npm packages, hence o.startTimeout instead of Call's 60 s default.
  json answer = (*n)->Call("start", opts, o.startTimeout);
  if (!answer.value("ok", false)) {
    // The tail is read before Stop so the error can carry what the node printed before failing.
    std::string tail = (*n)->StderrTail();
    (*n)->Stop();
    return base::Errorf("js node did not start: {}{}{}", answer.value("error", "no answer"),
                        tail.empty() ? "" : "; its stderr ends with:\n", tail);
  }
  (*n)->info_ = answer;
  return n;
}

base::Error JsNode::Launch(const JsNodeOptions& o) {
  std::string script = JSNODE_RUN_SCRIPT;
  if (access(script.c_str(), X_OK) != 0)
    return base::Errorf("js node launcher {} is missing", script);
  // The prefix comes first so the script runs under it; posix_spawnp searches PATH for cargv[0].
  std::vector<std::string> argv = o.prefix;
  argv.push_back(script);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> envs;
  // JSNODE_DIR is dropped from the inherited environment and added back once with the resolved
  // directory.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("JSNODE_DIR=")) envs.emplace_back(*e);
  envs.push_back("JSNODE_DIR=" + InstallDir());
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Every end is close-on-exec; the dup2 actions give the child plain copies on 0, 1 and 2 only,
  // so neither the parent's ends nor the wake pipe reach the node.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0)
    return base::Errorf("pipe: {}", strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP);  // its own group: Stop ends everything it started
  int rc = posix_spawnp(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Closing the child's ends here lets reads on out_ and err_ see end of file once the node and
  // its descendants exit.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    return base::Errorf("cannot run {}: {}", cargv[0], strerror(rc));
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return {};
}

JsNode::~JsNode() {
  Stop();
  for (int fd : {in_, out_, err_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void JsNode::ReadLoop() {
  std::string line;
  char tmp[65536];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd p[3] = {
        {outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A byte on the wake pipe ends the loop even with output pending; Stop sends it only after
    // eof_ or 2 s.
    if (p[2].revents) break;
    if (p[0].revents) {
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) {
        outOpen = false;
      } else {
        std::lock_guard l(mu_);
        line.append(tmp, size_t(n));
        // A partial line stays in line until its newline arrives.
        for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1))
          HandleLineLocked(line.substr(0, nl));
        cv_.notify_all();
      }
    }
    if (p[1].revents) {
      ssize_t n = read(err_, tmp, sizeof tmp);
      if (n <= 0) {
        errOpen = false;
      } else {
        std::lock_guard l(mu_);
        errTail_.append(tmp, size_t(n));
        if (errTail_.size() > kErrTailBytes) errTail_.erase(0, errTail_.size() - kErrTailBytes);
        if (getenv("JSNODE_VERBOSE")) (void)!write(2, tmp, size_t(n));
      }
    }
  }
  std::lock_guard l(mu_);
  // eof_ is also set when poll fails or Stop wakes the loop, which releases every waiter in Await
  // and WaitEvent.
  eof_ = true;
  cv_.notify_all();
}

void JsNode::HandleLineLocked(const std::string& line) {
  auto j = json::parse(line, nullptr, false);
  // Non-object lines, such as log text, are dropped; a repeated id overwrites the earlier answer.
  if (j.is_discarded() || !j.is_object()) return;
  if (j.contains("event")) {
    events_.push_back(std::move(j));
  } else if (j.contains("id") && j["id"].is_number_integer()) {
    int id = j["id"].get<int>();
    answers_[id] = std::move(j);
  }
}

int JsNode::Send(const std::string& cmd, json args) {
  int id;
  {
    std::lock_guard l(mu_);
    // Taking the id under mu_ keeps concurrent senders' ids distinct.
    id = nextId_++;
  }
  args["id"] = id;
  args["cmd"] = cmd;
  std::string line = args.dump() + "\n";
  // Writes are short and the node reads all the time; a dead node shows as
  // EPIPE (SIGPIPE is ignored below) and then as a missing answer.
  signal(SIGPIPE, SIG_IGN);
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(in_, line.data() + off, line.size() - off);
    // A failed write just stops; the caller then gets the timeout or exit answer from Await.
    if (n <= 0) break;
    off += size_t(n);
  }
  return id;
}

json JsNode::Await(int id, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  bool got = cv_.wait_for(l, timeout, [&] { return answers_.count(id) || eof_; });
  if (auto it = answers_.find(id); it != answers_.end()) {
    json j = std::move(it->second);
    answers_.erase(it);
    return j;
  }
  // When the wait ended with no answer, eof_ is the reason.
  return json{
      {"id", id}, {"ok", false}, {"error", got ? "the js node exited" : "no answer in time"}};
}

bool JsNode::Matches(const json& e, const std::string& name,
                     const std::function<bool(const json&)>& pred) const {
  return e.value("event", "") == name && (!pred || pred(e));
}

std::optional<json> JsNode::WaitEvent(const std::string& name,
                                      const std::function<bool(const json&)>& pred,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t scanned = 0;
    for (; scanned < events_.size(); ++scanned) {
      if (Matches(events_[scanned], name, pred)) {
        json e = std::move(events_[scanned]);
        events_.erase(events_.begin() + long(scanned));
        return e;
      }
    }
    if (eof_) return std::nullopt;
    // A timeout with no new events ends the wait; if events arrived meanwhile they are scanned
    // once more first.
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout && scanned == events_.size())
      return std::nullopt;
    // Another waiter may have taken events meanwhile: scan again from the start.
  }
}

bool JsNode::Saw(const std::string& name, const std::function<bool(const json&)>& pred) {
  std::lock_guard l(mu_);
  for (const auto& e : events_)
    if (Matches(e, name, pred)) return true;
  return false;
}

std::string JsNode::Addr() const {
  if (!info_.contains("addrs") || info_["addrs"].empty()) return "";
  return info_["addrs"][0].get<std::string>();
}

std::string JsNode::StderrTail() {
  std::lock_guard l(mu_);
  return errTail_;
}

int JsNode::Stop() {
  if (pid_ <= 0) return -1;
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  // SIGCONT first, so a frozen node can see its stdin closed and exit.
  kill(-pid_, SIGCONT);
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as -1.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Children of the launcher that outlived it.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  if (reader_.joinable()) {
    // Let the reader take what the node wrote last; a grandchild that keeps
    // the pipes open must not hold us up.
    {
      std::unique_lock l(mu_);
      cv_.wait_for(l, 2s, [&] { return eof_; });
    }
    (void)!write(wake_[1], "x", 1);
    reader_.join();
  }
  return status;
}

void JsNode::Kill() {
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

void JsNode::Freeze() {
  if (pid_ > 0) kill(-pid_, SIGSTOP);
}

void JsNode::Thaw() {
  if (pid_ > 0) kill(-pid_, SIGCONT);
}

}  // namespace interop
