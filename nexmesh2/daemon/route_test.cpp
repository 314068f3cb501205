#include <gtest/gtest.h>

// The route operations as the daemon applies them: kernel routes on the
// device, destinations remembered, peer states made, the log lines. How the
// table ranks and resolves is the engine's (engine/route_table_test.cpp).
#include "nexmesh2/daemon/daemon_testing.h"

namespace nexmesh2::daemon {
namespace {

using testing::P;

struct Entry {
  std::string who;  // "a", "b", "c": stand-ins for peer ids
  std::vector<std::string> addrs;
  std::vector<std::pair<std::string, uint8_t>> routes;
};

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* w : {"a", "b", "c"}) ids[w] = testing::NewIdentity().id;
    log = testing::TempDir() + "/daemon.log";
  }
  void Build(const std::vector<Entry>& entries) {
    auto cfg = testing::LoopbackConfig("10.1.0.1/24", {}, log);
    for (const auto& e : entries) cfg->Peers.push_back(ToPeer(e));
    auto n = testing::MakeNode(cfg, 1, &clock);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    node = std::move(*n);
  }
  config::Peer ToPeer(const Entry& e) {
    config::Peer p{ids[e.who], {}, {}};
    for (const auto& a : e.addrs) p.Addrs.push_back(P(a));
    for (const auto& [r, prio] : e.routes) p.Routes[P(r)] = prio;
    return p;
  }
  // The prefix's candidates as "who:priority" texts.
  std::vector<std::string> Candidates(const std::string& prefix) {
    for (const auto& [p, list] : node.impl()->RouteTableSnapshot()) {
      if (p != P(prefix)) continue;
      std::vector<std::string> out;
      for (const auto& r : list) out.push_back(Who(r.id) + ":" + std::to_string(r.priority));
      return out;
    }
    return {};
  }
  std::string Who(const std::string& id) {
    for (const auto& [w, i] : ids) {
      if (i == id) return w;
    }
    return id;
  }

  base::VirtualClock clock;
  std::map<std::string, std::string> ids;
  std::string log;
  testing::Node node;
};

TEST_F(RouteTableTest, AddMergesSetReplacesDeleteRemoves) {
  Build({{"a", {"10.1.0.2/32"}, {{"192.168.1.0/24", 200}}}});
  auto* d = node.d.get();
  EXPECT_EQ(node.tun->Routes(), (std::set<std::string>{"10.1.0.2/32", "192.168.1.0/24"}));

  // An address already held adds nothing; a route already held changes priority.
  d->AddPeerRoutes(ids["a"], {P("10.1.0.2/32")}, {{P("192.168.1.0/24"), 150}});
  auto peers = d->PeerRoutes();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Addrs.size(), 1u);
  EXPECT_EQ(peers[0].Routes.at(P("192.168.1.0/24")), 150);
  EXPECT_EQ(Candidates("192.168.1.0/24"), std::vector<std::string>{"a:150"});
  // Kernel routes already in place are not asked for again (the kernel
  // would refuse them), whatever the edit.
  d->SetPeerRoutes(ids["a"], {P("10.1.0.2/32")}, {{P("192.168.1.0/24"), 150}});
  d->SetPeerRoutes(ids["a"], {P("10.1.0.2/32")}, {{P("192.168.1.0/24"), 150}});
  EXPECT_EQ(node.tun->RouteAdds(), 2u);
  EXPECT_EQ(testing::Count(testing::ReadFile(log), "fail to add"), 0u);

  // Fewer routes: the prefix leaves the table, its kernel route stays.
  d->SetPeerRoutes(ids["a"], {P("10.1.0.2/32")}, {});
  EXPECT_TRUE(Candidates("192.168.1.0/24").empty());
  EXPECT_TRUE(node.tun->Routes().count("192.168.1.0/24"));

  // A destination resolved to a peer stays with it until its entries go.
  auto p = node.impl()->addPeerByDst(*protocol::Addr::Parse("10.1.0.2"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->ID().ToString(), ids["a"]);
  EXPECT_TRUE(node.impl()->HasDestination(*protocol::Addr::Parse("10.1.0.2")));

  // Unknown id: no kernel route deleted, tables as before.
  d->DeletePeerRoutes(ids["b"]);
  EXPECT_TRUE(node.tun->Routes().count("10.1.0.2/32"));
  EXPECT_TRUE(node.impl()->HasDestination(*protocol::Addr::Parse("10.1.0.2")));

  d->DeletePeerRoutes(ids["a"]);
  EXPECT_TRUE(d->PeerRoutes().empty());
  EXPECT_FALSE(node.tun->Routes().count("10.1.0.2/32"));
  EXPECT_FALSE(node.impl()->HasDestination(*protocol::Addr::Parse("10.1.0.2")));
  EXPECT_TRUE(testing::WaitLog(log, "peer " + ids["a"] + "'s addr[10.1.0.2/32] has been deleted"));
  // The route still in the kernel from before SetPeerRoutes is no longer the
  // entry's, so it is not deleted.
  EXPECT_TRUE(node.tun->Routes().count("192.168.1.0/24"));
  EXPECT_TRUE(node.impl()->RouteTableSnapshot().empty());
}

