// The server's behaviour over real sockets: routing and answers, limits and
// malformed input, slow and stalled clients, blocked handlers and shutdown.
// One fixture and one file for one component; longer than our usual file
// because each of these is tested against the same running server.

#include "pkg/httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing.h"
#include "pkg/httpserver/client_testing.h"

namespace pkg::httpserver {
namespace {

using base::testing::IsOk;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A bare TCP connection, for requests no well-behaved client would send.
class RawConn {
 public:
  // From source, a loopback address (each counts as a client of its own).
  explicit RawConn(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return ok_; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes or `wait` passes; closed() tells which.
  std::string Read(milliseconds wait, size_t until = SIZE_MAX) {
    std::string out;
    const auto deadline = Clock::now() + wait;
    while (out.size() < until) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Waits for the response head and body of one answer (Content-Length).
  std::string ReadAnswer(milliseconds wait) {
    std::string out;
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      out += Read(milliseconds(50));
      const auto he = out.find("\r\n\r\n");
      if (he != std::string::npos) {
        const auto cl = out.find("Content-Length: ");
        if (cl != std::string::npos && cl < he) {
          const size_t n = std::stoul(out.substr(cl + 16));
          if (out.size() >= he + 4 + n) break;
        }
      }
      if (closed_) break;
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

size_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    srv->Start();
    port = srv->ListeningPort();
    ASSERT_GT(port, 0);
  }
  httptest::Client Client() { return httptest::Client("127.0.0.1", port); }
  void Trace(const std::string& s) {
    std::lock_guard lk(mu);
    trace += (trace.empty() ? "" : ",") + s;
  }
  std::string TakeTrace() {
    std::lock_guard lk(mu);
    return std::exchange(trace, "");
  }
  // /healthz, and /hold, whose handlers block until ReleaseHeld() or until
  // limit has passed; holding counts the ones that have started.
  void HoldRoutes(std::chrono::seconds limit) {
    srv->App->Get("/hold", [this, limit](Ctx& c) {
      ++holding;
      std::unique_lock lk(holdMu);
      holdCv.wait_for(lk, limit, [&] { return released; });
      return c.SendString("held");
    });
    srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  }
  void ReleaseHeld() {
    {
      std::lock_guard lk(holdMu);
      released = true;
    }
    holdCv.notify_all();
  }

  // Declared before the server, so they outlive its handler threads.
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool released = false;
  std::atomic<int> holding{0};
  std::unique_ptr<Server> srv = New({Port("0")});
  int port = 0;
  std::mutex mu;
  std::string trace;
};

// The layout the local API uses: access log, bare routes, a group with open
// routes, a group middleware, protected routes, and a catch-all at the end.
TEST_F(ServerTest, LayersRunInRegistrationOrder) {
  bool locked = false;
  Router& app = *srv->App;
  app.Use([&](Ctx& c) {
    base::Error err = c.Next();
    Trace(fmt::format("log {} {}", c.StatusCode(), c.ResponseBodySize()));
    return err;
  });
  app.Get("/healthz", [&](Ctx& c) {
    Trace("healthz");
    return c.SendString("OK");
  });
  auto api = app.Group("/api");
  auto z = api.Group("/zarvex");
  z.Post("/login", [&](Ctx& c) {
    Trace("login");
    return c.SendString("in");
  });
  z.Use([&](Ctx& c) {
    Trace("check");
    if (locked) return c.Status(401).SendString("no");
    return c.Next();
  });
  z.Get("client_list", [&](Ctx& c) {
    Trace("list");
    return c.JSON(nlohmann::json::array());
  });
  app.Use([&](Ctx& c) {
    Trace("static");
    c.Status(404);
    return NewError(404, "Cannot " + c.Method() + " " + c.Path());
  });
  StartServer();
  auto cli = Client();

  struct Case {
    std::string method, path;
    bool locked;
    int status;
    std::string trace;
  } cases[] = {
      {"GET", "/healthz", true, 200, "healthz,log 200 2"},
      {"POST", "/api/zarvex/login", true, 200, "login,log 200 2"},
      {"GET", "/api/zarvex/client_list", false, 200, "check,list,log 200 2"},
      {"GET", "/api/zarvex/client_list/", false, 200, "check,list,log 200 2"},
      {"GET", "/api/zarvex/client_list", true, 401, "check,log 401 2"},
      // Unserved paths and open paths asked with another method pass the
      // group middleware too.
      {"GET", "/api/zarvex/login", true, 401, "check,log 401 2"},
      {"GET", "/api/zarvex/login", false, 404, "check,static,log 404 0"},
      {"GET", "/api/zarvex/nothing", true, 401, "check,log 401 2"},
      {"GET", "/api/zarvexx", true, 404, "static,log 404 0"},
      {"GET", "/index.html", true, 404, "static,log 404 0"},
  };
  for (const auto& tc : cases) {
    locked = tc.locked;
    auto res = tc.method == "GET" ? cli.Get(tc.path) : cli.Post(tc.path, "", "text/plain");
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(TakeTrace(), tc.trace) << tc.method << " " << tc.path << " locked=" << tc.locked;
  }
  // The error text of the catch-all is the body, and HEAD follows GET routes
  // with the length GET would send and no body.
  auto res = cli.Get("/missing");
  EXPECT_EQ(res->body, "Cannot GET /missing");
  res = cli.Head("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), "2");
  EXPECT_EQ(res->body, "");
}

TEST_F(ServerTest, ParamsErrorsAndEndOfStack) {
  srv->App->Get("/tasks/:id/chunks/:index", [](Ctx& c) {
    return c.SendString(c.Params("id") + "#" + c.Params("index") + "?" + c.Query("q"));
  });
  srv->App->Get("/files/*", [](Ctx& c) { return c.SendString(c.Params("*")); });
  srv->App->Get("/boom", [](Ctx&) { return base::New("it broke"); });
  srv->App->Get("/teapot", [](Ctx&) { return NewError(418, "short and stout"); });
  srv->App->Get("/throws", [](Ctx&) -> base::Error { throw std::runtime_error("x"); });
  srv->App->Post("/form",
                 [](Ctx& c) { return c.SendString(c.FormValue("a") + "|" + c.FormValue("q")); });
  StartServer();
  auto cli = Client();

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/tasks/t1/chunks/3?q=a%20b+c", 200, "t1#3?a b c"},
      {"/tasks/t%201/chunks/3", 200, "t 1#3?"},
      {"/tasks/t1/chunks", 404, "Cannot GET /tasks/t1/chunks"},
      {"/files/a/b.txt", 200, "a/b.txt"},
      {"/boom", 500, "it broke"},
      {"/teapot", 418, "short and stout"},
      {"/throws", 500, "handler failed: x"},
      {"/nowhere", 404, "Cannot GET /nowhere"},
  };
  for (const auto& tc : cases) {
    auto res = cli.Get(tc.path);
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.path;
  }
  // URL-encoded form fields, with the query as fallback.
  auto res = cli.Post("/form?q=fromquery", "a=x%26y+z", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "x&y z|fromquery");
}

// Every framing of a body counts against the limit as it arrives, and an
// over-limit body is refused before any handler sees it.
TEST_F(ServerTest, BodyLimitHoldsForEveryFraming) {
  std::atomic<int> calls{0};
  srv->App->Post("/upload", [&](Ctx& c) {
    calls++;
    return c.SendString(std::to_string(c.Body().size()));
  });
  StartServer();
  auto chunked = [](size_t total) {
    std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(64 << 10, 'x');
    for (size_t sent = 0; sent < total;) {
      const size_t n = std::min(piece.size(), total - sent);
      req += fmt::format("{:x}\r\n", n) + piece.substr(0, n) + "\r\n";
      sent += n;
    }
    return req + "0\r\n\r\n";
  };
  auto sized = [](size_t total) {
    return fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", total) +
           std::string(total, 'x');
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool handled;
  } cases[] = {
      {"length at limit", sized(Server::kBodyLimit), 200, true},
      {"length over limit", sized(Server::kBodyLimit + 1), 413, false},
      {"chunked at limit", chunked(Server::kBodyLimit), 200, true},
      {"chunked over limit", chunked(Server::kBodyLimit + 1), 413, false},
  };
  for (const auto& tc : cases) {
    calls = 0;
    RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    std::thread writer([&] { conn.Send(tc.request); });  // may fail once refused
    const std::string answer = conn.ReadAnswer(milliseconds(5000));
    writer.join();
    EXPECT_EQ(StatusOf(answer), tc.status) << tc.name << ": " << answer.substr(0, 80);
    EXPECT_EQ(calls > 0, tc.handled) << tc.name;
  }
}

// Bodies of announced length arrive byte for byte, whether they came with
// the header in one read or span many reads, and a request pipelined right
// behind a body starts exactly where that body ends.
TEST_F(ServerTest, SizedBodiesArriveExactlyAndPipelinedRequestsKeepTheirBounds) {
  srv->App->Post("/echo", [](Ctx& c) { return c.SendString(std::string(c.Body())); });
  StartServer();
  auto body = [](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return b;
  };
  auto post = [](const std::string& b) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", b.size()) +
           b;
  };
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{100 << 10}, size_t{1 << 20} + 3}) {
    const std::string first = body(n), second = body(n / 2 + 5);
    RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    std::thread writer([&] { conn.Send(post(first) + post(second)); });
    // Both answers, split by their own Content-Length.
    std::vector<std::string> bodies;
    std::string in;
    const auto deadline = Clock::now() + milliseconds(10000);
    while (bodies.size() < 2 && Clock::now() < deadline && !conn.closed()) {
      in += conn.Read(milliseconds(50));
      for (;;) {
        const auto he = in.find("\r\n\r\n");
        const auto cl = in.find("Content-Length: ");
        if (he == std::string::npos || cl == std::string::npos || cl > he) break;
        const size_t len = std::stoul(in.substr(cl + 16));
        if (in.size() < he + 4 + len) break;
        EXPECT_EQ(StatusOf(in), 200) << n;
        bodies.push_back(in.substr(he + 4, len));
        in.erase(0, he + 4 + len);
      }
    }
    writer.join();
    ASSERT_EQ(bodies.size(), 2u) << n;
    EXPECT_TRUE(bodies[0] == first) << "first body of " << n;
    EXPECT_TRUE(bodies[1] == second) << "second body of " << n;
  }
}

// A chunked upload far past the limit is cut off after the limit: the
// process does not grow with what the client sends.
TEST_F(ServerTest, ChunkedFloodStaysBounded) {
  std::atomic<int> calls{0};
  srv->App->Post("/upload", [&](Ctx& c) {
    calls++;
    return c.SendString("stored");
  });
  StartServer();
  const size_t before = RssBytes();
  RawConn conn(port);
  ASSERT_TRUE(conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    const std::string chunk = fmt::format("{:x}\r\n", 1 << 20) + std::string(1 << 20, 'y') + "\r\n";
    while (sent < (300u << 20) && conn.Send(chunk)) sent += 1 << 20;
  });
  const std::string answer = conn.ReadAnswer(milliseconds(5000));
  writer.join();
  EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 80);
  EXPECT_EQ(calls, 0);
  EXPECT_LT(sent.load(), 64u << 20) << "the server kept reading";
  EXPECT_LT(RssBytes(), before + (48u << 20));
}

