/*
 * Tests the address helpers directly. Through a fake host on a virtual clock, it also tests the
 * list the engine hands the host: what it contains, that an installed address factory still runs
 * first, and how long a built list is reused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libp2p/host/autorelay/autorelay_testing.h"

namespace libp2p::host::autorelay {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
using ::testing::ElementsAreArray;
using testing::Eventually;
using testing::FakeHost;
using testing::FakePeer;
using testing::NewPeer;
using testing::StaticSource;
using ::testing::UnorderedElementsAreArray;

std::vector<Multiaddr> Addrs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const auto& t : texts) out.push_back(Addr(t));
  return out;
}

// Ports come from two value bytes read big-endian, so 65535 survives; a bare IP gives port 0 and
// no transport in its key.
TEST(RelayAddrs, KeyAndPort) {
  struct Case {
    std::string addr, key;
    int port;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", "/1.2.3.4/tcp", 4001},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "/1.2.3.4/udp/quic-v1", 4001},
      {"/ip6/::1/tcp/65535/ws", "/::1/tcp/ws", 65535},
      {"/dns4/relay.example/tcp/443/wss", "/relay.example/tcp/wss", 443},
      {"/ip4/1.2.3.4", "/1.2.3.4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto [key, port] = addrKeyAndPort(Addr(c.addr));
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(port, c.port);
  }
  // tcp and udp/quic-v1 make different keys, so their differing ports are no conflict.
  EXPECT_FALSE(hasAddrsplosion(Addrs({"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/4002/quic-v1"})));
  EXPECT_TRUE(hasAddrsplosion(
      Addrs({"/ip4/1.2.3.4/tcp/4001", "/ip4/5.6.7.8/tcp/1", "/ip4/1.2.3.4/tcp/35000"})));
}

// Survivors are compared in any order because sanitizing regroups addresses by key.
TEST(RelayAddrs, CleanupAddressSet) {
  // A second peer id makes the relayed input a well-formed circuit address.
  const std::string other = NewPeer().ToString();
  struct Case {
    std::string name;
    std::vector<std::string> in, want;
  } const cases[] = {
      {"default port wins a conflict",
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/35000"},
       {"/ip4/1.2.3.4/tcp/4001"}},
      {"a private address on the other port keeps both",
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/35000", "/ip4/10.0.0.9/tcp/35000"},
       {"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/tcp/35000"}},
      {"no preferred port keeps the whole group",
       {"/ip4/1.2.3.4/tcp/35000", "/ip4/1.2.3.4/tcp/35001"},
       {"/ip4/1.2.3.4/tcp/35000", "/ip4/1.2.3.4/tcp/35001"}},
      {"relayed, private, loopback and documentation addresses go",
       {"/ip4/1.2.3.4/tcp/4001/p2p/" + other + "/p2p-circuit", "/ip4/10.0.0.9/tcp/4001",
        "/ip4/127.0.0.1/tcp/4001", "/ip4/198.51.100.7/tcp/4001", "/ip4/5.6.7.8/udp/1/quic-v1"},
       {"/ip4/5.6.7.8/udp/1/quic-v1"}},
      {"DNS names count as public",
       {"/dns4/relay.example/tcp/4001", "/ip6/fe80::1/tcp/4001"},
       {"/dns4/relay.example/tcp/4001"}},
      {"only private addresses", {"/ip4/192.168.1.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cleanupAddressSet(Addrs(c.in)), UnorderedElementsAreArray(Addrs(c.want)));
  }
}

// The full engine runs with minCandidates 1, so a single tested candidate allows an immediate
// reservation without waiting for the 15 s boot delay.
class AdvertisedAddrsTest : public ::testing::Test {
 protected:
  // Close is expected to report no error, so no engine task outlives the fake host and clock.
  void TearDown() override {
    if (ar) {
      EXPECT_FALSE(ar->Close());
    }
  }
  void Make(std::vector<PeerId> relays) {
    // src is declared before ar, so the source outlives the engine that reads it.
    src = std::make_unique<StaticSource>(clock, std::move(relays));
    auto r = NewAutoRelay(host, {WithClock(clock), WithPeerSource(src->Source()),
                                 WithBootDelay(15s), WithMinCandidates(1)});
    ASSERT_TRUE(r.ok());
    ar = std::move(*r);
  }
  // Builds one circuit address in the shape relayAddrs produces: addr + /p2p/<relay>/p2p-circuit.
  std::vector<Multiaddr> Circuit(const std::string& addr, const PeerId& relay) {
    return {Addr(addr + "/p2p/" + relay.ToString() + "/p2p-circuit")};
  }

  base::VirtualClock clock;
  FakeHost host{clock};
  std::unique_ptr<StaticSource> src;
  std::unique_ptr<AutoRelay> ar;
  // The input holds a private address too; relayAddrs passes its input through unfiltered, so it
  // stays in the output.
  std::vector<Multiaddr> own = Addrs({"/ip4/5.6.7.8/tcp/4001", "/ip4/192.168.1.5/tcp/4001"});
};

TEST_F(AdvertisedAddrsTest, OwnAddressesThenCircuitAddressesOfEachRelay) {
  PeerId r = NewPeer();
  // Only the relay's public address may show in the circuit list; the private and loopback ones
  // are cleaned away.
  host.AddPeer(r, FakePeer{.addrs = Addrs({"/ip4/1.2.3.4/tcp/4001", "/ip4/10.0.0.9/tcp/4001",
                                           "/ip4/127.0.0.1/tcp/4001"})});
  // The factory that was installed before keeps running first.
  host.SetAddrsFactory([](std::vector<Multiaddr> a) {
    a.push_back(Addr("/ip4/9.9.9.9/tcp/1"));
    return a;
  });
  Make({r});
  auto withPrev = own;
  withPrev.push_back(Addr("/ip4/9.9.9.9/tcp/1"));

  // Not private until the start task has run: the earlier output as it is.
  EXPECT_THAT(host.Advertised(own), ElementsAreArray(withPrev));
  ar->Start();
  // Cached while no relay is held; the reservation drops the cache.
  auto want = withPrev;
  want.push_back(Circuit("/ip4/1.2.3.4/tcp/4001", r)[0]);
  // Eventually is needed because the reservation and the cache clearing happen on engine threads.
  EXPECT_TRUE(Eventually([&] { return host.Advertised(own) == want; }));
}

TEST_F(AdvertisedAddrsTest, CachedFor30Seconds) {
  // The source offers no peers, so no reservation traffic disturbs the timing.
  Make({});
  PeerId r = NewPeer();
  host.AddPeer(r, FakePeer{});
  ar->Start();
  ASSERT_TRUE(Eventually([&] { return ar->Status() == Reachability::kPrivate; }));
  // The relay is inserted by hand with an hour left, and the cache is dropped so the next call
  // rebuilds it.
  RelayFinderTestPeer::AddRelay(ar->Finder(), r, clock.Now() + 1h);
  RelayFinderTestPeer::ClearCache(ar->Finder());

  auto first = host.Advertised(own);
  auto want = own;
  want.push_back(Circuit("/ip4/1.2.3.4/tcp/4001", r)[0]);
  EXPECT_THAT(first, ElementsAreArray(want));
  auto other = Addrs({"/ip4/8.8.4.4/tcp/1"});
  // 29 s is still before the expiry, so the list built from own comes back.
  clock.Advance(29s);
  EXPECT_THAT(host.Advertised(other),
              ElementsAreArray(want));  // the earlier list, whatever was passed
  // At 30 s the expiry is reached and the list is rebuilt from the new input.
  clock.Advance(1s);
  auto fresh = other;
  fresh.push_back(want.back());
  EXPECT_THAT(host.Advertised(other), ElementsAreArray(fresh));
}

TEST_F(AdvertisedAddrsTest, RelayWithoutPublicAddressesAddsNothing) {
  PeerId r = NewPeer();
  // Its only address is private, so cleanup leaves nothing to wrap in a circuit.
  host.AddPeer(r, FakePeer{.addrs = Addrs({"/ip4/10.0.0.9/tcp/4001"})});
  Make({r});
  ar->Start();
  ASSERT_TRUE(Eventually([&] { return ar->Finder().NumRelays() == 1; }));
  EXPECT_TRUE(Eventually([&] { return host.Advertised(own) == own; }));
  // Past the cache lifetime, the rebuilt list still adds nothing.
  clock.Advance(30s);
  EXPECT_THAT(host.Advertised(own), ElementsAreArray(own));
}

}  // namespace
}  // namespace libp2p::host::autorelay
