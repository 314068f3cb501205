/*
 * Checks the daemon's per-node connection accounting and its answers to state and ping queries.
 * The fixture gives each test a fresh loopback node with no provider service. The ping test also
 * builds a node pointed at an in-process provider, plus a third node it dials directly. Ping
 * outcomes are told apart by rtt: -1 for an id that does not decode, 0 for a failed or cancelled
 * attempt, above 0 for a real round trip.
 */
#include <gtest/gtest.h>

#include "nexmesh2/daemon/daemon_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

using libp2p::core::Multiaddr;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = testing::MakeNode(
        testing::LoopbackConfig("10.1.0.1/24", {}, testing::TempDir() + "/d.log"));
    ASSERT_TRUE(n.ok());
    node = std::move(*n);
  }
  testing::Node node;
};

TEST_F(StateTest, CountsDirectAndRelayedConnectionsPerNode) {
  auto* d = node.impl();
  auto p = *PeerId::Decode(testing::NewIdentity().id);
  const std::string relay = testing::NewIdentity().id;
  auto direct = *Multiaddr::FromString("/ip4/10.0.0.2/tcp/4001");
  auto relayed =
      *Multiaddr::FromString("/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + relay + "/p2p-circuit");
  // The same relay address without the circuit suffix counts as direct, as the check after 484
  // shows.
  auto relayNoCircuit = *Multiaddr::FromString("/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + relay);

  d->uncountConn(p, direct);  // nothing known: nothing changes
  EXPECT_FALSE(d->IsDirect(p) || d->IsRelay(p));

  d->countConn(p, direct);
  d->countConn(p, relayed);
  // With both kinds counted, direct wins: IsRelay stays false until the last direct connection is
  // uncounted.
  EXPECT_TRUE(d->IsDirect(p));
  EXPECT_FALSE(d->IsRelay(p));
  d->uncountConn(p, direct);
  EXPECT_FALSE(d->IsDirect(p));
  EXPECT_TRUE(d->IsRelay(p));
  d->uncountConn(p, direct);  // never below zero
  d->countConn(p, relayNoCircuit);
  // Direct only if the extra uncount above left the direct count at zero, not negative.
  EXPECT_TRUE(d->IsDirect(p));
  d->uncountConn(p, relayNoCircuit);
  d->uncountConn(p, relayed);
  EXPECT_FALSE(d->IsDirect(p) || d->IsRelay(p));
  // The entry went with the last connection: a new relayed one starts afresh.
  d->countConn(p, relayed);
  EXPECT_TRUE(d->IsRelay(p));
}

TEST_F(StateTest, PeerStateAndPingOfUnknownOrBadIds) {
  auto bad = node.d->PeerState("0OIl");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(*node.d->PeerState(testing::NewIdentity().id), "Not Connected");

  auto pingBad = node.d->Ping(base::Context::Background(), "0OIl");
  EXPECT_EQ(pingBad.rtt.count(), -1);
  EXPECT_TRUE(pingBad.err);

  // Not connected and unknown to the provider service: its answer, at once.
  tools::devprovider::Server dev;
  auto port = dev.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  auto cfg = testing::LoopbackConfig("10.1.0.1/24", {"http://127.0.0.1:" + std::to_string(*port)},
                                     testing::TempDir() + "/d.log");
  auto n = testing::MakeNode(cfg);
  ASSERT_TRUE(n.ok());
  auto unknown = testing::NewIdentity().id;
  auto r = n->d->Ping(base::Context::Background(), unknown);
  EXPECT_EQ(r.rtt.count(), 0);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "peer not found: " + unknown);
  // One provider lookup in all: the not-found answer is not retried.
  EXPECT_EQ(dev.Gets(), 1u);

  // Connected, but the caller gave up: the context's error.
  auto other =
      testing::MakeNode(testing::LoopbackConfig("10.1.0.2/24", {}, testing::TempDir() + "/e.log"));
  ASSERT_TRUE(other.ok());
  auto* oh = other->d->Host();
  // runSync yields an error, so a false result means the dial succeeded.
  ASSERT_FALSE(n->impl()->runSync(
      n->d->Host()->Connect(base::Context::Background(), {oh->ID(), oh->Addrs()})));
  auto ok = n->d->Ping(base::Context::Background(), oh->ID().ToString());
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_GT(ok.rtt.count(), 0);
  EXPECT_EQ(*n->d->PeerState(oh->ID().ToString()), "p2p");
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call: even a connected peer gives rtt 0 and the cancellation error.
  cancel();
  auto late = n->d->Ping(c, oh->ID().ToString());
  EXPECT_EQ(late.rtt.count(), 0);
  EXPECT_TRUE(base::Is(late.err, base::ErrCanceled)) << late.err.Message();
}

}  // namespace
}  // namespace nexmesh2::daemon
