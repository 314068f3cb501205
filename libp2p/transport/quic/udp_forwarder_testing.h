// A UDP forwarder on loopback for QUIC tests and benchmarks: it stands
// between a dialer and a listener (the listener sees it as the dialer) and
// can lose, hold back and record the datagrams it carries.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace libp2p::transport::quic::testing {

// What the forwarder does to the datagrams it carries, both ways: loses a
// share of them, and holds back another share for a while so that later
// ones overtake them. The same seed gives the same choices.
struct Impairment {
  double loss = 0;
  double delayed = 0;
  std::chrono::milliseconds minDelay{2}, maxDelay{12};
  uint32_t seed = 1;
};

class UdpForwarder {
 public:
  explicit UdpForwarder(uint16_t listenerPort, Impairment imp = {}) : imp_(imp), rng_(imp.seed) {
    front_ = Bound();
    back_ = Bound();
    target_.sin_family = AF_INET;
    target_.sin_port = htons(listenerPort);
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // The port dialers send to.
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // What the listener sent, while recording is on (it is at the start).
  std::vector<std::vector<uint8_t>> FromListener() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void ClearRecord() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  // Off for bulk transfers, which need no record.
  void Record(bool on) {
    std::lock_guard lk(mu_);
    record_ = on;
  }
  // What the listener sends is dropped while this is set.
  std::atomic<bool> dropFromListener{false};
  // Datagrams lost and held back so far (either way).
  std::atomic<uint64_t> lost{0}, delayed{0};
  // The forwarding thread's CPU so far, updated after every batch, for a
  // benchmark to leave out of what it measures.
  std::atomic<double> cpuMs{0};

 private:
  static int Bound() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Room for a bulk transfer's bursts: the forwarder is not what should
    // lose datagrams.
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
  }
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool toListener;
    std::vector<uint8_t> data;
  };
  void Send(bool toListener, const uint8_t* d, size_t n) {
    if (toListener)
      sendto(back_, d, n, 0, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
    else
      sendto(front_, d, n, 0, reinterpret_cast<sockaddr*>(&dialer_), sizeof dialer_);
  }
  // Sends, loses or holds back one datagram, as the impairment draws.
  void Pass(bool toListener, const uint8_t* d, size_t n) {
    if (imp_.loss == 0 && imp_.delayed == 0) return Send(toListener, d, n);
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (u < imp_.loss) {
      ++lost;
      return;
    }
    if (u < imp_.loss + imp_.delayed) {
      auto ms = std::uniform_int_distribution<int>(int(imp_.minDelay.count()),
                                                   int(imp_.maxDelay.count()))(rng_);
      held_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), toListener,
                       std::vector<uint8_t>(d, d + n)});
      ++delayed;
      return;
    }
    Send(toListener, d, n);
  }
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        Send(it->toListener, it->data.data(), it->data.size());
        it = held_.erase(it);
      }
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, held_.empty() ? 5 : 1) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &len)) >= 0) {
        dialer_ = from;
        Pass(true, buf.data(), size_t(n));
        len = sizeof from;
      }
      while ((n = recv(back_, buf.data(), buf.size(), 0)) >= 0) {
        {
          std::lock_guard lk(mu_);
          if (record_) seen_.emplace_back(buf.begin(), buf.begin() + n);
        }
        if (!dropFromListener) Pass(false, buf.data(), size_t(n));
      }
      rusage ru{};
      getrusage(RUSAGE_THREAD, &ru);
      cpuMs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    }
  }

  Impairment imp_;
  std::mt19937 rng_;
  std::list<Held> held_;
  int front_ = -1, back_ = -1;
  sockaddr_in target_{}, dialer_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  bool record_ = true;
  std::vector<std::vector<uint8_t>> seen_;
};

}  // namespace libp2p::transport::quic::testing
