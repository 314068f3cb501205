#include "libp2p/peerstore/peerstore.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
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

std::vector<Multiaddr> ManyAddrs(int n, int port) {
  std::vector<Multiaddr> out;
  for (int i = 0; i < n; ++i)
    out.push_back(MA(fmt::format("/ip4/10.{}.{}.{}/tcp/{}", i >> 16, (i >> 8) & 255, i & 255,
                                 port).c_str()));
  return out;
}

TEST_F(PeerstoreTest, AddressesPerPeerAreCappedAndLongerLivedOnesWin) {
  const auto flood = ManyAddrs(6300, 1);
  ps.AddAddr(p, a, kConnectedAddrTTL);
  ps.AddAddrs(p, flood, 10min);
  auto got = ps.Addrs(p);
  ASSERT_EQ(got.size(), kMaxAddrsPerPeer);
  EXPECT_EQ(got[0], a);  // the connected address stays
  EXPECT_EQ(got[1], flood[0]);
  EXPECT_EQ(got.back(), flood[kMaxAddrsPerPeer - 2]);
  // Replacing lifetimes is bounded the same way.
  ps.SetAddrs(p, ManyAddrs(6300, 2), 5min);
  EXPECT_EQ(ps.Addrs(p).size(), kMaxAddrsPerPeer);
  EXPECT_EQ(ps.Addrs(p)[0], a);
  // A longer-lived newcomer takes the place of the one that expires first;
  // one that lives no longer than any is dropped.
  ps.AddAddr(p, b, 1h);
  got = ps.Addrs(p);
  EXPECT_NE(std::find(got.begin(), got.end(), b), got.end());
  const auto late = MA("/ip4/9.9.9.9/tcp/1");
  ps.AddAddr(p, late, 1min);
  got = ps.Addrs(p);
  EXPECT_EQ(std::find(got.begin(), got.end(), late), got.end());
  EXPECT_EQ(got.size(), kMaxAddrsPerPeer);
}

TEST(PeerstoreBound, LeastRecentlySeenUnpinnedPeersGoFirst) {
  base::VirtualClock clock;
  Peerstore ps{clock, 3};
  std::vector<PeerId> p;
  for (int i = 0; i < 8; ++i) p.push_back(NewPeer());
  const auto a = MA("/ip4/1.2.3.4/tcp/1");
  ps.Pin(p[0]);  // connected
  ps.SetProtected(p[1], true);
  for (int i = 0; i < 5; ++i) ps.AddAddr(p[i], a, 1h);
  // Unpinned: p2, p3, p4 — at the bound. Writing to p2 makes it recent.
  ps.SetAgentVersion(p[2], "x");
  ps.AddAddr(p[5], a, 1h);  // p3 goes
  ps.AddAddr(p[6], a, 1h);  // p4 goes
  auto has = [&](int i) { return !ps.Addrs(p[i]).empty(); };
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(has(1));
  EXPECT_TRUE(has(2));
  EXPECT_FALSE(has(3));
  EXPECT_FALSE(has(4));
  EXPECT_TRUE(has(5));
  EXPECT_TRUE(has(6));
  // Reading is not seeing: p2 is still the oldest once p5 and p6 came.
  ps.Unpin(p[0]);  // disconnected: now the most recent, p2 gives way
  EXPECT_TRUE(has(0));
  EXPECT_FALSE(has(2));
  ps.SetProtected(p[1], false);  // p5 gives way
  EXPECT_TRUE(has(1));
  EXPECT_FALSE(has(5));
  // Thousands of throwaway identities leave the bound and the pinned peer.
  ps.Pin(p[7]);
  ps.AddAddr(p[7], a, 1h);
  for (int i = 0; i < 3000; ++i) ps.AddAddrs(NewPeer(), ManyAddrs(100, 9), 15min);
  EXPECT_EQ(ps.Peers().size(), 4u);
  EXPECT_TRUE(has(7));
  // A pin outlives RemovePeer's data; the last unpin of an empty record drops it.
  ps.RemovePeer(p[7]);
  ps.Unpin(p[7]);
  EXPECT_EQ(ps.Peers().size(), 3u);
}

}  // namespace
}  // namespace libp2p::peerstore
