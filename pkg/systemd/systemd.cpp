/*
 * Installs and removes the node's systemd unit by writing the unit file itself and running
 * systemctl as child processes. CreateSystemdServiceIn resolves the running executable through
 * ExecutableFromLink and renders UnitText. It then writes the file, reloads, enables and starts,
 * undoing completed steps when a later one fails. RunCommand spawns a program from the search path
 * with standard input and output on /dev/null and its standard error read through a pipe. It turns
 * a non-zero exit or a signal into an error that carries the trimmed error text.
 * UninstallSystemdServiceIn runs disable, stop and rm in that order and stops at the first
 * failure.
 */
#include "pkg/systemd/systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

extern char** environ;

namespace pkg::systemd {

std::string ExecutableFromLink(std::string link) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Links without the suffix are returned unchanged, with no stat call.
  if (!link.ends_with(kDeleted)) return link;
  struct stat named {
  }, running{};
  // Matching device and inode means the suffixed path is itself the running file, so the suffix is
  // part of its real name and stays.
  if (::stat(link.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
      named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return link;
  }
  // Only one suffix is stripped: "/a/b (deleted) (deleted)" becomes "/a/b (deleted)".
  link.resize(link.size() - kDeleted.size());
  return link;
}

namespace {
base::Result<std::string> Executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("readlink /proc/self/exe: {}", ec.message());
  return ExecutableFromLink(p.string());
}
}  // namespace

std::string UnitText(std::string_view dir, std::string_view exe) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=Running zarvexnet \n";
  t += "After=network.target remote-fs.target nss-lookup.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "WorkingDirectory=" + std::string(dir) + "\n";
  t += "ExecStart=" + std::string(exe) + "\n";
  t += "RemainAfterExit=no\n";
  t += "RestartSec=30\n";
  t += "Restart=always\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target";
  return t;
}

namespace {
// What a failed child said, for its error: its standard error with white
// space trimmed and lines joined, at most kMaxReason bytes of it.
constexpr size_t kMaxReason = 512;

std::string Reason(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  const size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  // Tabs and line breaks have become spaces, so "one\ntwo\n" gives "one two"; only the ends are
  // trimmed and inner runs stay.
  text = text.substr(b, text.find_last_not_of(' ') - b + 1);
  if (text.size() > kMaxReason) text.resize(kMaxReason);
  return text;
}
}  // namespace

base::Error RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; they point into argv, which lives until this function
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's standard error is kept for the error text: "exit status 1"
  // alone does not tell a user that systemd is not running.
  int errPipe[2];
  // O_CLOEXEC keeps the read end out of the child; the write end reaches it only through the dup2
  // onto its standard error.
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return base::Errorf("fork/exec {}: pipe: {}", argv[0], std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(errPipe[0]);
    // posix_spawnp reports a missing program through its return code rather than through a child
    // exit status.
    if (rc == ENOENT)
      return base::Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    return base::Errorf("fork/exec {}: {}", argv[0], std::strerror(rc));
  }
  // Read to the end, so a talkative child never blocks on a full pipe;
  // only the first bytes are kept.
  std::string said;
  char buf[4096];
  for (;;) {
    // End of file comes only when every holder of the write end has closed it, which is why the
    // parent closed its own copy right after spawning.
    const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keeps roughly four times kMaxReason bytes, at most one buffer more, and Reason then trims
    // and cuts the text to kMaxReason.
    if (said.size() < 4 * kMaxReason) said.append(buf, static_cast<size_t>(n));
  }
  ::close(errPipe[0]);
  int status = 0;
  // Retries on EINTR; reaping the child also keeps it from staying a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait {}: {}", argv[0], std::strerror(errno));
  }
  std::string why = Reason(std::move(said));
  if (!why.empty()) why = " (" + why + ")";
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status {}{}", WEXITSTATUS(status), why);
  }
  // A killed child is reported with the signal's name from strsignal.
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}{}", strsignal(WTERMSIG(status)), why);
  return base::New("child ended abnormally" + why);
}

