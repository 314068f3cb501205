#include "libp2p/peerstore/peerstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace libp2p::peerstore {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Multiaddr MA(const char* s) { return Multiaddr::FromString(s).value(); }
PeerId NewPeer() { return PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()); }

class PeerstoreTest : public ::testing::Test {
 protected:
  base::VirtualClock clock;
  Peerstore ps{clock};
  PeerId p = NewPeer();
  Multiaddr a = MA("/ip4/1.2.3.4/tcp/4001");
  Multiaddr b = MA("/ip4/10.0.0.1/tcp/4001");
};

TEST_F(PeerstoreTest, AddressesExpireAndAddNeverShortensALifetime) {
  ps.AddAddr(p, a, 1h);
  ps.AddAddr(p, b, 10min);
  ps.AddAddr(p, a, 1min);  // shorter: keeps the hour
  EXPECT_THAT(ps.Addrs(p), ElementsAre(a, b));
  clock.Advance(11min);
  EXPECT_THAT(ps.Addrs(p), ElementsAre(a));
  ps.AddAddr(p, a, 2h);  // longer: extends
  clock.Advance(90min);
  EXPECT_THAT(ps.Addrs(p), ElementsAre(a));
  clock.Advance(31min);
  EXPECT_THAT(ps.Addrs(p), IsEmpty());
  ps.GarbageCollect();
  EXPECT_THAT(ps.Peers(), IsEmpty());
}

TEST_F(PeerstoreTest, SetReplacesLifetimesAndZeroRemoves) {
  ps.AddAddr(p, a, kPermanentAddrTTL);
  ps.SetAddr(p, a, 1min);
  clock.Advance(2min);
  EXPECT_THAT(ps.Addrs(p), IsEmpty());
  ps.AddAddr(p, b, 1h);
  ps.SetAddr(p, b, Duration::zero());
  EXPECT_THAT(ps.Addrs(p), IsEmpty());
  EXPECT_THAT(ps.PeersWithAddrs(), IsEmpty());
}

TEST_F(PeerstoreTest, UpdateAddrsMovesOneLifetimeClassOnly) {
  ps.AddAddr(p, a, kConnectedAddrTTL);
  ps.AddAddr(p, b, kTempAddrTTL);
  ps.UpdateAddrs(p, kConnectedAddrTTL, kRecentlyConnectedAddrTTL);
  clock.Advance(10min);
  EXPECT_THAT(ps.Addrs(p), ElementsAre(a));  // b (2 min) gone, a has 15 min
  clock.Advance(6min);
  EXPECT_THAT(ps.Addrs(p), IsEmpty());
  // Permanent addresses survive any amount of time.
  ps.AddAddr(p, a, kPermanentAddrTTL);
  clock.Advance(24h * 365 * 50);
  EXPECT_THAT(ps.Addrs(p), ElementsAre(a));
}

TEST_F(PeerstoreTest, SupportsProtocolsAnswersInQueryOrder) {
  std::vector<std::string> have = {"/ipfs/id/1.0.0", "/libp2p/circuit/relay/0.2.0/hop", "/ipfs/ping/1.0.0"};
  ASSERT_THAT(ps.AddProtocols(p, have), IsOk());
  std::vector<std::string> ask = {"/ipfs/ping/1.0.0", "/x/1", "/libp2p/circuit/relay/0.2.0/hop"};
  EXPECT_THAT(ps.SupportsProtocols(p, ask), ElementsAre("/ipfs/ping/1.0.0", "/libp2p/circuit/relay/0.2.0/hop"));
  EXPECT_EQ(ps.FirstSupportedProtocol(p, ask), "/ipfs/ping/1.0.0");
  EXPECT_THAT(ps.SupportsProtocols(NewPeer(), ask), IsEmpty());
  std::vector<std::string> drop = {"/ipfs/ping/1.0.0"};
  ps.RemoveProtocols(p, drop);
  EXPECT_THAT(ps.GetProtocols(p), ElementsAre("/ipfs/id/1.0.0", "/libp2p/circuit/relay/0.2.0/hop"));
}

TEST_F(PeerstoreTest, ProtocolListIsBounded) {
  std::vector<std::string> many;
  for (size_t i = 0; i <= kMaxProtocolsPerPeer; ++i) many.push_back("/p/" + std::to_string(i));
  EXPECT_THAT(ps.SetProtocols(p, many), ErrorIs(ErrTooManyProtocols));
  many.pop_back();
  ASSERT_THAT(ps.SetProtocols(p, many), IsOk());
  std::vector<std::string> one_more = {"/p/extra"};
  EXPECT_THAT(ps.AddProtocols(p, one_more), ErrorIs(ErrTooManyProtocols));
  EXPECT_EQ(ps.GetProtocols(p).size(), kMaxProtocolsPerPeer);
}

TEST_F(PeerstoreTest, KeysMustMatchTheirPeerAndInlineKeysAreFound) {
  auto key = core::GenerateEd25519Key()->GetPublic();
  EXPECT_THAT(ps.AddPubKey(p, key), ErrorIs(ErrKeyMismatch));
  PeerId q = PeerId::FromPublicKey(key);
  // Ed25519 ids inline their key.
  auto inl = ps.PubKey(q);
  ASSERT_TRUE(inl.has_value());
  EXPECT_EQ(inl->Raw(), key.Raw());
  ASSERT_THAT(ps.AddPubKey(q, key), IsOk());
  EXPECT_EQ(ps.PubKey(q)->Raw(), key.Raw());
}

TEST_F(PeerstoreTest, MetadataAndRemovePeer) {
  ps.SetAgentVersion(p, "go-libp2p/0.33");
  ps.Put(p, "x", "y");
  EXPECT_EQ(ps.AgentVersion(p), "go-libp2p/0.33");
  EXPECT_EQ(ps.Get(p, "x"), "y");
  EXPECT_EQ(ps.Get(p, "nope"), std::nullopt);
  ps.AddAddr(p, a, 1h);
  ps.RemovePeer(p);
  EXPECT_THAT(ps.Addrs(p), IsEmpty());
  EXPECT_EQ(ps.AgentVersion(p), "");
}

}  // namespace
}  // namespace libp2p::peerstore
