/*
 * Drives ObservedAddrManager with a virtual clock through activation by distinct groups, stripping
 * of a trailing peer id, rejected reports, expiry, matching against listen addresses, and the size
 * bounds.
 */
#include "libp2p/protocol/identify/obsaddr.h"

#include <gtest/gtest.h>

namespace libp2p::protocol::identify {
namespace {

Multiaddr MA(const std::string& s) { return Multiaddr::FromString(s).value(); }
std::vector<Multiaddr> MAs(std::initializer_list<const char*> l) {
  std::vector<Multiaddr> out;
  for (const char* s : l) out.push_back(MA(s));
  return out;
}

// kLocal is the listening side of every connection below unless a case says otherwise, and kSeen
// is what the peers report.
const char* kLocal = "/ip4/10.0.0.2/tcp/4001";
const char* kSeen = "/ip4/203.0.113.9/tcp/55000";

TEST(ObservedAddr, ActivationNeedsDistinctObserverGroups) {
  base::VirtualClock clock;
  ObservedAddrManager m(clock, {.activationThreshold = 3});
  struct Step {
    const char* observer;
    bool changes;
    size_t active;
  };
  // With a threshold of 3 the group count runs 1, 1, 2, 2, 3, 4. The fifth report activates kSeen.
  // The sixth adds a group without changing the activated set, so Record returns false. Both IPv6
  // observers reduce to 2001:db8:1:100::/56.
  const Step steps[] = {
      {"/ip4/198.51.100.1/tcp/1", false, 0},
      {"/ip4/198.51.100.1/tcp/2", false, 0},  // same IP, other port: same observer
      {"/ip6/2001:db8:1:100::1/tcp/1", false, 0},
      {"/ip6/2001:db8:1:1ff::7/tcp/1", false, 0},  // same /56
      {"/ip4/198.51.100.2/tcp/1", true, 1},        // the third group
      {"/ip4/198.51.100.3/tcp/1", false, 1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(m.Record(MA(kLocal), MA(s.observer), MA(kSeen)), s.changes) << s.observer;
    EXPECT_EQ(m.Addrs().size(), s.active) << s.observer;
  }
  EXPECT_EQ(m.Addrs(), MAs({kSeen}));
}

// js-libp2p reports the address it sees followed by our /p2p id.
TEST(ObservedAddr, TrailingPeerIdIsNotPartOfTheAddress) {
  base::VirtualClock clock;
  ObservedAddrManager m(clock, {.activationThreshold = 2});
  const std::string withId =
      std::string(kSeen) + "/p2p/12D3KooWHHzSeKaY8xuZVzkLbKFfvNgPPeKhFBGrMbNzbm5akpqu";
  // Stored under kSeen once the /p2p suffix is stripped, so the plain report from a second group
  // reaches the threshold of 2 and changes the set.
  EXPECT_FALSE(m.Record(MA(kLocal), MA("/ip4/198.51.100.1/tcp/1"), MA(withId)));
  EXPECT_TRUE(m.Record(MA(kLocal), MA("/ip4/198.51.100.2/tcp/1"), MA(kSeen)));
  EXPECT_EQ(m.Addrs(), MAs({kSeen}));
  EXPECT_EQ(m.AddrsFor(MAs({kLocal})), MAs({kSeen}));
}

TEST(ObservedAddr, IgnoredObservations) {
  struct Case {
    const char* name;
    const char* local;
    const char* observer;
    const char* observed;
  };
  // With a threshold of 1, any accepted report would activate at once, so an empty Addrs proves
  // each report was rejected. The causes are: a relay on the local or observer side, UDP against a
  // TCP listener, /ws against a plain listener, a DNS address with no thin waist, and an address
  // without a port.
  const Case cases[] = {
      {"relayed connection", "/ip4/10.0.0.2/tcp/4001/p2p-circuit", "/ip4/198.51.100.1/tcp/1",
       kSeen},
      {"relayed observer", "/ip4/10.0.0.2/tcp/4001",
       "/ip4/198.51.100.1/tcp/1/p2p/12D3KooWHHzSeKaY8xuZVzkLbKFfvNgPPeKhFBGrMbNzbm5akpqu/"
       "p2p-circuit",
       kSeen},
      {"tcp seen as udp", kLocal, "/ip4/198.51.100.1/tcp/1", "/ip4/203.0.113.9/udp/55000"},
      {"ws seen as plain tcp", "/ip4/10.0.0.2/tcp/4002/ws", "/ip4/198.51.100.1/tcp/1", kSeen},
      {"dns observed", kLocal, "/ip4/198.51.100.1/tcp/1", "/dns4/example.com/tcp/1"},
      {"no port", kLocal, "/ip4/198.51.100.1/tcp/1", "/ip4/203.0.113.9"},
  };
  for (const auto& c : cases) {
    base::VirtualClock clock;
    ObservedAddrManager m(clock, {.activationThreshold = 1});
    EXPECT_FALSE(m.Record(MA(c.local), MA(c.observer), MA(c.observed))) << c.name;
    EXPECT_TRUE(m.Addrs().empty()) << c.name;
  }
}

TEST(ObservedAddr, ObservationsExpire) {
  base::VirtualClock clock;
  ObservedAddrManager m(clock, {.activationThreshold = 2, .ttl = std::chrono::minutes(30)});
  m.Record(MA(kLocal), MA("/ip4/198.51.100.1/tcp/1"), MA(kSeen));
  clock.Advance(std::chrono::minutes(20));
  EXPECT_TRUE(m.Record(MA(kLocal), MA("/ip4/198.51.100.2/tcp/1"), MA(kSeen)));
  clock.Advance(std::chrono::minutes(15));  // the first observer's report is 35 min old
  EXPECT_TRUE(m.Addrs().empty());
  // Seen again: the first observer's report is fresh once more.
  EXPECT_TRUE(m.Record(MA(kLocal), MA("/ip4/198.51.100.1/tcp/9"), MA(kSeen)));
  clock.Advance(std::chrono::minutes(29));
  EXPECT_TRUE(m.Addrs().empty());  // the second one is 44 min old now
}

TEST(ObservedAddr, ThinWaistMatchingOfListenAddrs) {
  base::VirtualClock clock;
  ObservedAddrManager m(clock, {.activationThreshold = 1});
  m.Record(MA(kLocal), MA("/ip4/198.51.100.1/tcp/1"), MA(kSeen));
  m.Record(MA("/ip4/10.0.0.2/udp/4001/quic-v1"), MA("/ip4/198.51.100.1/udp/1/quic-v1"),
           MA("/ip4/203.0.113.9/udp/61000/quic-v1"));
  struct Case {
    const char* listen;
    std::vector<Multiaddr> want;
  };
  const Case cases[] = {
      {kLocal, MAs({kSeen})},
      {"/ip4/0.0.0.0/tcp/4001", MAs({kSeen})},
      {"/ip4/10.0.0.2/tcp/4001/ws", MAs({"/ip4/203.0.113.9/tcp/55000/ws"})},
      {"/ip4/10.0.0.2/tcp/4003", {}},  // another port
      {"/ip4/10.0.0.3/tcp/4001", {}},  // another interface
      {"/ip4/10.0.0.2/udp/4001/quic-v1", MAs({"/ip4/203.0.113.9/udp/61000/quic-v1"})},
      {"/ip4/10.0.0.2/udp/4001/quic-v1/webtransport",
       MAs({"/ip4/203.0.113.9/udp/61000/quic-v1/webtransport"})},
  };
  for (const auto& c : cases) EXPECT_EQ(m.AddrsFor({MA(c.listen)}), c.want) << c.listen;
}

// With maxAddrs 4, each new flood address evicts an entry that holds one group, never kSeen with
// its two.
TEST(ObservedAddr, Bounded) {
  base::VirtualClock clock;
  ObservedAddrManager m(clock, {.activationThreshold = 2, .maxAddrs = 4, .maxPerLocalAddr = 2});
  // A well confirmed address survives a flood of one-off claims.
  m.Record(MA(kLocal), MA("/ip4/198.51.100.1/tcp/1"), MA(kSeen));
  m.Record(MA(kLocal), MA("/ip4/198.51.100.2/tcp/1"), MA(kSeen));
  for (int i = 0; i < 100; ++i)
    m.Record(MA(kLocal), MA("/ip4/198.51.100." + std::to_string(3 + i % 200) + "/tcp/1"),
             MA("/ip4/203.0.113.10/tcp/" + std::to_string(1000 + i)));
  EXPECT_EQ(m.Addrs(), MAs({kSeen}));
  // Several activated addresses on one port: the best confirmed first, capped.
  for (int port : {2000, 2001, 2002})
    for (int o = 1; o <= 3 - (port - 2000); ++o)
      m.Record(MA(kLocal), MA("/ip4/192.0.2." + std::to_string(o) + "/tcp/1"),
               MA("/ip4/203.0.113.11/tcp/" + std::to_string(port)));
  auto got = m.AddrsFor({MA(kLocal)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], MA("/ip4/203.0.113.11/tcp/2000"));
}

}  // namespace
}  // namespace libp2p::protocol::identify
