// Development update service for tests and demos: HTTPS on loopback with a
// certificate from a test authority it makes at start (its PEM is written
// out for the client's trust setting), the version query and release files.
//
//   GET /getVersion?os=linux          {"code":1,"msg":"success","recourds":[...],"total":N}
//   GET /releases/<v>/linux-arm/vadarediz   the release's executable
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tools::devupdate {

struct Release {
  std::string version;
  std::string file;  // path of the executable served for it
  std::string update = "true";
};

struct Config {
  std::string listenIP = "127.0.0.1";
  uint16_t port = 0;
  // Where the test authority's certificate is written (PEM).
  std::string caFile;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://127.0.0.1:port": the client's update service setting.
  std::string BaseURL() const;
  // The base address a release record announces for version v.
  std::string ReleaseURL(const std::string& v) const { return BaseURL() + "/releases/" + v; }

  // Announced first to last; the first is the one the client offers.
  void SetReleases(std::vector<Release> r);
  // Answer the version query with this code and message (1 = success).
  void SetReplyCode(int code, std::string msg);
  // Answer the version query with this raw body instead.
  void SetRawReply(std::string body);
  // While set, a release download sends its head and the first half of the
  // file (at most 1 MiB), then waits until the stall is lifted (or the server stops).
  void SetStall(bool stall);
  // Release downloads that are waiting in a stall now.
  int Stalled() const;
  // Requests served so far, by path.
  uint64_t Hits(const std::string& path) const;
  void Stop();

 private:
  explicit Server(Config cfg);
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket sock);
  std::string VersionReply() const;

  Config cfg_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::vector<Release> releases_;
  int code_ = 1;
  std::string msg_ = "success";
  std::string raw_;
  std::map<std::string, uint64_t> hits_;
  bool stall_ = false;
  int stalled_ = 0;
  std::condition_variable stallCv_;
  std::vector<std::thread> conns_;
};

}  // namespace tools::devupdate