TEST_F(RouteTableTest, DeleteLogsKernelRefusalAndCarriesOn) {
  Build({{"a", {"10.1.0.2/32"}, {{"192.168.1.0/24", 200}}}});
  ASSERT_FALSE(node.tun->DelRoute(P("192.168.1.0/24")));  // gone behind our back
  node.d->DeletePeerRoutes(ids["a"]);
  EXPECT_TRUE(testing::WaitLog(
      log, "failed to delete route for peer " + ids["a"] + ", err:no such process"));
  EXPECT_TRUE(
      testing::WaitLog(log, "peer " + ids["a"] + "'s route[192.168.1.0/24] has been deleted"));
  EXPECT_TRUE(node.tun->Routes().empty());
}

TEST_F(RouteTableTest, ResolvingDestinations) {
  Build({{"a", {"10.1.0.2/32"}, {}}, {"b", {"10.1.0.3/32"}, {{"192.168.0.0/16", 200}}}});
  auto* impl = node.impl();
  auto a = impl->addPeerByDst(*protocol::Addr::Parse("10.1.0.2"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->ID().ToString(), ids["a"]);
  auto inSubnet = impl->addPeerByDst(*protocol::Addr::Parse("192.168.7.7"));
  ASSERT_TRUE(inSubnet.ok());
  EXPECT_EQ((*inSubnet)->ID().ToString(), ids["b"]);
  // The second address of b finds b's existing state.
  auto b = impl->addPeerByDst(*protocol::Addr::Parse("10.1.0.3"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->get(), inSubnet->get());
  EXPECT_TRUE(testing::WaitLog(log, "find peer by id: " + ids["b"]));

  auto none = impl->addPeerByDst(*protocol::Addr::Parse("10.9.9.9"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "the routing rule corresponding to 10.9.9.9 was not found");
}

TEST_F(RouteTableTest, KernelRoutesFollowEditsOncePerPrefix) {
  Build({{"a", {"10.1.0.2/32"}, {}}});
  auto* d = node.d.get();
  // One route per call: every call installs just its own route.
  constexpr int kRoutes = 3000;
  for (int i = 0; i < kRoutes; ++i) {
    d->AddPeerRoutes(ids["a"], {},
                     {{P("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                         "/32"),
                       200}});
  }
  EXPECT_EQ(node.tun->RouteAdds(), 1u + kRoutes);
  EXPECT_EQ(node.tun->Routes().size(), 1u + kRoutes);
  EXPECT_EQ(testing::Count(testing::ReadFile(log), "fail to add"), 0u);

  // Two routers of one prefix: deleting one keeps the prefix routed, in the
  // table and in the kernel.
  d->AddPeerRoutes(ids["b"], {P("10.1.0.3/32")}, {{P("192.168.1.0/24"), 100}});
  d->AddPeerRoutes(ids["a"], {}, {{P("192.168.1.0/24"), 200}});
  EXPECT_EQ(Candidates("192.168.1.0/24"), (std::vector<std::string>{"a:200", "b:100"}));
  d->DeletePeerRoutes(ids["a"]);
  EXPECT_EQ(Candidates("192.168.1.0/24"), std::vector<std::string>{"b:100"});
  EXPECT_TRUE(node.tun->Routes().count("192.168.1.0/24"));
  EXPECT_EQ(node.tun->Routes(), (std::set<std::string>{"10.1.0.3/32", "192.168.1.0/24"}));
}

TEST_F(RouteTableTest, AMemberWithARouteEntryOutlivesThePeerstoreBound) {
  Build({{"a", {"10.1.0.2/32"}, {}}});
  auto* h = node.d->Host();
  const auto a = *PeerId::Decode(ids["a"]), b = *PeerId::Decode(ids["b"]);
  const auto addr = libp2p::core::Multiaddr::FromString("/ip4/192.0.2.1/tcp/4001").value();
  auto flood = [&] {
    for (size_t i = 0; i <= libp2p::peerstore::kDefaultMaxPeers; ++i) {
      auto k = libp2p::core::GenerateEd25519Key().value();
      h->Peerstore().AddAddr(PeerId::FromPublicKey(k.GetPublic()), addr, std::chrono::hours(1));
    }
  };
  // a and b are known alike (b has no entry), then more strangers than the
  // bound come by.
  for (const auto& p : {a, b}) h->AddAddrs(p, {addr}, std::chrono::hours(1));
  flood();
  EXPECT_FALSE(h->PeerAddrs(a).empty());
  EXPECT_TRUE(h->PeerAddrs(b).empty());
  // Its entry gone, a is a peer like any other.
  node.d->DeletePeerRoutes(ids["a"]);
  flood();
  EXPECT_TRUE(h->PeerAddrs(a).empty());
}

TEST_F(RouteTableTest, UndecodableIdIsSkippedButKept) {
  auto cfg = testing::LoopbackConfig("10.1.0.1/24", {}, log);
  cfg->Peers.push_back(config::Peer{"not-base58-0OIl", {P("10.1.0.5/32")}, {}});
  auto n = testing::MakeNode(cfg, 1, &clock);
  ASSERT_TRUE(n.ok());
  node = std::move(*n);
  EXPECT_TRUE(node.impl()->RouteTableSnapshot().empty());
  EXPECT_TRUE(node.tun->Routes().empty());
  EXPECT_EQ(node.d->PeerRoutes().size(), 1u);
  EXPECT_TRUE(testing::WaitLog(log, "failed to parse peer [not-base58-0OIl]"));
}

}  // namespace
}  // namespace nexmesh2::daemon
