// The agent's HTTP server: a Router (the application, `App`) served by
// cpp-httplib on one listen address.
//
//   auto srv = httpserver::New({httpserver::Port("9091")});
//   srv->App->Get("/healthz", ...);
//   srv->Start();                       // returns at once
//   ... srv->Notify().Take(ctx) ...     // the listener's end, if it ends
//   base::Error err = srv->Shutdown();  // graceful, at most 3 s
//
// Settings: request read time-out 5 s; no limit on how long a response may
// take (server-sent events, long downloads); request bodies up to 4 MiB,
// larger ones are refused with 413 before any handler runs.
//
// Shutdown stops accepting, ends the context that handlers and stream
// writers see (Ctx::Context, StreamWriter::Context) and waits up to the
// shutdown time-out for open connections to finish. On time-out it returns
// base::ErrDeadlineExceeded; the destructor then still waits for the
// listener thread, so nothing outlives the Server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/httpserver/router.h"

namespace pkg::httpserver {

// The listener's final result (nil after a shutdown), sent once on Notify.
struct ListenResult {
  base::Error Err;
};

class Server;
using Option = std::function<void(Server&)>;

// Listen on all interfaces at port.
Option Port(const std::string& port);

class Server {
 public:
  static constexpr size_t kBodyLimit = 4 << 20;
  static constexpr std::chrono::seconds kDefaultReadTimeout{5};
  static constexpr std::chrono::seconds kDefaultWriteTimeout{5};
  static constexpr std::chrono::seconds kDefaultShutdownTimeout{3};

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The application: routes and middleware are registered on it before Start.
  std::unique_ptr<Router> App;

  // Starts the listener on its own thread; returns at once. Its end (an error
  // such as an address in use, or nil after Shutdown) arrives on Notify.
  void Start();
  // Capacity 1; receives the listener's result once, then is closed.
  base::Chan<ListenResult>& Notify() { return notify; }
  base::Error Shutdown();

  // The bound port once listening, or -1 when the listener failed or has
  // ended; waits at most `wait` for the bind. For tests and diagnostics.
  int ListeningPort(std::chrono::milliseconds wait = std::chrono::seconds(5));

  const std::string& Address() const { return address; }

 private:
  explicit Server(std::pair<base::Context, base::CancelFunc> ctx);
  friend Option Port(const std::string& port);
  friend std::unique_ptr<Server> New(std::initializer_list<Option> opts);
  void Configure();
  void Serve();

  base::Chan<ListenResult> notify{1};
  std::string address = ":80";
  std::chrono::nanoseconds readTimeout = kDefaultReadTimeout;
  // Kept for reference only: responses have no overall write limit.
  std::chrono::nanoseconds writeTimeout = kDefaultWriteTimeout;
  std::chrono::nanoseconds shutdownTimeout = kDefaultShutdownTimeout;

  httplib::Server http_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool bound_ = false;
  bool finished_ = false;
  int port_ = -1;
};

// Makes a Server with the defaults, then applies opts in order.
std::unique_ptr<Server> New(std::initializer_list<Option> opts = {});

}  // namespace pkg::httpserver
