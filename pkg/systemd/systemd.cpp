#include "pkg/systemd/systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace pkg::systemd {

std::string ExecutableFromLink(std::string link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (!link.ends_with(kDeleted)) return link;
  struct stat named {
  }, running{};
  if (::stat(link.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
      named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return link;
  }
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

base::Error RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child's output goes nowhere, as its exit status says all we need.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT)
      return base::Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    return base::Errorf("fork/exec {}: {}", argv[0], std::strerror(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait {}: {}", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return base::New("child ended abnormally");
}

base::Error CreateSystemdServiceIn(const std::string& unitDir) {
  auto exe = Executable();
  if (!exe.ok()) return base::Wrap(exe.error(), "获取可执行文件路径失败");
  const std::string dir = std::filesystem::path(*exe).parent_path().string();
  const std::string text = UnitText(dir, *exe);
  const std::string path = unitDir + "/" + std::string(kUnitName);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return base::Wrap(base::Errorf("open {}: {}", path, std::strerror(errno)), "创建服务文件失败");
  ::fchmod(fd, 0644);  // an older file may have other bits
  size_t done = 0;
  base::Error writeErr;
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

  if (auto err = RunCommand({"systemctl", "daemon-reload"}))
    return base::Wrap(err, "重新加载systemd配置失败");
  if (auto err = RunCommand({"systemctl", "enable", std::string(kUnitName)}))
    return base::Wrap(err, "启用服务失败");
  if (auto err = RunCommand({"systemctl", "start", std::string(kUnitName)}))
    return base::Wrap(err, "启动服务失败");
  return {};
}

base::Error UninstallSystemdServiceIn(const std::string& unitDir) {
  const std::string path = unitDir + "/" + std::string(kUnitName);
  if (auto err = RunCommand({"systemctl", "disable", std::string(kUnitName)}))
    return base::Wrap(err, "禁用服务失败");
  if (auto err = RunCommand({"systemctl", "stop", std::string(kUnitName)}))
    return base::Wrap(err, "停止服务失败");
  if (auto err = RunCommand({"rm", "-f", path})) return base::Wrap(err, "删除服务文件失败");
  return {};
}

base::Error CreateSystemdService() { return CreateSystemdServiceIn(std::string(kUnitDir)); }
base::Error UninstallSystemdService() { return UninstallSystemdServiceIn(std::string(kUnitDir)); }

}  // namespace pkg::systemd
