// The local API server under load on loopback: requests per second and p99
// latency of a small JSON route and of 1 MiB multipart chunk uploads, from
// keep-alive clients on their own threads, and the memory that idle
// connections cost. Two references run beside it: the cpp-httplib server
// the agent used before, set up as it was (32 workers, the same limits), and
// a bare server (one blocking thread per connection, the body read straight
// into a string, a fixed answer, no routing or form parsing): the floor of
// what moving these requests over loopback costs. The ratio lines put ours
// against each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/counter_reporter.h"
#include "pkg/httpserver/client_testing.h"
#include "pkg/httpserver/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 8;
constexpr auto kRunTime = std::chrono::milliseconds(1500);
const char* kJSON = R"({"code":200,"message":"success","data":{"recv":0,"send":0}})";

size_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class Target {
 public:
  virtual ~Target() = default;
  virtual int Port() = 0;
};

class BeastTarget : public Target {
 public:
  BeastTarget() : srv_(pkg::httpserver::New({pkg::httpserver::Port("0")})) {
    srv_->App->Get("/json",
                   [](pkg::httpserver::Ctx& c) { return c.Send(kJSON, "application/json"); });
    srv_->App->Post("/upload", [](pkg::httpserver::Ctx& c) {
      auto f = c.FormFile("chunk");
      if (!f) return c.Status(400).SendString("no chunk");
      return c.Send("{\"written\":" + std::to_string(f->content.size()) + "}", "application/json");
    });
    srv_->Start();
    port_ = srv_->ListeningPort();
  }
  int Port() override { return port_; }

 private:
  std::unique_ptr<pkg::httpserver::Server> srv_;
  int port_;
};

// The bare reference: accepts on its own thread, serves each connection on
// a thread of its own, answers every request with the same small JSON once
// its Content-Length body has arrived.
class RawTarget : public Target {
 public:
  RawTarget() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1024) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([fd] { Serve(fd); });
      }
    });
  }
  ~RawTarget() override {
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int Port() override { return port_; }

 private:
  static void Serve(int fd) {
    const std::string answer =
        std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ") +
        std::to_string(std::strlen(kJSON)) + "\r\n\r\n" + kJSON;
    std::string in, body;
    char tmp[65536];
    for (;;) {
      size_t he;
      while ((he = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        in.append(tmp, static_cast<size_t>(n));
      }
      size_t len = 0;
      if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < he)
        len = std::stoul(in.substr(cl + 16));
      body.resize(len);
      const size_t have = std::min(len, in.size() - he - 4);
      std::memcpy(body.data(), in.data() + he + 4, have);
      in.erase(0, he + 4 + have);
      for (size_t got = have; got < len;) {
        ssize_t n = ::recv(fd, body.data() + got, len - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      benchmark::DoNotOptimize(body.data());
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size()))
        return;
    }
  }

  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

class HttplibTarget : public Target {
 public:
  HttplibTarget() {
    srv_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    srv_.set_read_timeout(std::chrono::seconds(5));
    srv_.set_keep_alive_timeout(2);
    // Given the benefit of the doubt beyond the agent's old set-up: its
    // default closes a connection after 5 requests (the load's clients keep
    // theirs), and without TCP_NODELAY its separate head and body writes
    // meet the client's delayed ACK (about 40 ms a request).
    srv_.set_keep_alive_max_count(1 << 30);
    srv_.set_tcp_nodelay(true);
    srv_.set_payload_max_length(4 << 20);
    srv_.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kJSON, "application/json");
    });
    srv_.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      auto it = req.files.find("chunk");
      if (it == req.files.end()) {
        res.status = 400;
        return;
      }
      res.set_content("{\"written\":" + std::to_string(it->second.content.size()) + "}",
                      "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttplibTarget() override {
    srv_.stop();
    thread_.join();
  }
  int Port() override { return port_; }

 private:
  httplib::Server srv_;
  int port_;
  std::thread thread_;
};

