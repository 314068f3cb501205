// For tests only: one TCP connection between two network namespaces that
// carries a patterned payload to an echo server and back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace nexmesh2::device::testing {

// Ns is any namespace handle whose Run(f) calls f inside it and returns its
// result. The echo server listens in `server` on addr:port (IPv4 or IPv6),
// `client` connects to it, writes n bytes and reads them back. True when
// every byte returned intact; a stalled connection gives up after
// `timeoutSec` seconds without progress.
template <typename Ns>
bool TcpRoundTrip(Ns& client, Ns& server, const std::string& addr, size_t n, uint16_t port = 5201,
                  int timeoutSec = 20) {
  const bool v6 = addr.find(':') != std::string::npos;
  sockaddr_storage sa{};
  socklen_t len;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) != 1) return false;
    len = sizeof(*s6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) != 1) return false;
    len = sizeof(*s4);
  }
  const int family = v6 ? AF_INET6 : AF_INET;
  const timeval tv{timeoutSec, 0};
  int lfd = server.Run([&] {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  });
  if (lfd < 0) return false;
  std::thread echo([lfd, tv] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[65536];
    ssize_t r;
    while ((r = read(c, buf, sizeof(buf))) > 0) {
      if (write(c, buf, r) != r) break;
    }
    close(c);
  });
  int cfd = client.Run([&] { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const bool ok = connect(cfd, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
  std::vector<uint8_t> out(n), in(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
  std::thread writer([&] {
    for (size_t off = 0; ok && off < n;) {
      ssize_t w = write(cfd, out.data() + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(cfd, SHUT_WR);
  });
  size_t got = 0;
  while (ok && got < n) {
    ssize_t r = read(cfd, in.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  writer.join();
  close(cfd);
  // Wakes the echo thread if nobody ever connected.
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  echo.join();
  return got == n && in == out;
}

}  // namespace nexmesh2::device::testing
