#include "tools/devecho/server.h"

#include <httplib.h>

namespace tools::devecho {

Server::Server() : srv_(std::make_unique<httplib::Server>()) {
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    requests_.fetch_add(1);
    std::string answer;
    int status;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(mu_);
      answer = answer_;
      status = status_;
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    res.status = status;
    res.set_content(answer.empty() ? req.remote_addr + "\n" : answer, "text/plain");
  });
}

Server::~Server() { Shutdown(); }

base::Error Server::Start(const std::string& host, int port) {
  if (port == 0) {
    port_ = srv_->bind_to_any_port(host);
  } else {
    port_ = srv_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) return base::Errorf("devecho: cannot listen on {}:{}", host, port);
  // The socket listens from the bind on; connections wait in its backlog.
  loopEnded_ = false;
  thread_ = std::thread([this] {
    srv_->listen_after_bind();
    loopEnded_ = true;
  });
  // httplib's stop does nothing until the loop runs: a Shutdown that came
  // first would leave the thread in accept for good. So return only once
  // the loop runs (or has already ended).
  while (!srv_->is_running() && !loopEnded_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void Server::Shutdown() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::SetAnswer(std::string body) {
  std::lock_guard lk(mu_);
  answer_ = std::move(body);
}

void Server::SetStatus(int status) {
  std::lock_guard lk(mu_);
  status_ = status;
}

void Server::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delay_ = delay;
}

}  // namespace tools::devecho