// From source, a loopback address, when given: the server under test
// holds only so many connections per client address.
int Dial(int port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &b.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole answer on a kept connection; false on failure.
bool RoundTrip(int fd, const std::string& req, std::string& buf) {
  for (std::string_view s = req; !s.empty();) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  buf.clear();
  size_t need = std::string::npos;
  char tmp[16384];
  while (need == std::string::npos || buf.size() < need) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (need == std::string::npos) {
      auto he = buf.find("\r\n\r\n");
      if (he == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos) cl = buf.find("content-length: ");
      if (cl == std::string::npos || cl > he) return false;
      need = he + 4 + std::stoul(buf.substr(cl + 16));
    }
  }
  return buf.compare(9, 3, "200") == 0;
}

void Load(benchmark::State& state, Target& t, const std::string& req) {
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    const auto end = Clock::now() + kRunTime;
    for (int i = 0; i < kClients; ++i) {
      ts.emplace_back([&, i] {
        int fd = Dial(t.Port());
        std::string buf;
        while (fd >= 0 && Clock::now() < end) {
          const auto s = Clock::now();
          if (!RoundTrip(fd, req, buf)) {
            failures++;
            ::close(fd);
            fd = Dial(t.Port());
            continue;
          }
          lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& th : ts) th.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) {
      state.SkipWithError("no request succeeded");
      return;
    }
    state.counters["req_per_s"] =
        static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["failures"] = failures.load();
  }
}

std::string JsonRequest() { return "GET /json HTTP/1.1\r\nHost: bench\r\n\r\n"; }

std::string UploadRequest() {
  const std::string boundary = "----benchboundary";
  const std::string body = pkg::httpserver::httptest::EncodeMultipart(
      {{"chunk", std::string(1 << 20, 'c'), "blob", "application/octet-stream"}}, boundary);
  return "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

template <class T>
void BM_Json(benchmark::State& state) {
  T t;
  Load(state, t, JsonRequest());
}

template <class T>
void BM_Upload1MiB(benchmark::State& state) {
  T t;
  Load(state, t, UploadRequest());
}

// Resident memory that 1,000 open, idle connections add (each has sent one
// request, so the server has set up whatever a served connection keeps).
template <class T>
void BM_IdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    T t;
    std::string buf;
    const size_t before = RssBytes();
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      const std::string source = "127.0.1." + std::to_string(1 + i / 100);
      int fd = Dial(t.Port(), source.c_str());
      if (fd < 0 || !RoundTrip(fd, JsonRequest(), buf)) {
        state.SkipWithError("connection failed");
        break;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["rss_kib_per_conn"] = static_cast<double>(RssBytes() - before) / 1024.0 / 1000.0;
    for (int fd : fds) ::close(fd);
  }
}

BENCHMARK_TEMPLATE(BM_Json, BeastTarget)
    ->Name("json/beast")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Upload1MiB, BeastTarget)
    ->Name("upload_1mib/beast")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Json, RawTarget)
    ->Name("json/bare")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Upload1MiB, RawTarget)
    ->Name("upload_1mib/bare")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Json, HttplibTarget)
    ->Name("json/httplib")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Upload1MiB, HttplibTarget)
    ->Name("upload_1mib/httplib")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IdleConnections, BeastTarget)
    ->Name("idle_1000/beast")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::CounterReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto rate = rep.Counter("req_per_s");
  for (const char* what : {"json", "upload_1mib"}) {
    auto ours = rate.find(std::string(what) + "/beast/iterations:1/real_time");
    for (const char* ref : {"httplib", "bare"}) {
      auto other = rate.find(std::string(what) + "/" + ref + "/iterations:1/real_time");
      if (ours == rate.end() || other == rate.end() || other->second <= 0) continue;
      std::cout << "ratio: http " << what << " ours/" << ref << ": " << ours->second << " vs "
                << other->second << " req/s " << ours->second / other->second << "x" << std::endl;
    }
  }
  benchmark::Shutdown();
  return 0;
}
