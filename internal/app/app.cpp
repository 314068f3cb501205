#include "internal/app/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/repo/saas/helper.h"
#include "internal/usecase/saas/usecase.h"
#include "pkg/httpserver/server.h"
#include "pkg/i18n/i18n.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/stdlog.h"

namespace internal::app {

namespace {

// The wait of Run: a signal handler and the listener's watcher both write
// one byte (the signal number, or 0 for the listener) into a pipe that Run
// reads.
std::atomic<int> wakeFd{-1};

void OnSignal(int signo) {
  int fd = wakeFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
}

const char* SignalText(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

class SignalWait {
 public:
  SignalWait() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    wakeFd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalWait() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    wakeFd.store(-1);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  void Wake(unsigned char b) {
    ssize_t n = ::write(fds_[1], &b, 1);
    (void)n;
  }
  // The signal number, or 0 when woken for another reason.
  int Wait() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(fds_[0], &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// A failure to start or serve: the agent log has it; the user who started
// the node sees it on standard error.
void StartFailed(const base::Error& err) {
  pkg::utils::StdError(pkg::i18n::T("start_failed") + ": " + err.Message());
}

}  // namespace

int Run(config::Config& cfg, Options opts) {
  // 1. Logger.
  const pkg::logger::Settings logSettings{cfg.LogPath, cfg.LogEnable};
  pkg::logger::Logger l = pkg::logger::New(&logSettings, "api");

  // 2. Repository.
  auto helper = repo::saas::NewSaasHelper(l, &cfg, std::move(opts.clientOptions));
  if (!helper.ok()) {
    auto err = base::Wrap(helper.error(), "app - Run - saasRepo.NewSaasHelper");
    l.Error(err);
    StartFailed(err);
    return 1;
  }

  // 3. Use cases.
  auto useCase = usecase::saas::New(**helper);

  // 4. Start-up join of the newest saved network, before the port is chosen.
  if (!cfg.Networks.empty()) {
    std::string uuid = cfg.Networks.front().NetworkID;
    if (auto err = useCase->JoinNetwork(uuid))
      l.Error("hub cli join network error:", err.Message());
  }

  // 5. Port.
  auto port = cfg.GetAvailablePort();
  if (!port.ok()) {
    auto err = base::Wrap(port.error(), "获取可用端口失败");
    l.Error(err);
    StartFailed(err);
    return 1;
  }

  // 6. Pid.
  cfg.WritePid();

  // 7, 8. Server and routes.
  auto server = pkg::httpserver::New({pkg::httpserver::Port(*port)});
  auto routes = controller::http::NewRouter(*server->App, cfg, l, *useCase, std::move(opts.router));
  if (!routes.ok()) {
    l.Error(routes.error());
    StartFailed(routes.error());
    return 1;
  }

  // 10 (before 9, so a signal that comes as soon as the API answers is
  // never met by the default action). Signals, and the two other ways the
  // wait ends.
  SignalWait wait;

  // 9. Start.
  server->Start();
  auto [watchCtx, stopWatch] = base::WithCancel(base::Context::Background());
  std::optional<pkg::httpserver::ListenResult> listenEnd;
  std::thread listenWatch([&, watchCtx = watchCtx] {
    auto r = server->Notify().Take(watchCtx);
    if (r.ok()) {
      listenEnd = *r;
      wait.Wake(0);
    }
  });
  auto stopSub = opts.stop.OnDone([&] { wait.Wake(0); });
  if (opts.onServing) {
    (void)server->ListeningPort();  // the bind happens on the server's own thread
    opts.onServing(*port);
  }

  // 11. Wait.
  int signo = wait.Wait();
  stopWatch();
  listenWatch.join();
  if (signo != 0) {
    l.Info(std::string("app - Run - signal: ") + SignalText(signo));
  }
  int status = 0;
  if (signo == 0 && listenEnd) {
    auto err = base::Wrap(listenEnd->Err ? listenEnd->Err : base::New("listener ended"),
                          "app - Run - httpServer.Notify");
    l.Error(err);
    StartFailed(err);
    status = 1;
  }

  // 12. Shutdown.
  if (auto err = server->Shutdown()) {
    l.Error(base::Wrap(err, "app - Run - httpServer.Shutdown"));
    if (opts.exitWithHandlersRunning && server->HandlersRunning() > 0) {
      // A handler still blocks past the shutdown time (one that cannot
      // watch the server's context). Waiting for it would keep the process
      // long past its 3 s; what it does ends with the process, and those
      // that leave files behind (an update's download) watch the context
      // and have cleaned up by now.
      l.Error("app - Run - handlers still running; the process ends without them");
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  // The server waits for handlers still running; they use the routes.
  server.reset();
  return status;
}

}  // namespace internal::app
