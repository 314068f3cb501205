// Our Kademlia DHT against js-libp2p's kad-dht, both directions: js servers
// answer our lookups; our server answers js's FIND_NODE and js's lookups
// walk through it; a mixed network where our self-lookups find the k
// closest of everyone, with our lookup and js's measured side by side.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "libp2p/host/host.h"
#include "libp2p/kad/dht.h"
#include "tests/interop/jsnode/echo_testing.h"
#include "tests/interop/jsnode/js_node.h"

namespace libp2p::kad {
namespace {

using interop::JsNode;
using interop::RunOn;
using nlohmann::json;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return cond();
}

std::unique_ptr<JsNode> StartJs(const std::string& mode) {
  // Every one of our nodes dials from 127.0.0.1 within the same second.
  json opts = {{"listen", {"/ip4/127.0.0.1/tcp/0"}},
               {"dht", {{"mode", mode}}},
               {"quiet", true},
               {"connectionManager",
                {{"inboundConnectionThreshold", 1000}, {"maxIncomingPendingConnections", 100}}}};
  auto js = JsNode::Start(opts);
  if (!js) {
    ADD_FAILURE() << js.error().Message();
    return nullptr;
  }
  return std::move(*js);
}

core::AddrInfo InfoOf(JsNode& js) {
  return core::AddrInfoFromP2pAddr(core::Multiaddr::FromString(js.Addr()).value()).value();
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

struct Node {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<Dht> dht;
  std::string Addr() const { return host->Addrs()[0].ToString() + "/p2p/" + host->ID().ToString(); }
};

class KadInterop : public ::testing::Test {
 protected:
  base::Runtime rt{4};
  std::deque<Node> nodes;

  Node& Add(Mode mode, std::vector<core::AddrInfo> bootstrap = {}) {
    host::Options ho;
    ho.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/0").value()};
    Node n;
    n.host = std::move(host::Host::New(rt.Executor(), std::move(ho)).value());
    Options o;
    o.mode = mode;
    o.bootstrapPeers = std::move(bootstrap);
    o.queryTimeout = 5s;
    n.dht = std::move(Dht::New(*n.host, std::move(o)).value());
    nodes.push_back(std::move(n));
    return nodes.back();
  }
  void TearDown() override {
    RunOn(rt, [this]() -> asio::awaitable<void> {
      for (auto& n : nodes) co_await n.dht->Close();
      for (auto& n : nodes) co_await n.host->Close();
    }());
  }
  static bool JsTableHas(JsNode& js, const std::string& id) {
    auto t = js.Call("kad.table");
    for (const auto& p : t.value("peers", json::array()))
      if (p == id) return true;
    return false;
  }
};

TEST_F(KadInterop, JsServersAnswerOurLookups) {
  auto js1 = StartJs("server");
  auto js2 = StartJs("server");
  ASSERT_TRUE(js1 && js2);
  // js2 is known to js1 only.
  ASSERT_EQ(js2->Call("dial", {{"addr", js1->Addr()}}).value("ok", false), true);
  ASSERT_TRUE(WaitFor([&] { return JsTableHas(*js1, js2->PeerId()); }));

  auto& us = Add(Mode::kClient, {InfoOf(*js1)});
  ASSERT_FALSE(us.dht->Bootstrap(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return us.dht->Table().Contains(InfoOf(*js1).ID); }));
  auto r = RunOn(rt, us.dht->Lookup(base::Context::Background(), us.host->ID().Bytes()));
  ASSERT_TRUE(r) << r.error().Message();
  std::set<core::PeerId> got(r->closest.begin(), r->closest.end());
  EXPECT_EQ(got, (std::set<core::PeerId>{InfoOf(*js1).ID, InfoOf(*js2).ID}));
  EXPECT_EQ(r->failures, 0u);
  // FindPeer learns js2's address from js1 and reaches it.
  auto f = RunOn(rt, us.dht->FindPeer(base::Context::Background(), InfoOf(*js2).ID));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Addrs, InfoOf(*js2).Addrs);
  // A js server has us (a client) in no table.
  EXPECT_FALSE(JsTableHas(*js1, us.host->ID().ToString()));
}

