// The relay-retiring loop in virtual time: two daemons joined by a relayed
// connection (an in-memory relay), later also directly. While the peer is
// reachable through the relay only its streams stay; once a direct
// connection stands, each tick closes one relayed stream, and the streams
// that replace them take the direct connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <sstream>

#include "libp2p/protocol/holepunch/relay_testing.h"
#include "nexmesh2/daemon/daemon_testing.h"
#include "tools/devprovider/server.h"

namespace nexmesh2::daemon {
namespace {

using namespace std::chrono_literals;
using testing::IPv4;
using testing::P;
using testing::ReadFile;

// Every daemon of the process writes to every log file: the lines of one
// daemon's state for peer `of` carry that peer's short name.
std::vector<std::string> LinesOf(const std::string& log, const std::string& of) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(log));
  const std::string who = ShortPeerName(of);
  for (std::string line; std::getline(in, line);)
    if (line.find(who) != std::string::npos) out.push_back(line);
  return out;
}

size_t Retired(const std::string& log, const std::string& of) {
  size_t n = 0;
  for (const auto& line : LinesOf(log, of)) n += line.find("close stream[") != std::string::npos;
  return n;
}

bool WaitRetired(const std::string& log, const std::string& of, size_t n,
                 std::chrono::milliseconds limit = 10s) {
  return testing::Eventually([&] { return Retired(log, of) >= n; }, limit);
}

// The streams to `of` the log shows open: key -> over a relay.
std::map<std::string, bool> OpenStreams(const std::string& log, const std::string& of) {
  std::map<std::string, bool> open;
  for (const auto& line : LinesOf(log, of)) {
    if (auto at = line.find("successfully create new stream "); at != std::string::npos) {
      auto b = line.find('[', at), e = line.rfind(']');
      if (b == std::string::npos || e == std::string::npos || e < b) continue;
      std::string inner = line.substr(b + 1, e - b - 1);
      auto colon = inner.rfind(':');
      if (colon == std::string::npos) continue;
      open[inner.substr(colon + 1)] = inner.find("/p2p-circuit") < colon;
    } else if (line.find("close stream[") == std::string::npos) {
      auto end = line.find("] closed!");
      auto start = end == std::string::npos ? end : line.rfind("stream[", end);
      if (start != std::string::npos) open.erase(line.substr(start + 7, end - start - 7));
    }
  }
  return open;
}

size_t Count(const std::map<std::string, bool>& open, bool relayed) {
  size_t n = 0;
  for (const auto& [k, r] : open) n += r == relayed;
  return n;
}

TEST(RetireTest, RelayedStreamsGoOnePerTickOnlyOnceADirectConnectionStands) {
  base::VirtualClock clock;
  tools::devprovider::Server provider;
  auto port = provider.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  auto relay = std::make_shared<libp2p::protocol::holepunch::testing::MemRelay>();
  auto ia = testing::NewIdentity(), ib = testing::NewIdentity();
  const auto logA = testing::TempDir() + "/a.log", logB = testing::TempDir() + "/b.log";
  auto ca = testing::LoopbackConfig("10.7.0.1/24", {url}, logA, ia);
  ca->Peers = {{ib.id, {P("10.7.0.2/32")}, {}}};
  auto cb = testing::LoopbackConfig("10.7.0.2/24", {url}, logB, ib);
  cb->Peers = {{ia.id, {P("10.7.0.1/32")}, {}}};
  auto a = testing::MakeNode(ca, 1, &clock, {relay->Transport()});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = testing::MakeNode(cb, 1, &clock, {relay->Transport()});
  ASSERT_TRUE(b.ok()) << b.error().Message();
  (void)a->d->Start();
  (void)b->d->Start();
  ASSERT_TRUE(testing::Eventually([&] {
    return a->impl()->AdvertiseRounds() == 1 && b->impl()->AdvertiseRounds() == 1;
  }));
  const size_t idle = clock.ArmedTimers();

  auto* h = a->d->Host();
  auto run = [&](auto aw) {
    return boost::asio::co_spawn(h->GetExecutor(), std::move(aw), boost::asio::use_future).get();
  };
  const auto bid = *libp2p::core::PeerId::Decode(ib.id);
  const auto circuit = *Multiaddr::FromString("/ip4/127.0.0.1/tcp/1/p2p/" +
                                              testing::StrangerID() + "/p2p-circuit");
  ASSERT_FALSE(run(h->Connect(base::Context::Background(), {bid, {circuit}})));
  ASSERT_EQ(*a->d->PeerState(ib.id), "relay");

  // Packets to b open streams over the relay (and start the peer's loop).
  a->tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
  ASSERT_TRUE(clock.WaitForTimers(idle + 1, base::Context::Background()));
  ASSERT_TRUE(testing::Eventually([&] {
    a->tun->Inject(IPv4("10.7.0.1", "10.7.0.2"));
    return Count(OpenStreams(logA, ib.id), true) >= 3;
  }));
  EXPECT_EQ(Count(OpenStreams(logA, ib.id), false), 0u);

  // Relay only: ticks close nothing.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(kRetireInterval);
    EXPECT_FALSE(WaitRetired(logA, ib.id, 1, 300ms));
  }

  // A direct connection beside the relayed one: one relayed stream per tick.
  ASSERT_FALSE(run(h->DialDirect(base::Context::Background(), bid, b->d->Host()->ListenAddresses())));
  ASSERT_EQ(*a->d->PeerState(ib.id), "p2p");
  // Every stream the peer counts is in the log (later ones go direct).
  auto peer = a->impl()->peerByID(ib.id);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::Eventually(
      [&] { return peer->StreamNum() == static_cast<int32_t>(OpenStreams(logA, ib.id).size()); }));
  const size_t relayed = Count(OpenStreams(logA, ib.id), true);
  ASSERT_GE(relayed, 3u);
  // Each tick closes one of a's relayed streams (b's own loop, started when
  // its first stream ended, closes others), never two.
  size_t left = relayed;
  for (size_t tick = 1; left > 0; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_LE(tick, relayed) << left << " relayed streams outlived their ticks";
    const size_t before = Retired(logA, ib.id);
    clock.Advance(kRetireInterval);
    ASSERT_TRUE(testing::Eventually([&] { return Count(OpenStreams(logA, ib.id), true) < left; }));
    left = Count(OpenStreams(logA, ib.id), true);
    EXPECT_FALSE(WaitRetired(logA, ib.id, before + 2, 100ms)) << "two in one tick";
  }
  EXPECT_GE(Retired(logA, ib.id), 1u);
  // Their replacements run on the direct connection; nothing is left to retire.
  EXPECT_TRUE(testing::Eventually([&] { return Count(OpenStreams(logA, ib.id), false) > 0; }));
  const size_t done = Retired(logA, ib.id);
  clock.Advance(kRetireInterval);
  EXPECT_FALSE(WaitRetired(logA, ib.id, done + 1, 300ms));
  EXPECT_EQ(Count(OpenStreams(logA, ib.id), true), 0u);
  (void)a->d->Close();
  (void)b->d->Close();
}

}  // namespace
}  // namespace nexmesh2::daemon
