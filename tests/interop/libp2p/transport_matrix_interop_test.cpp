// Our host against the js-libp2p peer on every transport and security
// protocol the node speaks, in both directions: TCP and WebSocket each with
// Noise and with TLS 1.3, and QUIC v1. Over each connection: identify both
// ways, ping, and 64 echo streams at once (one of them a 300 kB message).
// The identity of our host differs by direction (Ed25519 dialing,
// secp256k1 listening), so the TLS certificate's key extension is checked
// with both key types.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"
#include "tests/interop/jsnode/echo_testing.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::host {
namespace {

using interop::JsNode;
using interop::EchoMessages;
using interop::RunOn;
using nlohmann::json;
constexpr const char* kEcho = "/echo/1.0.0";

// One transport and security combination: where each side listens, the security name given to both
// nodes, and the security and muxer names the connection must report.
struct Row {
  const char* name;
  const char* ourListen;
  const char* jsListen;
  const char* security;  // "noise" or "tls" on TCP and WebSocket; "" on QUIC
  const char* wantSecurity;
  const char* wantMuxer;
};

// The QUIC row leaves security empty, and the test reads that as the QUIC case. Its connection is
// expected to report "/tls/1.0.0" and "quic-v1", since QUIC carries TLS and streams itself.
const Row kRows[] = {
    {"TcpNoise", "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0", "noise", "/noise", "/yamux/1.0.0"},
    {"TcpTls", "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0", "tls", "/tls/1.0.0", "/yamux/1.0.0"},
    {"WsNoise", "/ip4/127.0.0.1/tcp/0/ws", "/ip4/127.0.0.1/tcp/0/ws", "noise", "/noise",
     "/yamux/1.0.0"},
    {"WsTls", "/ip4/127.0.0.1/tcp/0/ws", "/ip4/127.0.0.1/tcp/0/ws", "tls", "/tls/1.0.0",
     "/yamux/1.0.0"},
    {"Quic", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1", "", "/tls/1.0.0",
     "quic-v1"},
};

enum class Dir { kWeDial, kJsDials };

// One message of size bytes on a new stream; "" when it came back intact.
asio::awaitable<std::string> EchoOnce(Host& h, PeerId p, size_t size, uint8_t seed) {
  std::vector<std::string> protos{kEcho};
  auto s = co_await h.NewStream(base::Context::Background(), p, protos);
  if (!s) co_return "open: " + s.error().Message();
  std::vector<uint8_t> msg(size);
  for (size_t i = 0; i < size; ++i) msg[i] = uint8_t(i * 17 + seed);
  core::MsgWriter w(**s);
  if (auto e = co_await w.WriteMsg(msg)) co_return "write: " + e.Message();
  if (auto e = co_await (*s)->CloseWrite()) co_return "close write: " + e.Message();
  core::MsgReader r(**s, 1 << 24, 64 * 1024);
  auto back = co_await r.ReadMsg();
  if (!back) co_return "read: " + back.error().Message();
  if (!std::equal(back->begin(), back->end(), msg.begin(), msg.end())) co_return "echo differs";
  (void)co_await (*s)->Close();
  co_return "";
}

// Skips elements that are not strings, so a mixed array never throws on get.
bool Contains(const json& arr, const std::string& v) {
  for (const auto& e : arr)
    if (e.is_string() && e.get<std::string>() == v) return true;
  return false;
}

class TransportMatrix : public ::testing::TestWithParam<std::tuple<Row, Dir>> {
 protected:
  base::Runtime rt{2};
  std::unique_ptr<Host> h;
  // Guards identified, which the event subscription appends to while WaitIdentified reads it from
  // the test thread.
  std::mutex mu;
  std::vector<EvtPeerIdentificationCompleted> identified;

