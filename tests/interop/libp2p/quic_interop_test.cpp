// Our QUIC transport against js-libp2p's (@chainsafe/libp2p-quic), both
// directions, below our host: multistream-select, ping and the js node's
// length-prefixed echo on 64 streams at once, straight on QUIC streams.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "libp2p/core/msgio.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/protocol/ping/ping.h"
#include "libp2p/transport/quic/quic.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::transport::quic {
namespace {

using interop::JsNode;
using nlohmann::json;
constexpr const char* kEcho = "/echo/1.0.0";
const std::string kPing(protocol::ping::kProtocolId);

template <typename T>
T RunOn(base::Runtime& rt, asio::awaitable<T> task) {
  // Blocks the calling test thread on the coroutine's future for at most 90 s, so a hang in either
  // implementation ends the test instead of stalling the whole run.
  auto fut = asio::co_spawn(rt.Executor(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the coroutine still references the test's state
  }
  return fut.get();
}

// Starts a js node on a loopback UDP port the OS picks (port 0), with QUIC as its only transport
// and an echo handler on kEcho. A start failure is recorded as a non-fatal test failure and null
// is returned, so each test asserts on the pointer.
std::unique_ptr<JsNode> StartJs() {
  auto js = JsNode::Start(
      {{"listen", {"/ip4/127.0.0.1/udp/0/quic-v1"}}, {"transports", {"quic"}}, {"echo", {kEcho}}});
  if (!js) {
    ADD_FAILURE() << js.error().Message();
    return nullptr;
  }
  return std::move(*js);
}

// One echo round on a new stream: a message of size bytes must come back.
asio::awaitable<std::string> EchoOnce(core::MuxedConn& c, size_t size, uint8_t seed) {
  // Returns "" on success and otherwise the failing step ("open", "select", "write", "read") with
  // its error, so the caller can tell which layer broke.
  auto s = co_await c.OpenStream(base::Context::Background());
  if (!s) co_return "open: " + s.error().Message();
  std::vector<std::string> want{kEcho};
  if (auto p = co_await multistream::SelectOneOf(**s, want); !p)
    co_return "select: " + p.error().Message();
  std::vector<uint8_t> msg(size);
  // Byte i is i * 17 + seed, taken mod 256: with seed 3 the message begins 3, 20, 37, 54. Each
  // stream gets different contents, so a reply delivered on the wrong stream or shifted by some
  // bytes does not compare equal.
  for (size_t i = 0; i < size; ++i) msg[i] = uint8_t(i * 17 + seed);
  core::MsgWriter w(**s);
  if (auto e = co_await w.WriteMsg(msg)) co_return "write: " + e.Message();
  core::MsgReader r(**s, 1 << 24, 64 * 1024);
  auto back = co_await r.ReadMsg();
  if (!back) co_return "read: " + back.error().Message();
  // The four-iterator std::equal also compares lengths, so a truncated or padded reply fails as
  // well as a changed byte.
  if (!std::equal(back->begin(), back->end(), msg.begin(), msg.end())) co_return "echo differs";
  (void)co_await (*s)->Close();
  co_return "";
}

TEST(QuicJsInterop, WeDialJsPingAndEchoOn64Streams) {
  base::Runtime rt(2);
  auto js = StartJs();
  ASSERT_TRUE(js);
  auto key = core::GenerateEd25519Key().value();
  QuicTransport t(rt.Executor(), key);
  auto jsAddr = core::Multiaddr::FromString(js->Addr()).value();
  // The expected peer id comes from the /p2p part of the js node's address and is handed to Dial,
  // so the handshake has to prove that identity.
  core::PeerId jsId = *jsAddr.GetPeerId();

  std::string err = RunOn(rt, [&]() -> asio::awaitable<std::string> {
    auto c = co_await t.Dial(base::Context::Background(), jsAddr, &jsId);
    if (!c) co_return "dial: " + c.error().Message();
    if ((*c)->RemotePeer() != jsId) co_return "wrong peer";
    auto s = co_await (*c)->OpenStream(base::Context::Background());
    if (!s) co_return "open: " + s.error().Message();
    std::vector<std::string> ping{kPing};
    if (auto p = co_await multistream::SelectOneOf(**s, ping); !p)
      co_return "select ping: " + p.error().Message();
    auto rtt = co_await protocol::ping::Ping(**s);
    if (!rtt) co_return "ping: " + rtt.error().Message();
    (void)co_await (*s)->Close();
    // One 300000-byte message first, which spans many QUIC packets, before the concurrent small
    // ones.
    if (auto e = co_await EchoOnce(**c, 300000, 3); !e.empty()) co_return "big echo: " + e;

    // 64 streams at once, each on its own coroutine.
    std::vector<std::future<std::string>> all;
    for (int i = 0; i < 64; ++i) {
      // Sizes run from 1000 to 1000 + 63 * 37 = 3331 bytes, and stream i is seeded with i.
      all.push_back(asio::co_spawn(rt.Executor(), EchoOnce(**c, 1000 + size_t(i) * 37, uint8_t(i)),
                                   asio::use_future));
    }
    for (auto& f : all) {
      // Polls with a zero wait and a 5 ms timer instead of blocking in get(), because a blocking
      // wait here would hold a runtime thread that the echo coroutines also need.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer tm(rt.Executor(), std::chrono::milliseconds(5));
        co_await tm.async_wait(asio::use_awaitable);
      }
      if (auto e = f.get(); !e.empty()) co_return "stream: " + e;
    }
    (void)co_await (*c)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
  auto ev = js->WaitEvent("connection:open");
  ASSERT_TRUE(ev);
  // js reports the opened connection with our peer id, which is derived from the same Ed25519 key
  // the transport dialed with.
  EXPECT_EQ((*ev)["peer"], core::PeerId::FromPublicKey(key.GetPublic()).ToString());
}

TEST(QuicJsInterop, JsDialsUsAndPings) {
  base::Runtime rt(2);
  auto js = StartJs();
  ASSERT_TRUE(js);
  // A secp256k1 identity here, while the dial test uses Ed25519, so js checks our certificate's
  // key with both key types.
  auto key = core::GenerateKey(core::KeyType::Secp256k1).value();
  QuicTransport t(rt.Executor(), key);
  auto listener =
      t.Listen(core::Multiaddr::FromString("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
  std::string ourAddr = listener->Addr().ToString() + "/p2p/" +
                        core::PeerId::FromPublicKey(key.GetPublic()).ToString();

  // Ping on the stream that asks for it; js's other streams (identify) are
  // refused. The connection is kept until js has its answer: closing a QUIC
  // connection drops what is still in flight on it.
  std::unique_ptr<core::MuxedConn> keep;
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto c = co_await listener->Accept();
    if (!c) co_return "accept: " + c.error().Message();
    keep = std::move(*c);
    if (keep->RemotePeer().ToString() != js->PeerId()) co_return "wrong peer";
    // js sends each ping on a stream of its own.
    for (int pings = 0; pings < 3;) {
      auto s = co_await keep->AcceptStream();
      if (!s) co_return "accept stream: " + s.error().Message();
      // Only kPing is accepted. A stream asking for anything else fails negotiation and the loop
      // moves on without counting it, so exactly three served pings end the loop, matching the
      // count js is asked for.
      multistream::Handlers ping{[](std::string_view p) { return p == kPing; }, {}};
      if (auto p = co_await multistream::Negotiate(**s, ping); !p) continue;
      co_await protocol::ping::Serve(**s);
      ++pings;
    }
    co_return "";
  };
  // Spawned before the blocking js->Call, so the accept is already waiting when js dials.
  auto served = asio::co_spawn(rt.Executor(), serve(), asio::use_future);
  json r = js->Call("ping", {{"addr", ourAddr}, {"count", 3}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(served.get(), "");
}

}  // namespace
}  // namespace libp2p::transport::quic