namespace {
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes text to path with mode 0644; errors carry the step's wording.
base::Error WriteUnit(const std::string& path, const std::string& text) {
  // O_TRUNC replaces an earlier unit's content; the 0644 mode argument applies only when the file
  // is newly created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return base::Wrap(base::Errorf("open {}: {}", path, std::strerror(errno)), "创建服务文件失败");
  ::fchmod(fd, 0644);  // an older file may have other bits
  size_t done = 0;
  base::Error writeErr;
  // write may take fewer bytes than asked, so it loops until all are written, retrying on EINTR.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = base::Errorf("write {}: {}", path, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (writeErr) return base::Wrap(writeErr, "写入服务文件失败");
  return {};
}
}  // namespace

base::Error CreateSystemdServiceIn(const std::string& unitDir) {
  auto exe = Executable();
  if (!exe.ok()) return base::Wrap(exe.error(), "获取可执行文件路径失败");
  // The working directory is the executable's own directory, for example /opt/v for
  // /opt/v/vadarediz.
  const std::string dir = std::filesystem::path(*exe).parent_path().string();
  const std::string text = UnitText(dir, *exe);
  const std::string path = unitDir + "/" + std::string(kUnitName);

  // A failed install leaves things as it found them: the unit file it wrote
  // goes (or an earlier install's file comes back), and what systemd was
  // told is undone, so no half-installed unit is left to start at boot.
  std::optional<std::string> before;
  // An earlier file that cannot be read is treated as absent, so a failed install then removes the
  // path instead of restoring it.
  if (std::error_code ec; std::filesystem::exists(path, ec)) {
    if (auto old = ReadFile(path); old.ok()) before = std::move(*old);
  }
  bool reloaded = false, enabled = false;
  auto undo = [&](base::Error err) {
    // Disables only on a fresh install; after a reinstall the enabled state stays as the earlier
    // install left it.
    if (enabled && !before) (void)RunCommand({"systemctl", "disable", std::string(kUnitName)});
    if (before) {
      (void)WriteUnit(path, *before);
    } else {
      ::unlink(path.c_str());
    }
    // Reloads once more after the file was restored or removed, so systemd sees the file as it is
    // now; if the first reload itself failed, no second one runs.
    if (reloaded) (void)RunCommand({"systemctl", "daemon-reload"});
    return err;
  };

  // Each flag is set only after its step succeeds, so undo reverses exactly what was done; a
  // failed start brings disable and then daemon-reload.
  if (auto err = WriteUnit(path, text)) return undo(std::move(err));
  if (auto err = RunCommand({"systemctl", "daemon-reload"}))
    return undo(base::Wrap(err, "重新加载systemd配置失败"));
  reloaded = true;
  if (auto err = RunCommand({"systemctl", "enable", std::string(kUnitName)}))
    return undo(base::Wrap(err, "启用服务失败"));
  enabled = true;
  if (auto err = RunCommand({"systemctl", "start", std::string(kUnitName)}))
    return undo(base::Wrap(err, "启动服务失败"));
  return {};
}

base::Error UninstallSystemdServiceIn(const std::string& unitDir) {
  const std::string path = unitDir + "/" + std::string(kUnitName);
  // A failure at disable or stop returns before rm runs, so the unit file stays in place.
  if (auto err = RunCommand({"systemctl", "disable", std::string(kUnitName)}))
    return base::Wrap(err, "禁用服务失败");
  if (auto err = RunCommand({"systemctl", "stop", std::string(kUnitName)}))
    return base::Wrap(err, "停止服务失败");
  // With -f, rm also succeeds when the file is already gone.
  if (auto err = RunCommand({"rm", "-f", path})) return base::Wrap(err, "删除服务文件失败");
  return {};
}

base::Error CreateSystemdService() { return CreateSystemdServiceIn(std::string(kUnitDir)); }
base::Error UninstallSystemdService() { return UninstallSystemdServiceIn(std::string(kUnitDir)); }

}  // namespace pkg::systemd
