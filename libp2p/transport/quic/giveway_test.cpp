// Inbound handshakes of peers that proved their address (through a Retry)
// and then stalled: at the cap, the oldest gives way to a new proven peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "base/testing.h"
#include "libp2p/transport/quic/quic.h"
#include "libp2p/transport/quic/quic_testing.h"

namespace libp2p::transport::quic {
namespace {

using base::testing::IsOk;

int BoundUdp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

uint16_t SocketPort(int s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Stands between a dialer and a listener and passes the listener only its
// first datagram back (the Retry): the dialer proves its address and the
// listener then waits for a handshake that never goes on.
class StallAfterRetry {
 public:
  explicit StallAfterRetry(uint16_t listenerPort) : front_(BoundUdp()), back_(BoundUdp()) {
    listener_.sin_family = AF_INET;
    listener_.sin_port = htons(listenerPort);
    listener_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { Run(); });
  }
  ~StallAfterRetry() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  Multiaddr Addr() const {
    return Multiaddr::FromString(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", SocketPort(front_)))
        .value();
  }
  // Datagrams the listener sent (the Retry, then the handshake it waits on).
  std::atomic<int> fromListener{0};

 private:
  void Run() {
    sockaddr_in dialer{};
    char buf[2048];
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t n = sizeof dialer;
        ssize_t got =
            recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&dialer), &n);
        if (got > 0)
          sendto(back_, buf, size_t(got), 0, reinterpret_cast<sockaddr*>(&listener_),
                 sizeof listener_);
      }
      if (p[1].revents & POLLIN) {
        ssize_t got = recv(back_, buf, sizeof buf, 0);
        if (got > 0 && fromListener++ == 0)
          sendto(front_, buf, size_t(got), 0, reinterpret_cast<sockaddr*>(&dialer), sizeof dialer);
      }
    }
  }
  int front_, back_;
  sockaddr_in listener_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(QuicGiveWay, AProvenPeerTakesTheSlotOfTheOldestStalledHandshake) {
  base::Runtime rt{2};
  Config cfg;
  cfg.maxInboundHandshakes = 4;
  cfg.maxInboundHandshakesPerSource = 64;  // every peer here shares 127.0.0.1
  cfg.retryAbove = 0;                      // every newcomer proves its address first
  cfg.inboundHandshakeTimeout = std::chrono::seconds(30);
  const auto key = core::GenerateEd25519Key().value();
  const auto id = core::PeerId::FromPublicKey(key.GetPublic());
  QuicTransport listening(rt.Executor(), key, cfg);
  auto l = listening.Listen(Multiaddr::FromString("/ip4/127.0.0.1/udp/0/quic-v1").value());
  ASSERT_THAT(l, IsOk());
  const auto lport = [&] {
    auto s = (*l)->Addr().ToString();  // /ip4/127.0.0.1/udp/<port>/quic-v1
    auto from = s.find("/udp/") + 5;
    return uint16_t(std::stoi(s.substr(from, s.find('/', from) - from)));
  }();

  // As many proven, stalled handshakes as the cap holds.
  QuicTransport stalling(rt.Executor(), core::GenerateEd25519Key().value());
  std::vector<std::unique_ptr<StallAfterRetry>> relays;
  auto [sctx, stopStalled] = base::WithCancel(base::Context::Background());
  std::vector<std::future<void>> stalled;
  for (size_t i = 0; i < cfg.maxInboundHandshakes; ++i) {
    relays.push_back(std::make_unique<StallAfterRetry>(lport));
    auto dial = [&stalling, sctx, to = relays.back()->Addr(), id]() -> asio::awaitable<void> {
      (void)co_await stalling.Dial(sctx, to, &id);
    };
    stalled.push_back(asio::co_spawn(rt.Executor(), dial(), asio::use_future));
    // Each is admitted (its Retry went back and it answered) before the next.
    auto& r = *relays.back();
    ASSERT_TRUE(base::testing::Eventually([&] { return r.fromListener.load() >= 2; })) << i;
  }

  // A new peer proves its address too and gets in, well within its time.
  QuicTransport honest(rt.Executor(), core::GenerateEd25519Key().value());
  // What the listener accepts stays open until the dialer has its side: a
  // connection dropped at once is closed under a dialer that may not have
  // looked at its own yet, and its dial then ends in that close.
  auto accepted = Spawn(rt, (*l)->Accept());
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3)).first;
  auto dialed = base::testing::RunOn(rt, honest.Dial(ctx, (*l)->Addr(), &id));
  EXPECT_THAT(dialed, IsOk());
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto in = std::move(*accepted.get());
  EXPECT_THAT(in, IsOk());

  stopStalled();
  for (auto& f : stalled) f.wait();
  if (dialed) (void)base::testing::RunOn(rt, (*dialed)->Close());
  if (in) (void)base::testing::RunOn(rt, (*in)->Close());
  base::testing::RunOn(rt, [&]() -> asio::awaitable<void> { co_await (*l)->Close(); });
  honest.Close();
  stalling.Close();
  listening.Close();
}

}  // namespace
}  // namespace libp2p::transport::quic
