// Memory a hostile peer can pin on a QUIC listener.
#include "libp2p/transport/quic/quic.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/security/tls/tls.h"
#include "libp2p/transport/quic/quic_testing.h"

namespace libp2p::transport::quic {
namespace {

// Heap in use by this process, arenas and mapped blocks.
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A peer that never reads: 20 connections, each with 16 streams on which it
// keeps sending 32-byte pings and never reads the echoes. The listener's
// heap grows by well under 1 MB per connection once everything stalls. The
// peer runs in a child process, so that only the listener's side is
// measured (before anything here has started a thread).
TEST(QuicMemory, APeerThatNeverReadsPinsLittleMemoryPerConnection) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer's allocator keeps its own books (the heap figure reads 0),
  // and the forked peer starts threads, which ThreadSanitizer does not
  // support after a fork of a threaded process.
  GTEST_SKIP() << "heap figures mean nothing under a sanitizer";
#endif
  constexpr int kConns = 20, kStreams = 16;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(pipefd[1]);
    uint16_t port = 0;
    if (read(pipefd[0], &port, sizeof port) != sizeof port) _exit(1);
    base::Runtime crt(2);
    Config small;  // what the peer buffers of our echoes stays small too
    small.streamWindow = small.maxStreamWindow = 16 << 10;
    small.connWindow = small.maxConnWindow = 64 << 10;
    auto target = Multiaddr::FromString(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port)).value();
    std::vector<std::unique_ptr<QuicTransport>> ts;
    std::vector<Conn> conns;
    for (int i = 0; i < kConns; ++i) {
      ts.push_back(
          std::make_unique<QuicTransport>(crt.Executor(), core::GenerateEd25519Key().value(), small));
      auto c = RunOn(crt, ts.back()->Dial(base::Context::Background(), target, nullptr));
      if (!c) _exit(2);
      conns.push_back(std::move(*c));
    }
    // Every stream carries its first ping before any keeps on, so that all
    // are open at the listener before its windows fill.
    std::vector<std::unique_ptr<core::MuxedStream>> streams;
    const std::vector<uint8_t> ping(32, 0x5a);
    for (auto& c : conns) {
      for (int k = 0; k < kStreams; ++k) {
        auto st = RunOn(crt, c->OpenStream(base::Context::Background()));
        if (!st || RunOn(crt, (*st)->Write(ping))) _exit(3);
        streams.push_back(std::move(*st));
      }
    }
    struct Pinger {
      static asio::awaitable<void> Run(core::MuxedStream* st, const std::vector<uint8_t>* ping) {
        for (;;) {
          base::Error err = co_await st->Write(*ping);
          if (err) co_return;
        }
      }
    };
    for (auto& st : streams) {
      asio::co_spawn(crt.Executor(), Pinger::Run(st.get(), &ping), asio::detached);
    }
    pause();
    _exit(0);
  }
  close(pipefd[0]);
  base::Runtime rt(2);
  Node a(rt);
  struct Counters {
    std::atomic<uint64_t> echoed{0};
    std::atomic<int> streams{0};
  } counters;
  auto& echoed = counters.echoed;
  auto& streams = counters.streams;
  std::vector<Conn> accepted;  // only the accept loop touches it
  const size_t before = HeapInUse();
  // Coroutines take what they use as arguments: a lambda's captures would
  // not outlive the first suspension.
  struct Echo {
    static asio::awaitable<void> Stream(std::unique_ptr<core::MuxedStream> st, Counters* n) {
      std::vector<uint8_t> buf(32);
      for (;;) {
        auto got = co_await st->Read(buf);
        if (!got) co_return;
        if (co_await st->Write(std::span(buf).first(*got))) co_return;
        n->echoed += *got;
      }
    }
    static asio::awaitable<void> Conn(core::MuxedConn* conn, Counters* n) {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto st = co_await conn->AcceptStream();
        if (!st) co_return;
        ++n->streams;
        asio::co_spawn(ex, Stream(std::move(*st), n), asio::detached);
      }
    }
    static asio::awaitable<void> Accept(Listener* l, std::vector<quic::Conn>* keep, Counters* n) {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        core::MuxedConn* conn = c->get();
        keep->push_back(std::move(*c));
        asio::co_spawn(ex, Conn(conn, n), asio::detached);
      }
    }
  };
  asio::co_spawn(rt.Executor(), Echo::Accept(a.l.get(), &accepted, &counters), asio::detached);
  uint16_t port = PortOfAddr(a.l->Addr());
  ASSERT_EQ(write(pipefd[1], &port, sizeof port), ssize_t(sizeof port));
  // Stalled: every stream open, the peer's windows full of echoes (64 KiB
  // a connection), and no echo for a second.
  const uint64_t peerWindows = uint64_t(kConns) * (64 << 10);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  uint64_t last = ~uint64_t(0);
  while (std::chrono::steady_clock::now() < until) {
    uint64_t now = echoed;
    if (streams == kConns * kStreams && now >= peerWindows && now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const size_t after = HeapInUse();
  int status = 0;
  bool peerRan = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(peerRan) << "the peer ended early: status " << status;
  EXPECT_EQ(streams.load(), kConns * kStreams);
  EXPECT_GE(echoed.load(), peerWindows);
  const double perConn = (double(after) - double(before)) / kConns;
  std::printf("a peer that never reads: %.0f KB per connection (%llu bytes echoed)\n",
              perConn / 1e3, (unsigned long long)echoed.load());
  EXPECT_LT(perConn, 1e6);
  a.t.Close();
}

}  // namespace
}  // namespace libp2p::transport::quic
