// Our TLS handshake against js-libp2p's "/tls/1.0.0" over TCP, both
// directions, with multistream-select, yamux and ping above it as the js
// node runs them: the certificate, its key extension and the peer ids must
// agree for any of it to work.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/muxer/yamux/session.h"
#include "libp2p/protocol/ping/ping.h"
#include "libp2p/security/tls/tls.h"
#include "libp2p/transport/tcp/tcp.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::security::tls {
namespace {

using interop::JsNode;
using nlohmann::json;
namespace yamux = muxer::yamux;

// Same helper as in the QUIC test, with a 60 s limit.
template <typename T>
T RunOn(base::Runtime& rt, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(rt.Executor(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();  // the coroutine still references the test's state
  }
  return fut.get();
}

std::unique_ptr<JsNode> StartJs() {
  // Loopback TCP on a port the OS picks, with TLS as the js node's only security protocol, so
  // negotiation can settle on nothing else.
  auto js = JsNode::Start({{"listen", {"/ip4/127.0.0.1/tcp/0"}}, {"security", {"tls"}}});
  if (!js) {
    ADD_FAILURE() << js.error().Message();
    return nullptr;
  }
  return std::move(*js);
}

// The protocol ids are held as std::string so they can go into selection vectors and be compared
// with the string_view seen by the handlers.
const std::string kTls(kProtocolId);
const std::string kYamux(yamux::kProtocolId);
const std::string kPing(protocol::ping::kProtocolId);

TEST(TlsJsInterop, WeDialJs) {
  base::Runtime rt(2);
  auto js = StartJs();
  ASSERT_TRUE(js);
  auto id = Identity::New(core::GenerateEd25519Key().value()).value();
  auto jsAddr = core::Multiaddr::FromString(js->Addr()).value();
  PeerId jsId = *jsAddr.GetPeerId();

  std::string err = RunOn(rt, [&]() -> asio::awaitable<std::string> {
    transport::tcp::TcpTransport tcp(rt.Executor());
    // TCP cannot dial an address that ends in /p2p, so that part is stripped. The peer id is
    // checked by the TLS handshake instead.
    auto conn = co_await tcp.Dial(base::Context::Background(), jsAddr.DecapsulateCode(core::kP2p));
    if (!conn) co_return "dial: " + conn.error().Message();
    std::vector<std::string> sec{kTls};
    // The order is fixed: multistream-select for security on the raw TCP stream, then the
    // handshake, then multistream-select again over the encrypted connection for the muxer.
    if (auto p = co_await multistream::SelectOneOf(**conn, sec); !p)
      co_return "select tls: " + p.error().Message();
    // Given jsId as the expected peer, the outbound handshake fails if the key in js's certificate
    // yields another id.
    auto tls = co_await TlsConn::SecureOutbound(std::move(*conn), id, jsId);
    if (!tls) co_return "handshake: " + tls.error().Message();
    if ((*tls)->RemotePeer() != jsId) co_return "wrong peer";
    std::vector<std::string> mux{kYamux};
    if (auto p = co_await multistream::SelectOneOf(**tls, mux); !p)
      co_return "select yamux: " + p.error().Message();
    // The dialer takes the yamux client role and the listener the server role, so the two ends
    // allocate stream ids from separate sets.
    yamux::Session session(std::move(*tls), yamux::Role::kClient);
    session.Start();
    auto s = co_await session.OpenStream();
    if (!s) co_return "open: " + s.error().Message();
    std::vector<std::string> ping{kPing};
    if (auto p = co_await multistream::SelectOneOf(**s, ping); !p)
      co_return "select ping: " + p.error().Message();
    auto rtt = co_await protocol::ping::Ping(**s);
    if (!rtt) co_return "ping: " + rtt.error().Message();
    (void)co_await (*s)->Close();
    (void)co_await session.Close();
    co_return "";
  }());
  EXPECT_EQ(err, "");
  auto ev = js->WaitEvent("connection:open");
  ASSERT_TRUE(ev);
  // js must have negotiated "/tls/1.0.0" and seen our peer id, which is derived from the Ed25519
  // key in id.
  EXPECT_EQ((*ev)["connection"]["encryption"], kTls);
  EXPECT_EQ((*ev)["peer"], id->Id().ToString());
}

TEST(TlsJsInterop, JsDialsUs) {
  base::Runtime rt(2);
  auto js = StartJs();
  ASSERT_TRUE(js);
  auto id = Identity::New(core::GenerateKey(core::KeyType::Secp256k1).value()).value();
  transport::tcp::TcpTransport tcp(rt.Executor());
  auto listener = tcp.Listen(core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()).value();
  std::string ourAddr = listener->Addr().ToString() + "/p2p/" + id->Id().ToString();

  // Serves one connection: TLS, yamux, then ping on every stream that asks
  // for it (js opens identify streams too; those are refused).
  auto served = asio::co_spawn(
      rt.Executor(),
      [&]() -> asio::awaitable<std::string> {
        auto conn = co_await listener->Accept();
        if (!conn) co_return "accept: " + conn.error().Message();
        // Accepts only kTls, so any other security protocol js proposes is refused.
        multistream::Handlers only{[](std::string_view p) { return p == kTls; }, {}};
        if (auto p = co_await multistream::Negotiate(**conn, only); !p)
          co_return "negotiate tls: " + p.error().Message();
        auto tls = co_await TlsConn::SecureInbound(std::move(*conn), id);
        if (!tls) co_return "handshake: " + tls.error().Message();
        if ((*tls)->RemotePeer().ToString() != js->PeerId()) co_return "wrong peer";
        multistream::Handlers mux{[](std::string_view p) { return p == kYamux; }, {}};
        if (auto p = co_await multistream::Negotiate(**tls, mux); !p)
          co_return "negotiate yamux: " + p.error().Message();
        yamux::Session session(std::move(*tls), yamux::Role::kServer);
        session.Start();
        // Streams that fail ping negotiation, such as identify, are skipped. The first ping stream
        // is served, then the session closes, which is why js is asked for a single ping.
        for (;;) {
          auto s = co_await session.AcceptStream();
          if (!s) co_return "accept stream: " + s.error().Message();
          multistream::Handlers ping{[](std::string_view p) { return p == kPing; }, {}};
          if (auto p = co_await multistream::Negotiate(**s, ping); !p) continue;
          co_await protocol::ping::Serve(**s);
          (void)co_await session.Close();
          co_return "";
        }
      },
      asio::use_future);

  // Blocks until js's ping has finished or failed. Its result and the served future are checked
  // separately, so a failure on either side shows up.
  json r = js->Call("ping", {{"addr", ourAddr}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(served.get(), "");
  listener->Close();
}

}  // namespace
}  // namespace libp2p::security::tls