TEST_F(ServerTest, HeaderBlockLimit) {
  srv->App->Get("/h", [](Ctx& c) { return c.SendString(std::to_string(c.Get("X-Big").size())); });
  StartServer();
  struct Case {
    size_t size;
    int status;
  } cases[] = {{60 << 10, 200}, {70 << 10, 431}, {1 << 20, 431}};
  for (const auto& tc : cases) {
    RawConn conn(port);
    std::thread writer([&] {
      conn.Send("GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(tc.size, 'b') + "\r\n\r\n");
    });
    const std::string answer = conn.ReadAnswer(milliseconds(5000));
    writer.join();
    EXPECT_EQ(StatusOf(answer), tc.status) << tc.size;
  }
}

// Slow clients cost no thread: forty of them dribbling a header byte at a
// time leave the server answering others at once, and each is dropped when
// its request has not arrived within the read time-out.
TEST_F(ServerTest, SlowClientsDoNotStallOthers) {
  srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  StartServer();
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(slow.back()->ok());
  }
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    for (size_t i = 0; i < head.size() - 1 && !stop; ++i) {
      for (auto& c : slow) c->Send(head.substr(i, 1));
      for (int k = 0; k < 15 && !stop; ++k) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  auto cli = Client();
  while (Clock::now() - t0 < std::chrono::seconds(3)) {
    const auto s = Clock::now();
    auto res = cli.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - s, milliseconds(1000));
    std::this_thread::sleep_for(milliseconds(200));
  }
  // The read time-out covers the whole head, not each read.
  for (auto& c : slow) {
    const auto left = Server::kDefaultReadTimeout + milliseconds(1500) - (Clock::now() - t0);
    const std::string got = c->Read(std::chrono::duration_cast<milliseconds>(left));
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(got, "");
  }
  EXPECT_GE(Clock::now() - t0, Server::kDefaultReadTimeout - milliseconds(200));
  stop = true;
  dribbler.join();
}

