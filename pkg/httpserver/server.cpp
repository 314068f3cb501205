#include "pkg/httpserver/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace pkg::httpserver {

namespace {
// Idle keep-alive connections are only closed when their wait ends, so the
// wait must be shorter than the shutdown time-out.
constexpr time_t kKeepAliveSeconds = 2;
// Each open connection holds a worker while it is served; event streams stay
// open for as long as a page is, so leave room for several.
constexpr size_t kWorkers = 32;
}  // namespace

Option Port(const std::string& port) {
  return [port](Server& s) { s.address = ":" + port; };
}

Server::Server() : Server(base::WithCancel(base::Context::Background())) {}

Server::Server(std::pair<base::Context, base::CancelFunc> ctx)
    : App(std::make_unique<Router>()), ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

std::unique_ptr<Server> New(std::initializer_list<Option> opts) {
  auto s = std::make_unique<Server>();
  for (const auto& o : opts) o(*s);
  s->Configure();
  return s;
}

void Server::Configure() {
  http_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http_.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(readTimeout));
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  http_.set_payload_max_length(kBodyLimit);
  // SO_REUSEADDR only: httplib's default also sets SO_REUSEPORT, which would
  // let a second instance share the port instead of finding it busy.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    App->Dispatch(req, res, ctx_);
  };
  const std::string any = "[\\s\\S]*";
  http_.Get(any, dispatch);
  http_.Post(any, dispatch);
  http_.Put(any, dispatch);
  http_.Patch(any, dispatch);
  http_.Delete(any, dispatch);
  http_.Options(any, dispatch);
  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
      });
}

Server::~Server() {
  if (thread_.joinable()) {
    (void)Shutdown();
    thread_.join();
  }
}

void Server::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Serve(); });
}

void Server::Serve() {
  base::Error err;
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string portText = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.empty()) host = "0.0.0.0";
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    err = base::Errorf("listen tcp {}: invalid port", address);
  } else if (ctx_.Done()) {
    // Shut down before it ever listened.
  } else {
    bool ok = false;
    int bound = port;
    if (port == 0) {
      bound = http_.bind_to_any_port(host);
      ok = bound > 0;
    } else {
      ok = http_.bind_to_port(host, port);
    }
    if (!ok) {
      err = base::Errorf("listen tcp {}: bind: {}", address, std::strerror(errno));
    } else {
      {
        std::lock_guard lk(mu_);
        bound_ = true;
        port_ = bound;
      }
      cv_.notify_all();
      if (!http_.listen_after_bind() && !ctx_.Done()) {
        err = base::Errorf("listen tcp {}: accept failed", address);
      }
    }
  }
  // The result is queued before Shutdown can return, so a caller that shut
  // the server down finds it on Notify.
  notify.TryPut(ListenResult{err});
  notify.Close();
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    port_ = -1;
  }
  cv_.notify_all();
}

int Server::ListeningPort(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] { return bound_ || finished_; });
  return port_;
}

base::Error Server::Shutdown() {
  cancel_();
  const auto deadline = std::chrono::steady_clock::now() + shutdownTimeout;
  std::unique_lock lk(mu_);
  if (!started_) return {};
  while (!finished_) {
    lk.unlock();
    // stop() only acts once the accept loop runs, so repeat it until the
    // listener thread has seen it.
    if (http_.is_running()) http_.stop();
    lk.lock();
    if (cv_.wait_until(
            lk,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
            [&] { return finished_; })) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return base::ErrDeadlineExceeded;
  }
  return {};
}

}  // namespace pkg::httpserver