  void TearDown() override {
    if (h) RunOn(rt, h->Close());
  }
  std::optional<EvtPeerIdentificationCompleted> WaitIdentified(const PeerId& p) {
    // Polls at most 5000 times 2 ms, about 10 s, before giving up with nullopt.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(mu);
        for (auto& e : identified)
          if (e.peer == p) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
};

TEST_P(TransportMatrix, IdentifyPingAndSixtyFourEchoStreams) {
  const auto& [row, dir] = GetParam();
  const bool quic = std::string(row.security).empty();

  // Our host: this row's transport, and on TCP and WebSocket only this
  // row's security protocol, so that nothing else can be negotiated.
  Options o;
  // Ed25519 when we dial and secp256k1 when js dials, so over TLS js checks our certificate's key
  // extension with both key types.
  o.identity =
      core::GenerateKey(dir == Dir::kWeDial ? core::KeyType::Ed25519 : core::KeyType::Secp256k1)
          .value();
  o.listenAddrs = {core::Multiaddr::FromString(row.ourListen).value()};
  // Setting o.security only for TCP and WebSocket rows leaves QUIC with its built-in TLS.
  if (std::string(row.security) == "noise") o.security = {upgrader::NoiseSecurity()};
  if (std::string(row.security) == "tls") o.security = {upgrader::TlsSecurity(o.identity).value()};
  auto made = Host::New(rt.Executor(), std::move(o));
  ASSERT_TRUE(made) << made.error().Message();
  h = std::move(*made);
  h->SetStreamHandler(kEcho, EchoMessages);
  // Subscribed before any connection exists, so the identify-completed event for js cannot arrive
  // unseen.
  h->Subscribe("test", [this](const Event& e) {
    if (auto* ev = std::get_if<EvtPeerIdentificationCompleted>(&e)) {
      std::lock_guard l(mu);
      identified.push_back(*ev);
    }
  });
  // Exactly one listen address is expected. Its resolved form, with the real port in place of 0,
  // is what js's identify must list.
  ASSERT_EQ(h->Addrs().size(), 1u);
  const std::string ourListen = h->Addrs()[0].ToString();
  const std::string ours = ourListen + "/p2p/" + h->ID().ToString();

  json opts = {{"listen", {row.jsListen}}, {"echo", {kEcho}}, {"echoEvents", false}};
  // The js node gets a security option only off QUIC, mirroring our own setup.
  if (!quic) opts["security"] = {row.security};
  auto started = JsNode::Start(opts);
  ASSERT_TRUE(started) << started.error().Message();
  auto js = std::move(*started);
  auto jsAddr = core::Multiaddr::FromString(js->Addr()).value();
  // Splits js's /p2p address into a peer id and the address without /p2p.
  AddrInfo jsInfo = core::AddrInfoFromP2pAddr(jsAddr).value();

  if (dir == Dir::kWeDial) {
    auto err = RunOn(rt, [&]() -> asio::awaitable<base::Error> {
      co_return co_await h->Connect(base::Context::Background(), jsInfo);
    }());
    ASSERT_FALSE(err) << err.Message();
  } else {
    auto dial = js->Call("dial", {{"addr", ours}});
    ASSERT_EQ(dial["ok"], true) << dial.dump();
  }

  // The connection, as each side sees it.
  auto conns = h->ConnsToPeer(jsInfo.ID);
  // When js dials, its call can return before our host has registered the inbound connection, so
  // this polls up to 2500 times 2 ms, about 5 s.
  for (int i = 0; i < 2500 && conns.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    conns = h->ConnsToPeer(jsInfo.ID);
  }
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(std::string(conns[0]->Security()), row.wantSecurity);
  EXPECT_EQ(std::string(conns[0]->Muxer()), row.wantMuxer);
  EXPECT_EQ(conns[0]->Dir(), dir == Dir::kWeDial ? Direction::kOutbound : Direction::kInbound);
  if (dir == Dir::kWeDial) {
    // Only on our dial does the remote address equal js's listen address. An inbound connection
    // comes from a port js chose for dialing.
    EXPECT_EQ(conns[0]->RemoteMultiaddr(), jsInfo.Addrs[0]);
  }

  // Identify, both ways: protocols, listen addresses, agent.
  auto theirs = js->WaitEvent("peer:identify",
                              [&](const json& j) { return j["peer"] == h->ID().ToString(); });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(Contains((*theirs)["protocols"], kEcho)) << theirs->dump();
  EXPECT_TRUE(Contains((*theirs)["protocols"], "/ipfs/ping/1.0.0")) << theirs->dump();
  EXPECT_TRUE(Contains((*theirs)["listenAddrs"], ourListen)) << theirs->dump();
  EXPECT_EQ((*theirs)["agentVersion"], std::string(kDefaultAgentVersion));
  if (!quic) {
    // The encryption and multiplexer fields of js's identify event are checked only off QUIC.
    EXPECT_EQ((*theirs)["connection"]["encryption"], row.wantSecurity);
    EXPECT_EQ((*theirs)["connection"]["multiplexer"], row.wantMuxer);
  }
  auto mine = WaitIdentified(jsInfo.ID);
  ASSERT_TRUE(mine);
  EXPECT_NE(std::find(mine->protocols.begin(), mine->protocols.end(), kEcho),
            mine->protocols.end());
  EXPECT_NE(std::find(mine->listenAddrs.begin(), mine->listenAddrs.end(), jsInfo.Addrs[0]),
            mine->listenAddrs.end());
  // rfind with position 0 matches only at the start, so this tests that the agent begins with
  // "js-libp2p/".
  EXPECT_EQ(mine->agentVersion.rfind("js-libp2p/", 0), 0u) << mine->agentVersion;

  if (dir == Dir::kWeDial) {
    std::string err = RunOn(rt, [&]() -> asio::awaitable<std::string> {
      for (int i = 0; i < 3; ++i) {
        auto rtt = co_await h->Ping(base::Context::Background(), jsInfo.ID);
        if (!rtt) co_return "ping: " + rtt.error().Message();
      }
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::future<std::string>> all;
      for (int i = 0; i < 64; ++i) {
        // Stream 0 carries 300000 bytes. The others carry from 1037 to 3331 bytes, 37 more per
        // stream.
        size_t size = i == 0 ? 300000 : 1000 + size_t(i) * 37;
        all.push_back(
            asio::co_spawn(ex, EchoOnce(*h, jsInfo.ID, size, uint8_t(i)), asio::use_future));
      }
      std::string first;
      asio::steady_timer t(ex);
      for (auto& f : all) {
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        // Every future is waited on even after a failure, so no echo coroutine is still running
        // when this lambda returns. Only the first error is kept.
        if (auto e = f.get(); !e.empty() && first.empty()) first = "stream: " + e;
      }
      co_return first;
    }());
    EXPECT_EQ(err, "");
  } else {
    // In this direction js drives the traffic: three pings, 64 streams of 1000 bytes, and two
    // 300000-byte echoes.
    auto ping = js->Call("ping", {{"addr", ours}, {"count", 3}});
    EXPECT_EQ(ping["ok"], true) << ping.dump();
    EXPECT_EQ(ping["rtts"].size(), 3u);
    auto many =
        js->Call("streams", {{"addr", ours}, {"protocol", kEcho}, {"count", 64}, {"size", 1000}});
    EXPECT_EQ(many["ok"], true) << many.dump();
    EXPECT_EQ(many["echoed"], 64);
    auto big =
        js->Call("echo", {{"addr", ours}, {"protocol", kEcho}, {"count", 2}, {"size", 300000}});
    EXPECT_EQ(big["ok"], true) << big.dump();
    EXPECT_EQ(big["matched"], 2);
  }
  // Everything stayed on the one connection.
  EXPECT_EQ(h->ConnsToPeer(jsInfo.ID).size(), 1u);
}

// Five rows times two directions give ten cases, named by row and direction, for example
// TcpTls_JsDialsUs.
INSTANTIATE_TEST_SUITE_P(Rows, TransportMatrix,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Dir::kWeDial, Dir::kJsDials)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, Dir>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) == Dir::kWeDial ? "_WeDialJs"
                                                                        : "_JsDialsUs");
                         });

}  // namespace
}  // namespace libp2p::host
