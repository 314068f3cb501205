#include "libp2p/security/noise/noise.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::security::noise {
namespace {

using core::RunUntilDone;

struct Pair {
  base::Result<std::unique_ptr<NoiseConn>> client = base::New("unset");
  base::Result<std::unique_ptr<NoiseConn>> server = base::New("unset");
};

class NoiseTest : public ::testing::Test {
 protected:
  asio::io_context io;
  core::PrivateKey clientKey = core::GenerateEd25519Key().value();
  core::PrivateKey serverKey = core::GenerateEd25519Key().value();

  // Runs both handshakes over a fresh pipe.
  Pair Handshake(std::optional<PeerId> expected) {
    auto [a, b] = core::MemoryPipe(io.get_executor());
    Pair p;
    bool serverDone = false;
    asio::co_spawn(
        io,
        [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
          p.server = co_await NoiseConn::SecureInbound(std::move(b), serverKey);
          serverDone = true;
        },
        asio::detached);
    RunUntilDone(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
      p.client = co_await NoiseConn::SecureOutbound(std::move(a), clientKey, expected);
    }());
    while (!serverDone) io.run_one();
    return p;
  }
};

TEST_F(NoiseTest, HandshakeAuthenticatesBothSidesAndCarriesData) {
  PeerId serverId = PeerId::FromPublicKey(serverKey.GetPublic());
  PeerId clientId = PeerId::FromPublicKey(clientKey.GetPublic());
  Pair p = Handshake(serverId);
  ASSERT_TRUE(p.client) << p.client.error().Message();
  ASSERT_TRUE(p.server) << p.server.error().Message();
  EXPECT_EQ((*p.client)->RemotePeer(), serverId);
  EXPECT_EQ((*p.server)->RemotePeer(), clientId);
  EXPECT_EQ((*p.server)->RemotePublicKey(), clientKey.GetPublic());

  // A write larger than one frame, then both directions at once.
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  auto& c = **p.client;
  auto& s = **p.server;
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await c.Write(big));
          EXPECT_FALSE(co_await c.CloseWrite());
        },
        asio::detached);
    std::vector<uint8_t> got, buf(10000);
    for (;;) {
      auto n = co_await s.Read(buf);
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), core::ErrEOF)) << n.error().Message();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(got, big);
    EXPECT_FALSE(co_await s.Write(std::span(big).first(5)));
    auto n = co_await c.Read(buf);
    EXPECT_EQ(n.value(), 5u);
  }());
}

// Frames sealed in place by a muxer's send chain and sent without waiting:
// the smallest and the largest plaintext, interleaved with ordinary Writes,
// decrypt on the other side in order; a frame larger than Noise allows is
// refused before it touches the nonce.
TEST_F(NoiseTest, FramesSealedInPlaceReadBackInOrder) {
  Pair p = Handshake(std::nullopt);
  ASSERT_TRUE(p.client && p.server);
  auto& c = **p.client;
  auto& s = **p.server;
  std::vector<uint8_t> want;
  std::vector<uint8_t> wire;
  auto seal = [&](size_t n, uint8_t seed) {
    std::vector<uint8_t> f(2 + n + kTagSize);
    for (size_t i = 0; i < n; ++i) f[2 + i] = uint8_t(seed + i * 13);
    want.insert(want.end(), f.begin() + 2, f.begin() + 2 + long(n));
    ASSERT_FALSE(c.SealFrame(f));
    wire.insert(wire.end(), f.begin(), f.end());
  };
  std::vector<uint8_t> tooBig(2 + kMaxPlaintext + 1 + kTagSize);
  EXPECT_TRUE(c.SealFrame(tooBig));
  seal(1, 1);
  seal(kMaxPlaintext, 2);
  seal(1500, 3);
  std::vector<uint8_t> plain(700, 9);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    size_t at = 0;
    while (at < wire.size()) {
      auto n = c.TrySendSealed(std::span(wire).subspan(at));
      EXPECT_TRUE(n.ok());
      if (!n.ok()) co_return;
      if (*n == 0) {
        // The pipe is full: the rest the way the muxer's write loop sends it.
        EXPECT_FALSE(co_await c.SendSealed(std::span(wire).subspan(at)));
        break;
      }
      at += *n;
    }
    EXPECT_FALSE(co_await c.Write(plain));
    want.insert(want.end(), plain.begin(), plain.end());
    EXPECT_FALSE(co_await c.CloseWrite());
    std::vector<uint8_t> got, buf(100000);
    for (;;) {
      auto n = co_await s.Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
  }());
}