// The sweep that enforces read deadlines rests while there is no
// connection: a client that connects to a server that sat idle, and sends
// nothing, is still cut at its deadline, each time.
TEST_F(ServerTest, SilentClientsAreCutAtTheirDeadlineAfterTheServerSatIdle) {
  srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  StartServer();
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(Server::kSweepTick * 4);
    RawConn c(port);
    ASSERT_TRUE(c.ok());
    const auto t0 = Clock::now();
    EXPECT_EQ(c.Read(Server::kDefaultReadTimeout + milliseconds(1500)), "");
    EXPECT_TRUE(c.closed()) << "round " << round;
    EXPECT_GE(Clock::now() - t0, Server::kDefaultReadTimeout - milliseconds(200)) << "round " << round;
  }
  auto res = Client().Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Handlers run on the I/O threads; handlers that block (more of them than
// there are I/O threads) hold only themselves: other requests are answered
// meanwhile, and the held requests are answered when released.
TEST_F(ServerTest, BlockingHandlersDoNotHoldOtherRequests) {
  HoldRoutes(std::chrono::seconds(10));
  StartServer();
  constexpr int kHeld = Server::kMaxIOThreads + 4;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 300 && holding < kHeld; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(holding.load(), kHeld);
  for (int i = 0; i < 5; ++i) {
    const auto s = Clock::now();
    auto res = Client().Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - s, milliseconds(1000));
  }
  ReleaseHeld();
  for (auto& c : held) EXPECT_EQ(StatusOf(c->ReadAnswer(milliseconds(3000))), 200);
}

