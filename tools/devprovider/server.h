// A development stand-in for the provider rendezvous service: nodes POST
// their peer address record to /provider/add and GET another node's with
// /provider/get?id=<peer id>. Records are kept in memory, newest wins.
//
// Replies to a lookup use the service's envelope {"code","message","data"}:
// code 0 with the record as "data", or a non-zero code with the reason in
// "message". An advertisement is answered the same way (data null); the
// node does not look at that answer.
//
// Listening and serving run on the server's own threads; Stop ends them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace tools::devprovider {

// Envelope codes.
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeBadRequest = 400;
inline constexpr int kCodeNotFound = 404;

// Largest advertisement body accepted.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// Records kept at most; the oldest advertisement is forgotten first.
inline constexpr size_t kMaxRecords = 10000;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks one) and serves in the background; the
  // bound port.
  base::Result<int> Start(const std::string& host, int port);
  void Stop();

  // Advertisements received so far (counted whether they parsed or not).
  uint64_t Adds() const { return adds_.load(); }
  uint64_t Gets() const { return gets_.load(); }
  // The JSON record held for id; empty when none.
  std::string Record(const std::string& id) const;

 private:
  void Add(const std::string& id, std::string json);

  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<uint64_t, std::string>> records_;  // id -> (seq, record)
  uint64_t seq_ = 0;
  std::atomic<uint64_t> adds_{0};
  std::atomic<uint64_t> gets_{0};
};

}  // namespace tools::devprovider
