// A development stand-in for the public-address lookup endpoints: answers
// every GET with the caller's address as plain text (or a fixed answer),
// for tests and demos on loopback. Tests can make it slow or answer with
// another status, and count the requests it got.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace tools::devecho {

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0 picks one) and serves on a thread.
  base::Error Start(const std::string& host, int port = 0);
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string URL() const;
  void Shutdown();

  // The body of every 200 answer; empty: the caller's address.
  void SetAnswer(std::string body);
  // The status of every answer (200 unless told).
  void SetStatus(int status);
  // A wait before each answer.
  void SetDelay(std::chrono::milliseconds delay);
  size_t Requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<size_t> requests_{0};
  std::atomic<bool> loopEnded_{false};  // the serving thread's listen returned
  mutable std::mutex mu_;               // guards the three below
  std::string answer_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
};

}  // namespace tools::devecho
