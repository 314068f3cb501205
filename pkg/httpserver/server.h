// The agent's HTTP server: a Router (the application, `App`) served over
// HTTP/1.1 on one listen address.
//
//   auto srv = httpserver::New({httpserver::Port("9091")});
//   srv->App->Get("/healthz", ...);
//   srv->Start();                       // returns at once
//   ... srv->Notify().Take(ctx) ...     // the listener's end, if it ends
//   base::Error err = srv->Shutdown();  // graceful, at most 3 s
//
// Connections are coroutines spread over lanes, one event loop and thread
// per core. A handler runs on its connection's lane thread, so a request
// costs no thread hop; when every thread of a lane has sat in a handler for
// a sweep tick, a helper thread joins that lane, so a blocking handler holds
// only its own request. At most kMaxHandlers handlers run at once, and at
// most kMaxHandlersPerClient for one client address; a request past either
// bound is answered 503 at once (Retry-After: 1). There are as many helpers
// as handlers may run, so every lane always gets a free thread again within
// a tick: however many handlers block, the server keeps reading and
// answering. Slow clients, idle keep-alive connections, event streams and
// long downloads hold no thread.
//
// Limits, for every framing of a request:
//   - the header block is at most kHeaderLimit bytes (else 431);
//   - the body is at most kBodyLimit bytes, counted as it arrives, whether
//     announced by Content-Length or chunked (else 413, before any handler);
//   - a request must arrive whole within readTimeout of its first byte (the
//     first request of a connection: of the accept), else the connection is
//     closed;
//   - an idle keep-alive connection is closed after kKeepAliveTimeout;
//   - one client address holds at most kMaxConnectionsPerClient
//     connections (more are closed at once); when kMaxConnections are open,
//     the connection that has waited longest on its client (for a request,
//     or to take an answer) is closed to make room for the newcomer.
// Responses have no overall write time limit (server-sent events, long
// downloads), but an answer that moves no byte for writeTimeout is cut.
// Answers cost memory only for what a handler built: files go out by
// sendfile and SendStatic bodies are not copied, so slow readers of either
// hold no buffer.
//
// Shutdown stops accepting, closes idle connections, ends the context that
// handlers and streams see (Ctx::Context) and waits up to the shutdown
// time-out for busy connections to finish. On time-out it closes them and
// returns base::ErrDeadlineExceeded; the destructor then still waits for
// running handlers, so nothing outlives the Server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
// Listen on address, "host:port" ("[v6]:port"; an empty host is every interface).
Option Listen(const std::string& address);
// How long an answer may move no byte before its connection is cut.
Option WriteTimeout(std::chrono::nanoseconds d);
// Connections open at once, in all and from one client address.
Option MaxConnections(size_t total, size_t perClient);

class Server {
 public:
  static constexpr size_t kBodyLimit = 4 << 20;
  static constexpr size_t kHeaderLimit = 64 << 10;
  static constexpr size_t kMaxConnections = 1024;
  // Room for the other clients when one holds many connections (a browser
  // uses six or so per page); above the handlers one client may run, so
  // that bound answers 503 rather than a closed connection.
  static constexpr size_t kMaxConnectionsPerClient = 128;
  static constexpr int kMaxHandlers = 256;
  static constexpr int kMaxHandlersPerClient = 64;
  static constexpr std::chrono::seconds kKeepAliveTimeout{2};
  static constexpr std::chrono::seconds kDefaultReadTimeout{5};
  static constexpr std::chrono::seconds kDefaultWriteTimeout{5};
  static constexpr std::chrono::seconds kDefaultShutdownTimeout{3};
  // Threads that may join a lane whose own thread is held by a handler: one
  // per handler that may run, so no lane is ever left without a free one.
  static constexpr int kHandlerThreads = kMaxHandlers;
  // Lanes: one per core, within these bounds.
  static constexpr int kMaxIOThreads = 16;
  // How often deadlines are checked and held lanes are looked for.
  static constexpr std::chrono::milliseconds kSweepTick{50};

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The application: routes and middleware are registered on it before Start.
  std::unique_ptr<Router> App;

  // Starts the listener; returns at once. Its end (an error such as an
  // address in use, or nil after Shutdown) arrives on Notify.
  void Start();
  // Capacity 1; receives the listener's result once, then is closed.
  base::Chan<ListenResult>& Notify() { return notify; }
  base::Error Shutdown();

  // The bound port once listening, or -1 when the listener failed or has
  // ended; waits at most `wait` for the bind. For tests and diagnostics.
  int ListeningPort(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Connections open now. For tests and diagnostics.
  size_t OpenConnections() const;
  // Handlers running now.
  int HandlersRunning() const;
  // Bytes of answers the server holds in memory while writing them. For
  // tests and diagnostics.
  int64_t BufferedAnswerBytes() const;

  const std::string& Address() const { return address; }

 private:
  struct Impl;
  friend struct Impl;
  friend Option Port(const std::string& port);
  friend Option Listen(const std::string& address);
  friend Option WriteTimeout(std::chrono::nanoseconds d);
  friend Option MaxConnections(size_t total, size_t perClient);

  base::Chan<ListenResult> notify{1};
  std::string address = ":80";
  std::chrono::nanoseconds readTimeout = kDefaultReadTimeout;
  // Not a limit on a whole answer: how long one may stall (see above).
  std::chrono::nanoseconds writeTimeout = kDefaultWriteTimeout;
  size_t maxConnections = kMaxConnections;
  size_t maxConnectionsPerClient = kMaxConnectionsPerClient;
  std::chrono::nanoseconds shutdownTimeout = kDefaultShutdownTimeout;

  std::unique_ptr<Impl> impl_;
};

// Makes a Server with the defaults, then applies opts in order.
std::unique_ptr<Server> New(std::initializer_list<Option> opts = {});

}  // namespace pkg::httpserver