TEST_F(NoiseTest, OneWriteBecomesFewFramesInOneInnerWrite) {
  auto [a, b] = core::MemoryPipe(io.get_executor(), 4 << 20);
  core::MemoryPipeEnd* wire = a.get();
  base::Result<std::unique_ptr<NoiseConn>> server = base::New("unset");
  bool serverDone = false;
  asio::co_spawn(
      io,
      [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
        server = co_await NoiseConn::SecureInbound(std::move(b), serverKey);
        serverDone = true;
      },
      asio::detached);
  auto client = RunUntilDone(
      io,
      [&, a = std::move(a)]() mutable -> asio::awaitable<base::Result<std::unique_ptr<NoiseConn>>> {
        co_return co_await NoiseConn::SecureOutbound(std::move(a), clientKey, std::nullopt);
      }());
  while (!serverDone) io.run_one();
  ASSERT_TRUE(client && server);
  // A burst of small muxer frames handed over as one buffer: one frame, one
  // write below. A buffer above the batch size: still only a few writes.
  size_t before = wire->Stats().writes;
  std::vector<uint8_t> burst(100 * 12, 3);
  RunUntilDone(
      io, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await (*client)->Write(burst)); }());
  EXPECT_EQ(wire->Stats().writes, before + 1);
  size_t bytesBefore = wire->Stats().bytes_written;
  std::vector<uint8_t> big(3 * kMaxPlaintext + 10, 4);
  RunUntilDone(io,
               [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await (*client)->Write(big)); }());
  EXPECT_EQ(wire->Stats().writes, before + 2);
  EXPECT_EQ(wire->Stats().bytes_written - bytesBefore, big.size() + 4 * (2 + kTagSize));
}

// Reads of every size against frames already buffered: a buffer that holds
// several frames' plaintext gets them all in one Read (decrypted in place in
// the caller's buffer), a smaller one gets the frame in parts, and the bytes
// come out in order whatever the mix.
TEST_F(NoiseTest, ReadsOfAnySizeTakeWholeFramesOrParts) {
  Pair p = Handshake(std::nullopt);
  ASSERT_TRUE(p.client && p.server);
  auto& c = **p.client;
  auto& s = **p.server;
  std::vector<uint8_t> data(6 * kMaxPlaintext + 123);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await c.Write(data));
          EXPECT_FALSE(co_await c.CloseWrite());
        },
        asio::detached);
    const size_t sizes[] = {4 * kMaxPlaintext, 100, kMaxPlaintext, kMaxPlaintext - 1, 70000, 1};
    std::vector<uint8_t> got, buf(4 * kMaxPlaintext);
    size_t largest = 0;
    for (size_t i = 0;; ++i) {
      auto n = co_await s.Read(std::span(buf).first(sizes[i % std::size(sizes)]));
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), core::ErrEOF)) << n.error().Message();
        break;
      }
      EXPECT_GT(*n, 0u);
      largest = std::max(largest, *n);
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(got, data);
    EXPECT_GT(largest, kMaxPlaintext);
  }());
}

TEST_F(NoiseTest, RefusesAPeerOtherThanTheOneDialed) {
  PeerId someoneElse = PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic());
  Pair p = Handshake(someoneElse);
  ASSERT_FALSE(p.client);
  EXPECT_TRUE(base::Is(p.client.error(), ErrPeerIdMismatch)) << p.client.error().Message();
  EXPECT_FALSE(p.server);  // the server sees the connection die mid-handshake
}

TEST_F(NoiseTest, TamperedFrameFailsAuthentication) {
  // A man in the middle flips one ciphertext bit of the first transport frame.
  auto [a, b] = core::MemoryPipe(io.get_executor());
  auto [c, d] = core::MemoryPipe(io.get_executor());
  // Relay a<->... : client uses a, server uses d; b and c are bridged with a corruption.
  auto bridge = [this](core::MemoryPipeEnd* from, core::MemoryPipeEnd* to,
                       int corruptAfter) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(70000);
    size_t total = 0;
    for (;;) {
      auto n = co_await from->Read(buf);
      if (!n) {
        to->Reset();
        co_return;
      }
      if (corruptAfter >= 0 && total + *n > size_t(corruptAfter) && total <= size_t(corruptAfter))
        buf[size_t(corruptAfter) - total] ^= 1;
      total += *n;
      if (co_await to->Write(std::span(buf).first(*n))) co_return;
    }
    (void)this;
  };
  // Client->server bytes: message 1 (2+32) and message 3 (2+48+payload) pass; the
  // corruption hits a byte beyond them.
  asio::co_spawn(io, bridge(b.get(), c.get(), 2000), asio::detached);
  asio::co_spawn(io, bridge(c.get(), b.get(), -1), asio::detached);
  base::Result<std::unique_ptr<NoiseConn>> server = base::New("unset");
  bool serverDone = false;
  asio::co_spawn(
      io,
      [&, d = std::move(d)]() mutable -> asio::awaitable<void> {
        server = co_await NoiseConn::SecureInbound(std::move(d), serverKey);
        serverDone = true;
      },
      asio::detached);
  auto client = RunUntilDone(
      io,
      [&, a = std::move(a)]() mutable -> asio::awaitable<base::Result<std::unique_ptr<NoiseConn>>> {
        co_return co_await NoiseConn::SecureOutbound(std::move(a), clientKey, std::nullopt);
      }());
  while (!serverDone) io.run_one();
  ASSERT_TRUE(client);
  ASSERT_TRUE(server);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> data(4000, 1);
    EXPECT_FALSE(co_await (*client)->Write(data));
    std::vector<uint8_t> buf(8000);
    auto n = co_await (*server)->Read(buf);
    EXPECT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrDecrypt)) << n.error().Message();
  }());
}

}  // namespace
}  // namespace libp2p::security::noise