// More blocked handlers than there were helper threads once (a NAT check
// against an unanswered STUN server, many at once): the server still reads
// and answers, and where a bound is reached it says so at once.
TEST_F(ServerTest, ManyBlockingHandlersLeaveTheServerAnswering) {
  HoldRoutes(std::chrono::seconds(20));
  StartServer();
  constexpr int kSent = Server::kMaxHandlersPerClient + 16;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kSent; ++i) {
    held.push_back(std::make_unique<RawConn>(port, "127.0.0.1"));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Past the client's bound the answer is an immediate 503.
  constexpr int kRefused = kSent - Server::kMaxHandlersPerClient;
  std::vector<std::string> got(kSent);
  int busy = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10);
       busy < kRefused && Clock::now() < until;) {
    for (int i = 0; i < kSent; ++i) {
      if (StatusOf(got[i]) == 503) continue;
      got[i] += held[i]->Read(milliseconds(5));
      if (StatusOf(got[i]) == 503 && got[i].find("\r\n\r\n") != std::string::npos) {
        EXPECT_NE(got[i].find("Retry-After: 1"), std::string::npos) << got[i];
        ++busy;
      }
    }
  }
  EXPECT_EQ(busy, kSent - Server::kMaxHandlersPerClient);
  for (int i = 0; i < 1000 && holding < Server::kMaxHandlersPerClient; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(holding.load(), Server::kMaxHandlersPerClient);
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
    const auto s = Clock::now();
    RawConn c(port, other);
    ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadAnswer(milliseconds(3000))), 200) << other;
    EXPECT_LT(Clock::now() - s, milliseconds(1500)) << other;
  }
  ReleaseHeld();
  int answered = 0;
  for (int i = 0; i < kSent; ++i)
    if (StatusOf(got[i]) != 503 && StatusOf(held[i]->ReadAnswer(milliseconds(5000))) == 200)
      ++answered;
  EXPECT_EQ(answered, Server::kMaxHandlersPerClient);
}

