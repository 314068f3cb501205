// A daemon with no listen addresses configured listens on the six default
// ones (TCP, WebSocket and QUIC v1, each on IPv4 and IPv6), and each of them
// takes connections from the js-libp2p peer and from another of our hosts.
// Everything runs in a network namespace of the test's own that has only
// its loopback interface, so the wildcard addresses reach nothing else.
// Root only; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/host/host.h"
#include "nexmesh2/daemon/daemon.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "tests/interop/jsnode/js_node.h"
#include "tools/netlab/netlab.h"

namespace {

namespace asio = boost::asio;
using libp2p::core::Multiaddr;
using libp2p::host::Host;
using nlohmann::json;
using namespace std::chrono_literals;
namespace dt = nexmesh2::daemon::testing;

template <typename T>
T Await(base::Runtime& rt, asio::awaitable<T> task) {
  return base::testing::RunOn(rt, std::move(task), 60s);
}

// The dialable form of a wildcard listen address: its loopback address.
std::string OnLoopback(const Multiaddr& listen) {
  std::string s = listen.ToString();
  for (auto [wild, lo] :
       {std::pair{"/ip4/0.0.0.0/", "/ip4/127.0.0.1/"}, std::pair{"/ip6/::/", "/ip6/::1/"}})
    if (s.rfind(wild, 0) == 0) return lo + s.substr(std::string(wild).size());
  return s;
}

bool SameForm(const std::string& a, const char* form) {
  // "/ip4/127.0.0.1/udp/1234/quic-v1" has the form "/ip4/udp/quic-v1".
  auto m = Multiaddr::FromString(a);
  if (!m.ok()) return false;
  std::string f;
  for (const auto& c : m->Components()) f += "/" + std::string(c.protocol->name);
  return f == form;
}

const char* const kForms[] = {"/ip4/tcp", "/ip4/tcp/ws", "/ip4/udp/quic-v1",
                              "/ip6/tcp", "/ip6/tcp/ws", "/ip6/udp/quic-v1"};

TEST(DaemonListenAddrs, EachOfTheSixDefaultsTakesJsAndOurPeers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  tools::netlab::Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_FALSE(ns.Must({"ip", "link", "set", "lo", "up"}));

  auto cfg = dt::LoopbackConfig("10.7.0.1/24", {}, dt::TempDir() + "/d.log");
  cfg->ListenAddrs.clear();  // the defaults
  auto node = ns.Run([&] { return dt::MakeNode(cfg); });
  ASSERT_TRUE(node.ok()) << node.error().Message();
  Host* dh = node->d->Host();
  const std::string did = dh->ID().ToString();

  // The six, in their order, each bound to a port of its own choosing.
  auto listening = dh->ListenAddresses();
  std::vector<std::string> rows;
  for (const auto& a : listening)
    if (!a.HasProtocol(libp2p::core::kP2pCircuit)) rows.push_back(OnLoopback(a));
  ASSERT_EQ(rows.size(), std::size(kForms));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(SameForm(rows[i], kForms[i])) << rows[i];

  auto daemonConnFrom = [&](const std::string& peer) -> std::shared_ptr<libp2p::host::Conn> {
    auto p = libp2p::core::PeerId::Decode(peer);
    if (!p.ok()) return nullptr;
    for (int i = 0; i < 500; ++i) {
      auto cs = dh->ConnsToPeer(*p);
      if (!cs.empty()) return cs[0];
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  };
  auto waitGone = [&](const std::string& peer) {
    auto p = libp2p::core::PeerId::Decode(peer).value();
    for (int i = 0; i < 500 && !dh->ConnsToPeer(p).empty(); ++i) std::this_thread::sleep_for(10ms);
    return dh->ConnsToPeer(p).empty();
  };
  // The daemon's end of the connection is on the row's address (or on the
  // wildcard address it was bound to).
  auto onRow = [&](const std::shared_ptr<libp2p::host::Conn>& c, const std::string& row) {
    return c && c->Dir() == libp2p::host::Direction::kInbound &&
           (c->LocalMultiaddr().ToString() == row || OnLoopback(c->LocalMultiaddr()) == row);
  };

  // The js peer: dials only, over every transport it has.
  interop::JsNodeOptions jo;
  jo.prefix = {"nsenter", "--net=/proc/" + std::to_string(ns.Tid()) + "/ns/net"};
  auto started = interop::JsNode::Start(
      {{"transports", {"tcp", "ws", "quic"}}, {"security", {"noise", "tls"}}, {"quiet", true}}, jo);
  ASSERT_TRUE(started) << started.error().Message();
  auto js = std::move(*started);
  for (const auto& row : rows) {
    SCOPED_TRACE("js dials " + row);
    const std::string target = row + "/p2p/" + did;
    auto dial = js->Call("dial", {{"addr", target}});
    ASSERT_EQ(dial["ok"], true) << dial.dump();
    EXPECT_EQ(dial["connection"]["remoteAddr"].get<std::string>().rfind(row, 0), 0u) << dial.dump();
    auto ping = js->Call("ping", {{"addr", target}, {"count", 2}});
    EXPECT_EQ(ping["ok"], true) << ping.dump();
    EXPECT_TRUE(onRow(daemonConnFrom(js->PeerId()), row));
    auto bye = js->Call("hangup", {{"addr", target}});
    EXPECT_EQ(bye["ok"], true) << bye.dump();
    ASSERT_TRUE(waitGone(js->PeerId()));
  }
  js->Stop();

  // Another of our hosts, given one address at a time.
  auto rt = ns.Run([] { return std::make_unique<base::Runtime>(2); });
  auto made = ns.Run([&] {
    libp2p::host::Options o;
    o.identity = libp2p::core::GenerateKey(libp2p::core::KeyType::Ed25519).value();
    return Host::New(rt->Executor(), std::move(o));
  });
  ASSERT_TRUE(made) << made.error().Message();
  auto ours = std::move(*made);
  for (const auto& row : rows) {
    SCOPED_TRACE("ours dials " + row);
    auto ma = Multiaddr::FromString(row).value();
    auto err = Await(*rt, ours->Connect(base::Context::Background(), {dh->ID(), {ma}}));
    ASSERT_FALSE(err) << err.Message();
    auto conns = ours->ConnsToPeer(dh->ID());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->RemoteMultiaddr(), ma);
    auto pinged = Await(*rt, [&]() -> asio::awaitable<std::string> {
      auto rtt = co_await ours->Ping(base::Context::Background(), dh->ID());
      co_return rtt.ok() ? "" : rtt.error().Message();
    }());
    EXPECT_EQ(pinged, "");
    EXPECT_TRUE(onRow(daemonConnFrom(ours->ID().ToString()), row));
    Await(*rt, ours->ClosePeer(dh->ID()));
    // The peer store now knows the daemon's other addresses from identify:
    // forget them, so that the next Connect has only the next row's.
    ours->Peerstore().ClearAddrs(dh->ID());
    ASSERT_TRUE(waitGone(ours->ID().ToString()));
  }
  Await(*rt, ours->Close());
  ours.reset();
  ns.Run([&] { (void)node->d->Close(); });
}

}  // namespace