TEST_F(KadInterop, OurServerAnswersJsAndJsLookupsWalkThroughIt) {
  auto& server = Add(Mode::kServer);
  auto& behind = Add(Mode::kServer, {{server.host->ID(), server.host->Addrs()}});
  ASSERT_FALSE(behind.dht->Bootstrap(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return server.dht->Table().Contains(behind.host->ID()); }));

  auto js = StartJs("client");
  ASSERT_TRUE(js);
  // One raw FIND_NODE: our answer as js decodes it.
  auto key = Hex(std::vector<uint8_t>{1, 2, 3, 4});
  auto a = js->Call("kad.findNode", {{"addr", server.Addr()}, {"key", key}});
  ASSERT_EQ(a.value("ok", false), true) << a.dump();
  EXPECT_EQ(a.value("responseType", -1), 4);
  ASSERT_EQ(a["closerPeers"].size(), 1u) << a.dump();
  EXPECT_EQ(a["closerPeers"][0]["id"], behind.host->ID().ToString());
  EXPECT_EQ(a["closerPeers"][0]["addrs"][0], behind.host->Addrs()[0].ToString());
  EXPECT_EQ(a["closerPeers"][0]["connection"], 1);

  // js puts us in its table from identify, then its lookup goes through us
  // to the server only we know (js follows only peers closer to the key
  // than the one that named them: the key is that server's own id).
  ASSERT_TRUE(WaitFor([&] { return JsTableHas(*js, server.host->ID().ToString()); }));
  auto c = js->Call("kad.closest", {{"target", behind.host->ID().ToString()}});
  ASSERT_EQ(c.value("ok", false), true) << c.dump();
  std::set<std::string> ids;
  for (const auto& p : c["peers"]) ids.insert(p["id"].get<std::string>());
  EXPECT_TRUE(ids.count(server.host->ID().ToString())) << c.dump();
  EXPECT_TRUE(ids.count(behind.host->ID().ToString())) << c.dump();
  EXPECT_TRUE(c["errors"].empty()) << c.dump();
  EXPECT_GT(server.dht->GetStats().requestsServed, 1u);
  auto fp = js->Call("kad.findPeer", {{"peer", behind.host->ID().ToString()}});
  ASSERT_EQ(fp.value("ok", false), true) << fp.dump();
  EXPECT_FALSE(fp["addrs"].empty());
}

// Ten of ours and two js servers: each of our self-lookups ends with
// everyone else, closest first; then one lookup of the same key by us and by
// js, timed and counted.
TEST_F(KadInterop, MixedNetworkSelfLookupsAndSideBySideMeasure) {
  auto js1 = StartJs("server");
  auto js2 = StartJs("server");
  ASSERT_TRUE(js1 && js2);
  Add(Mode::kServer);
  for (int i = 1; i < 10; ++i) Add(Mode::kServer, {{nodes[0].host->ID(), nodes[0].host->Addrs()}});
  for (auto* js : {js1.get(), js2.get()})
    ASSERT_EQ(js->Call("dial", {{"addr", nodes[size_t(js == js1.get() ? 4 : 7)].Addr()}})
                  .value("ok", false),
              true);
  for (auto& n : nodes) ASSERT_FALSE(n.dht->Bootstrap(base::Context::Background()));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& n : nodes)
      if (n.dht->GetStats().bootstrapRoundsDone == 0) return false;
    return nodes[4].dht->Table().Contains(InfoOf(*js1).ID) &&
           nodes[7].dht->Table().Contains(InfoOf(*js2).ID);
  }));
  std::vector<core::PeerId> all{InfoOf(*js1).ID, InfoOf(*js2).ID};
  for (auto& n : nodes) all.push_back(n.host->ID());
  auto names = [](const std::vector<core::PeerId>& ids) {
    std::string s;
    for (const auto& id : ids) s += "\n  " + id.ToString();
    return s;
  };
  for (auto& n : nodes) {
    auto want = all;
    std::erase(want, n.host->ID());
    Key t = KeyFor(n.host->ID());
    std::sort(want.begin(), want.end(),
              [&](auto& x, auto& y) { return Closer(KeyFor(x), KeyFor(y), t); });
    // A request that fails (a peer too slow on a loaded machine) leaves its
    // peer out of that lookup: such a lookup is repeated. One that got every
    // answer must name everyone.
    for (int attempt = 0;; ++attempt) {
      auto r = RunOn(rt, n.dht->Lookup(base::Context::Background(), n.host->ID().Bytes()));
      ASSERT_TRUE(r) << r.error().Message();
      if (r->closest == want) break;
      if (r->failures > 0 && attempt < 2) continue;
      ADD_FAILURE() << "node " << n.host->ID().ToString() << ", " << r->failures
                    << " failed requests\ngot:" << names(r->closest) << "\nwant:" << names(want);
      break;
    }
  }
  // The same key, from our node 0 and from js1.
  auto target = nodes[5].host->ID();
  auto t0 = std::chrono::steady_clock::now();
  auto ours = RunOn(rt, nodes[0].dht->Lookup(base::Context::Background(), target.Bytes()));
  double ourMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(ours);
  t0 = std::chrono::steady_clock::now();
  auto theirs = js1->Call("kad.closest", {{"target", target.ToString()}});
  double jsMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(theirs.value("ok", false), true) << theirs.dump();
  std::printf(
      "[ measure ] lookup in a 12-node network: ours %.1f ms, %zu requests, %zu peers; "
      "js %.1f ms (incl. the command round trip), %d responses, %zu peers\n",
      ourMs, ours->queries, ours->closest.size(), jsMs, theirs.value("responses", -1),
      theirs["peers"].size());
  EXPECT_EQ(ours->closest.size(), 11u);
}

}  // namespace
}  // namespace libp2p::kad