// A lane whose own thread sat in a handler was served meanwhile by a helper.
// When the handler returns the helper leaves, or it is held by a handler in
// turn; either way the lane's free thread must go on reading the lane's
// other connections. A client that sent its head while the lane was held
// and sends its body promptly afterwards gets its answer: the read time-out
// never counts time in which the server itself did not read.
TEST(ServerLanes, ClientsThatSendPromptlyAreAnsweredAfterTheirLaneWasHeld) {
  using base::testing::Eventually;
  // Handlers that wait at a gate until it opens.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void Pass() {
      ++entered;
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return open; });
    }
    void Open() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  // At least one connection of each kind on every lane: connections are
  // spread over the lanes in turn, and there are at most this many lanes.
  constexpr int kEach = Server::kMaxIOThreads;
  constexpr size_t kPiece = 4096;
  constexpr int kPieces = 8;  // one each 100 ms: longer than a helper stays
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n";
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const bool heldAgain : {false, true}) {
    SCOPED_TRACE(heldAgain ? "the lanes' free threads are held again" : "the helpers leave");
    Gate first, second;
    auto srv = New({Port("0")});
    srv->App->Get("/first", [&](Ctx& c) {
      first.Pass();
      return c.SendString("first");
    });
    srv->App->Get("/second", [&](Ctx& c) {
      second.Pass();
      return c.SendString("second");
    });
    srv->App->Post("/echo", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
    srv->Start();
    const int port = srv->ListeningPort();
    ASSERT_GT(port, 0);
    // Destroyed before the server, whose destructor waits for its handlers.
    struct OpenAtEnd {
      Gate &a, &b;
      ~OpenAtEnd() {
        a.Open();
        b.Open();
      }
    } openAtEnd{first, second};

    std::vector<std::unique_ptr<RawConn>> held, senders, late;
    for (int i = 0; i < kEach; ++i) {
      held.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(held.back()->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(Eventually([&] { return first.entered == kEach; })) << first.entered;
    // Every lane's own thread is held now: the heads are read, and their
    // 100 Continue sent, by helpers.
    for (int i = 0; i < kEach; ++i) {
      senders.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(senders.back()->Send(head));
      ASSERT_EQ(senders.back()->Read(milliseconds(5000), kContinue.size()), kContinue) << i;
    }
    if (heldAgain) {
      for (int i = 0; i < kEach; ++i) late.push_back(std::make_unique<RawConn>(port));
      // Accepted before the first handlers end (an accept would also wake
      // the lane it lands on).
      ASSERT_TRUE(Eventually([&] { return srv->OpenConnections() == 3 * kEach; }))
          << srv->OpenConnections();
    }
    const auto released = Clock::now();
    first.Open();
    if (heldAgain) {
      for (auto& c : late) ASSERT_TRUE(c->Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(Eventually([&] { return second.entered == kEach; }, milliseconds(3000)))
          << second.entered;
    }
    const std::string piece(kPiece, 'b');
    for (int k = 0; k < kPieces; ++k) {
      if (k > 0) std::this_thread::sleep_for(milliseconds(100));  // the client's own pace
      for (auto& c : senders) ASSERT_TRUE(c->Send(piece));
    }
    const std::string want = std::to_string(kPiece * kPieces);
    for (size_t i = 0; i < senders.size(); ++i) {
      const std::string answer = senders[i]->ReadAnswer(milliseconds(6000));
      EXPECT_EQ(StatusOf(answer), 200) << "sender " << i << " after "
                                       << std::chrono::duration_cast<milliseconds>(
                                              Clock::now() - released).count()
                                       << " ms: " << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + want)) << answer;
    }
    second.Open();
    for (auto& c : held) EXPECT_EQ(StatusOf(c->ReadAnswer(milliseconds(3000))), 200);
    for (auto& c : late) EXPECT_EQ(StatusOf(c->ReadAnswer(milliseconds(3000))), 200);
  }
}

TEST_F(ServerTest, IdleKeepAliveEnds) {
  srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  StartServer();
  RawConn conn(port);
  ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answer = conn.ReadAnswer(milliseconds(2000));
  ASSERT_EQ(StatusOf(answer), 200);
  EXPECT_EQ(answer.find("Connection: close"), std::string::npos);
  // Pipelined requests on a kept connection are answered in order.
  ASSERT_TRUE(conn.Send(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string two = conn.Read(milliseconds(500));
  EXPECT_NE(two.find("200 OK"), std::string::npos);
  EXPECT_NE(two.find("404 Not Found"), std::string::npos);
  EXPECT_LT(two.find("200 OK"), two.find("404 Not Found"));
  const auto idleFrom = Clock::now();
  conn.Read(milliseconds(5000));
  EXPECT_TRUE(conn.closed());
  const auto idle = Clock::now() - idleFrom;
  EXPECT_GT(idle, Server::kKeepAliveTimeout - milliseconds(700));
  EXPECT_LT(idle, Server::kKeepAliveTimeout + milliseconds(1000));
}

// One client holds at most its share of connections; when the server is
// full, the connection that has waited longest on its client gives way to
// a newcomer, while connections whose handler runs stay.
TEST_F(ServerTest, ConnectionShareAndTheOldestWaiterGivesWay) {
  srv = New({Port("0"), MaxConnections(8, 4)});
  HoldRoutes(std::chrono::seconds(20));
  StartServer();
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto waitOpen = [&](size_t n) {
    for (int i = 0; i < 300 && srv->OpenConnections() != n; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(srv->OpenConnections(), n);
  };
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<RawConn>(port, "127.0.0.1"));
    ASSERT_TRUE(silent.back()->ok());
    waitOpen(silent.size());
  }
  {
    RawConn greedy(port, "127.0.0.1");
    greedy.Send(health);
    EXPECT_EQ(greedy.Read(milliseconds(1000)), "");
    EXPECT_TRUE(greedy.closed());
  }
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    silent.push_back(std::make_unique<RawConn>(port, source));
    ASSERT_TRUE(silent.back()->ok());
  }
  waitOpen(8);
  // Full: each newcomer is answered (and stays, kept alive), and the
  // silent ones go, oldest first.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(std::make_unique<RawConn>(port, "127.0.0.9"));
    ASSERT_TRUE(newcomers.back()->Send(health));
    EXPECT_EQ(StatusOf(newcomers.back()->ReadAnswer(milliseconds(3000))), 200) << i;
    EXPECT_EQ(silent[i]->Read(milliseconds(2000)), "");
    EXPECT_TRUE(silent[i]->closed()) << i;
    silent[i + 1]->Read(milliseconds(100));
    EXPECT_FALSE(silent[i + 1]->closed()) << i;
  }
  // Connections that wait on the server, not on their client, never give
  // way: with every one of them in a handler, a newcomer finds no room.
  silent.clear();
  newcomers.clear();
  waitOpen(0);
  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2",
                             "127.0.0.2", "127.0.0.2", "127.0.0.2"}) {
    held.push_back(std::make_unique<RawConn>(port, source));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 500 && holding < 8; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(holding.load(), 8);
  RawConn late(port, "127.0.0.9");
  late.Send(health);
  EXPECT_EQ(late.Read(milliseconds(1000)), "");
  EXPECT_TRUE(late.closed());
  ReleaseHeld();
  for (auto& h : held) EXPECT_EQ(StatusOf(h->ReadAnswer(milliseconds(5000))), 200);
}

