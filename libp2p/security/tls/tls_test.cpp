/*
 * Tests TlsConn over an in-memory pipe, with an Ed25519 identity for the client and a Secp256k1
 * one for the server. The Handshake helper starts the server's SecureInbound as a detached
 * coroutine and then runs the client's SecureOutbound to completion. It then keeps pumping the
 * io_context until the server side has finished as well. The tests cover mutual authentication
 * with bulk data and half-closes, a dial that names the wrong peer, and handshakes that end by
 * timeout or by a malformed first record.
 */
#include "libp2p/security/tls/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::security::tls {
namespace {

using base::testing::ErrorIs;
using core::RunUntilDone;

// Both results start as an error, so a side whose coroutine never assigns one reads as a failure
// rather than as an empty success.
struct Pair {
  base::Result<std::unique_ptr<TlsConn>> client = base::New("unset");
  base::Result<std::unique_ptr<TlsConn>> server = base::New("unset");
};

class TlsTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<const Identity> clientId =
      Identity::New(core::GenerateEd25519Key().value()).value();
  std::shared_ptr<const Identity> serverId =
      Identity::New(core::GenerateKey(core::KeyType::Secp256k1).value()).value();

  // RunUntilDone returns once the client is done. The server may finish later, for instance when
  // it fails after the client aborts, so the loop after it keeps the io_context running until
  // serverDone is set.
  Pair Handshake(std::optional<PeerId> expected) {
    auto [a, b] = core::MemoryPipe(io.get_executor());
    Pair p;
    bool serverDone = false;
    asio::co_spawn(
        io,
        [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
          p.server = co_await TlsConn::SecureInbound(std::move(b), serverId);
          serverDone = true;
        },
        asio::detached);
    RunUntilDone(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
      p.client = co_await TlsConn::SecureOutbound(std::move(a), clientId, expected);
    }());
    while (!serverDone) io.run_one();
    return p;
  }
};

// Reads until Read returns an error. Only ErrEOF counts as a clean end; any other error fails the
// expectation but still returns what arrived.
asio::awaitable<std::vector<uint8_t>> ReadAll(ByteStream& s) {
  std::vector<uint8_t> got, buf(10000);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      EXPECT_THAT(n.error(), ErrorIs(core::ErrEOF));
      co_return got;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

TEST_F(TlsTest, AuthenticatesBothSidesAndCarriesDataBothWays) {
  Pair p = Handshake(serverId->Id());
  ASSERT_TRUE(p.client) << p.client.error().Message();
  ASSERT_TRUE(p.server) << p.server.error().Message();
  auto& c = **p.client;
  auto& s = **p.server;
  EXPECT_EQ(c.RemotePeer(), serverId->Id());
  EXPECT_EQ(s.RemotePeer(), clientId->Id());
  EXPECT_EQ(s.RemotePublicKey(), clientId->Key().GetPublic());

  // More than many records each way at once; then a half-close each way:
  // the side that closed first still reads what the other sends after.
  std::vector<uint8_t> up(300001), down(200003);
  // Different multipliers make the two directions' contents differ, so bytes that are swapped,
  // reordered or misplaced show up as a mismatch.
  for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 13 + 5);
  std::vector<uint8_t> gotUp, gotDown;
  bool serverDone = false;
  // The server writes only after ReadAll sees end of stream, which comes from the client's
  // CloseWrite. The client can therefore receive `down` only because a half-closed TlsConn still
  // reads.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        gotUp = co_await ReadAll(s);
        EXPECT_THAT(co_await s.Write(down), base::testing::IsOk());
        EXPECT_THAT(co_await s.CloseWrite(), base::testing::IsOk());
        serverDone = true;
      },
      asio::detached);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    EXPECT_THAT(co_await c.Write(up), base::testing::IsOk());
    EXPECT_THAT(co_await c.CloseWrite(), base::testing::IsOk());
    gotDown = co_await ReadAll(c);
  }());
  while (!serverDone) io.run_one();
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);
}

TEST_F(TlsTest, DialRefusesAnotherPeerThanItNamed) {
  PeerId someoneElse = PeerId::FromPublicKey(core::GenerateEd25519Key().value().GetPublic());
  Pair p = Handshake(someoneElse);
  EXPECT_THAT(p.client, ErrorIs(ErrPeerIdMismatch));
  EXPECT_FALSE(p.server.ok());
}

TEST_F(TlsTest, HandshakeGivesUpOnASilentOrBabblingPeer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;  // what the "client" sends before going quiet
    base::Error want;
  } cases[] = {
      {"silent", {}, ErrHandshakeTimeout},
      // A server's hello sent to the server.
      {"out of turn", {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}, ErrHandshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = core::MemoryPipe(io.get_executor());
    auto started = std::chrono::steady_clock::now();
    auto res = RunUntilDone(
        io,
        [&, b = std::move(b)]() mutable -> asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> {
          // The raw bytes go in from the other end of the pipe. In the "silent" case nothing is
          // sent, so only the 200 ms timeout can end the handshake.
          if (!c.sent.empty()) (void)co_await a->Write(c.sent);
          co_return co_await TlsConn::SecureInbound(std::move(b), serverId,
                                                    std::chrono::milliseconds(200));
        }());
    EXPECT_THAT(res, ErrorIs(c.want));
    // The 5 s bound is far below kDefaultHandshakeTimeout, so it fails if the 200 ms timeout
    // passed in were ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace libp2p::security::tls