// Clients that ask for a large answer and never read it: the executable's
// own bytes are sent without a copy, a handler's body is held only until
// its connection is cut, which happens once the answer has moved no byte
// for the write time-out, and other clients are answered all along.
TEST_F(ServerTest, SlowReadersHoldNoCopyAndAreCutWhenTheyStall) {
  // Larger than what the kernel buffers for a connection (4 MiB of send
  // buffer at most here), so the answers do stall in the server.
  constexpr size_t kSize = 8 << 20;
  static const std::string kStatic(kSize, 's');
  // Long enough that every reader is stalled at once before the first is
  // cut, on a loaded machine and under a sanitizer.
  constexpr milliseconds kStall(3000);
  srv = New({Port("0"), WriteTimeout(kStall)});
  srv->App->Get("/static", [](Ctx& c) { return c.SendStatic(kStatic, "text/plain"); });
  srv->App->Get("/built", [](Ctx& c) { return c.Send(std::string(kSize, 'b'), "text/plain"); });
  srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  StartServer();
  constexpr int kReaders = 8;
  for (const char* path : {"/static", "/built"}) {
    std::vector<std::unique_ptr<RawConn>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<RawConn>(port, "127.0.0.7"));
      ASSERT_TRUE(readers.back()->Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    }
    const auto t0 = Clock::now();
    ASSERT_TRUE(base::testing::Eventually([&] { return srv->OpenConnections() == kReaders; }));
    if (std::string_view(path) == "/static") {
      EXPECT_EQ(srv->BufferedAnswerBytes(), 0);
    } else {
      // What a handler built stays until the connection goes.
      EXPECT_TRUE(base::testing::Eventually([&] {
        return srv->BufferedAnswerBytes() == int64_t{kReaders} * int64_t{kSize};
      })) << srv->BufferedAnswerBytes();
    }
    auto cli = Client();
    const auto s = Clock::now();
    auto res = cli.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - s, milliseconds(2000));
    ASSERT_TRUE(base::testing::Eventually([&] { return srv->OpenConnections() == 0; },
                                          std::chrono::seconds(10)))
        << path << ": " << srv->OpenConnections() << " still open";
    EXPECT_GE(Clock::now() - t0, kStall) << path;
    EXPECT_EQ(srv->BufferedAnswerBytes(), 0) << path;
  }
}

// A body announced but not sent costs its connection nothing beyond what
// arrived: the server does not allocate the announced length up front.
TEST_F(ServerTest, AnnouncedBodiesAreNotAllocatedAhead) {
  srv->App->Post("/up", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  StartServer();
  constexpr int kConns = 64;
  const size_t before = RssBytes();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(port, "127.0.0.8"));
    ASSERT_TRUE(conns.back()->Send(fmt::format(
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\nabc", Server::kBodyLimit)));
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return srv->OpenConnections() == kConns; }));
  std::this_thread::sleep_for(milliseconds(200));
  const size_t grown = RssBytes() - std::min(before, RssBytes());
  // 256 MiB if each announced body were allocated; the bound leaves room
  // for a sanitizer's shadow of what does arrive.
  EXPECT_LT(grown, size_t{128} << 20) << "announced " << kConns << " x 4 MiB";
  // A body that does arrive whole is read whole.
  RawConn whole(port);
  const std::string body(3 << 20, 'x');
  ASSERT_TRUE(whole.Send(
      fmt::format("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()) +
      body));
  const std::string answer = whole.ReadAnswer(milliseconds(5000));
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::to_string(body.size()));
}

TEST_F(ServerTest, MultipartIsParsedWhenTheRouteAsks) {
  srv->App->Post("/form", [](Ctx& c) {
    if (c.Query("known") != "1") return c.Status(404).SendString("unknown first");
    auto f = c.FormFile("file");
    if (!f) return NewError(400, "no file");
    return c.SendString(c.FormValue("index") + ":" + f->filename + ":" + std::string(f->content));
  });
  StartServer();
  httptest::MultipartItems items = {
      {"index", "7", "", ""},
      {"file", std::string("chunk\0data", 10), "part.bin", "application/octet-stream"},
  };
  auto res = Client().Post("/form?known=1", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string("7:part.bin:chunk\0data", 21));

  // A malformed form reaches the route, which decides what comes first.
  const std::string bad =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nno end";
  res = Client().Post("/form?known=0", bad, "multipart/form-data; boundary=b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "unknown first");
  res = Client().Post("/form?known=1", bad, "multipart/form-data; boundary=b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "no file");
}

class FileTest : public ServerTest {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("vz_files_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    srv->App->Get("/f/:name",
                  [this](Ctx& c) { return c.SendFile((dir / c.Params("name")).string()); });
    srv->App->Get("/json", [](Ctx& c) { return c.JSON(nlohmann::json{{"a", 1}}); });
    StartServer();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
  }
  std::filesystem::path dir;
};

TEST_F(FileTest, RangesFollowRfc9110) {
  const size_t size = 2 << 20;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
  Write("big.bin", data);
  const std::string sz = std::to_string(size);
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    size_t offset, length;  // of the body, when 200 or 206
  } cases[] = {
      {"", 200, "", 0, size},
      {"bytes=2-5", 206, "bytes 2-5/" + sz, 2, 4},
      {"bytes=0-99999999", 206, "bytes 0-2097151/" + sz, 0, size},
      {"bytes=2097150-2097200", 206, "bytes 2097150-2097151/" + sz, 2097150, 2},
      {"bytes=99999999-", 416, "bytes */" + sz, 0, 0},
      {"bytes=" + sz + "-", 416, "bytes */" + sz, 0, 0},
      {"bytes=184467440737095516160-", 416, "bytes */" + sz, 0, 0},
      {"bytes=-10", 206, "bytes 2097142-2097151/" + sz, size - 10, 10},
      {"bytes=-99999999", 206, "bytes 0-2097151/" + sz, 0, size},
      {"bytes=-0", 416, "bytes */" + sz, 0, 0},
      {"bytes=5-2", 200, "", 0, size},      // invalid: ignored
      {"bytes=0-1,4-5", 200, "", 0, size},  // several ranges: answered whole
      {"items=0-1", 200, "", 0, size},      // another unit
      {"bytes=x-y", 200, "", 0, size},
  };
  auto cli = Client();
  for (const auto& tc : cases) {
    httptest::RequestHeaders h;
    if (!tc.range.empty()) h.emplace_back("Range", tc.range);
    auto res = cli.Get("/f/big.bin", h);
    ASSERT_TRUE(res) << tc.range;
    EXPECT_EQ(res->status, tc.status) << tc.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), tc.contentRange) << tc.range;
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(tc.length)) << tc.range;
    EXPECT_TRUE(res->body == data.substr(tc.offset, tc.length)) << tc.range;
  }
  // Only files are cut: other answers ignore Range.
  auto json = cli.Get("/json", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, R"({"a":1})");
  // An empty file has no satisfiable range.
  Write("empty", "");
  EXPECT_EQ(cli.Get("/f/empty", {{"Range", "bytes=0-"}})->status, 416);
  EXPECT_EQ(cli.Get("/f/empty")->status, 200);
  EXPECT_EQ(cli.Get("/f/missing")->status, 404);
}

TEST_F(FileTest, ContentTypesComeFromTheSystemTable) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"archive.ZIP", "application/zip"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"noext", "application/octet-stream"},
      {"odd.zzzz", "application/octet-stream"},
  };
  auto cli = Client();
  for (const auto& tc : cases) {
    Write(tc.name, "x");
    auto res = cli.Get(std::string("/f/") + tc.name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), tc.type) << tc.name;
  }
}

TEST_F(ServerTest, EventStreamFlowsAndEndsAtShutdown) {
  std::atomic<bool> streamEnded{false};
  std::atomic<int> produced{0};
  srv->App->Use([&](Ctx& c) {
    base::Error err = c.Next();
    Trace(fmt::format("log {} {}", c.StatusCode(),
                      c.ResponseBodySize()));  // before the stream starts
    return err;
  });
  srv->App->Get("/get_speed_sse", [&](Ctx& c) {
    c.Set("Cache-Control", "no-cache");
    c.Set("Transfer-Encoding", "chunked");  // the server frames the body itself
    c.SetBodyStream(
        "text/event-stream",
        [&](const base::Context&) {
          return StreamStep{fmt::format("data: {}\n\n", produced++), milliseconds(20), false};
        },
        [&](const base::Error& err) { streamEnded = !err; });
    return base::Error();
  });
  StartServer();

  std::string received;
  std::atomic<int> events{0};
  std::optional<httptest::Result> end;
  std::thread reader([&] {
    auto cli = Client();
    end = cli.Get("/get_speed_sse", [&](const char* data, size_t n) {
      received.append(data, n);
      events = static_cast<int>(std::count(received.begin(), received.end(), '\n') / 2);
      return true;
    });
  });
  for (int i = 0; i < 500 && events < 3; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(events.load(), 3);
  EXPECT_EQ(TakeTrace(), "log 200 0");

  const auto t0 = Clock::now();
  EXPECT_THAT(srv->Shutdown(), IsOk());
  EXPECT_LT(Clock::now() - t0, Server::kDefaultShutdownTimeout);
  reader.join();
  EXPECT_TRUE(streamEnded);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 200);
  EXPECT_EQ(end->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(received.substr(0, 16), "data: 0\n\ndata: 1");
  auto result = srv->Notify().TryTake();
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(result->Err, IsOk());
}

// A client that leaves an event stream is noticed at the next write.
// A client that goes away ends its stream, and what the stream holds is let
// go, whether the stream was writing (noticed by the write) or pausing
// between steps (noticed at once, not when the pause ends).
TEST_F(ServerTest, EventStreamNoticesAGoneClient) {
  for (const milliseconds pause : {milliseconds(5), milliseconds(30000)}) {
    std::atomic<bool> ended{false};
    base::Error endErr;
    std::mutex m;
    std::weak_ptr<int> held;  // what the stream holds, as a slot would be
    srv = New({Port("0")});
    srv->App->Get("/sse", [&, pause](Ctx& c) {
      auto slot = std::make_shared<int>(0);
      {
        std::lock_guard lk(m);
        held = slot;
      }
      c.SetBodyStream(
          "text/event-stream",
          [slot, pause](const base::Context&) {
            return StreamStep{std::string(4096, 'e'), pause, false};
          },
          [&](const base::Error& err) {
            std::lock_guard lk(m);
            endErr = err;
            ended = true;
          });
      return base::Error();
    });
    StartServer();
    {
      RawConn conn(port);
      conn.Send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(conn.Read(milliseconds(3000), 1).size(), 0u);
    }
    ASSERT_TRUE(base::testing::Eventually([&] { return ended.load(); })) << pause.count();
    {
      std::lock_guard lk(m);
      EXPECT_TRUE(endErr);
    }
    // The stream's end is reported before its connection is let go.
    EXPECT_TRUE(base::testing::Eventually([&] { return srv->OpenConnections() == 0; }));
    EXPECT_TRUE(base::testing::Eventually([&] {
      std::lock_guard lk(m);
      return held.expired();
    })) << pause.count();
    srv.reset();
  }
}

TEST_F(ServerTest, ShutdownWithIdleKeepAliveConnection) {
  srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  StartServer();
  auto cli = Client();
  cli.set_keep_alive(true);
  ASSERT_EQ(cli.Get("/healthz")->status, 200);  // the connection stays open, idle
  const auto t0 = Clock::now();
  EXPECT_THAT(srv->Shutdown(), IsOk());
  EXPECT_LT(Clock::now() - t0, milliseconds(500));
}

// A handler that ignores its context holds the shutdown no longer than its
// time-out; the handler's context has ended meanwhile.
TEST_F(ServerTest, ShutdownCancelsHandlersAndIsBounded) {
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> inHandler{false};
  srv->App->Get("/wait", [&](Ctx& c) {
    inHandler = true;
    sawCancel = c.Context().WaitFor(std::chrono::seconds(10));
    return c.SendString("late");
  });
  StartServer();
  std::thread caller([&] { Client().Get("/wait"); });
  // Shut down once the handler runs (before that the connection is idle
  // and would only be closed).
  for (int i = 0; i < 1000 && !inHandler; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(inHandler);
  const auto t0 = Clock::now();
  EXPECT_THAT(srv->Shutdown(), IsOk());
  EXPECT_LT(Clock::now() - t0, Server::kDefaultShutdownTimeout);
  caller.join();
  EXPECT_TRUE(sawCancel);
}

TEST_F(ServerTest, ListenerFailureArrivesOnNotify) {
  StartServer();
  auto second = New({Port(std::to_string(port))});
  second->Start();
  auto end = second->Notify().Take(base::Context::Background());
  ASSERT_TRUE(end.ok());
  ASSERT_TRUE(end->Err);
  EXPECT_NE(end->Err.Message().find("bind"), std::string::npos) << end->Err.Message();
  // Closed after its one value.
  EXPECT_FALSE(second->Notify().Take(base::Context::Background()).ok());
  EXPECT_THAT(second->Shutdown(), IsOk());
}

TEST_F(ServerTest, ShutdownBeforeOrWithoutStart) {
  EXPECT_THAT(srv->Shutdown(), IsOk());
  auto s = New({Port("0")});
  s->Start();
  EXPECT_THAT(s->Shutdown(), IsOk());  // however far the listener had got
  auto end = s->Notify().Take(base::Context::Background());
  ASSERT_TRUE(end.ok());
  EXPECT_THAT(end->Err, IsOk());
}

TEST(RouterTest, JoinPath) {
  EXPECT_EQ(Router::JoinPath("/api/zarvex", "check_nat"), "/api/zarvex/check_nat");
  EXPECT_EQ(Router::JoinPath("/api/", "/tasks"), "/api/tasks");
  EXPECT_EQ(Router::JoinPath("", "x"), "/x");
  EXPECT_EQ(Router::JoinPath("/api", ""), "/api");
}

}  // namespace
}  // namespace pkg::httpserver
