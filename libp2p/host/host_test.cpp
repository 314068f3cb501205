#include "libp2p/host/host.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <future>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which replaces malloc.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define VZ_SANITIZER_HEAP 1
#else
#include <malloc.h>
#endif
#include <sys/socket.h>
#include <time.h>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/host/host_testing.h"
#include "libp2p/security/noise/noise.h"

namespace libp2p::host {
namespace {

TEST_F(HostTest, ConnectIdentifyPingAndEcho) {
  std::atomic<int> identified{0};
  a->Subscribe("test", [&](const Event& e) {
    if (auto* ev = std::get_if<EvtPeerIdentificationCompleted>(&e); ev && ev->peer == b->ID())
      ++identified;
  });
  Recorder rec;
  b->Notify(&rec);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    AddrInfo info = InfoOf(*b);
    EXPECT_FALSE(co_await a->Connect(ctx, info));
    EXPECT_EQ(a->ConnectednessTo(b->ID()), Connectedness::kConnected);
    auto rtt = co_await a->Ping(ctx, b->ID());
    EXPECT_TRUE(rtt) << rtt.error().Message();

    auto s = co_await a->NewStream(ctx, b->ID(), V("/nope/1.0.0", "/echo/1.0.0"));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    EXPECT_EQ((*s)->Protocol(), "/echo/1.0.0");
    std::vector<uint8_t> msg(200000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
    EXPECT_FALSE(co_await (*s)->Write(msg));
    EXPECT_FALSE(co_await (*s)->CloseWrite());
    std::vector<uint8_t> got, buf(9000);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(got, msg);
  });
  ASSERT_TRUE(WaitFor([&] { return identified > 0; }));
  auto protos = a->PeerProtocols(b->ID());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/echo/1.0.0"), protos.end());
  EXPECT_EQ(a->AgentVersion(b->ID()), std::string(kDefaultAgentVersion));
  EXPECT_EQ(a->SupportsProtocols(b->ID(), {"/echo/1.0.0", "/x"}),
            std::vector<std::string>{"/echo/1.0.0"});
  ASSERT_TRUE(WaitFor([&] { return !b->PeerAddrs(a->ID()).empty(); }));
  EXPECT_EQ(rec.Count("connected "), 1u);

  // Closing from the dialer's side reaches the listener as a disconnect.
  RunOn(rt, [&]() -> asio::awaitable<void> { co_await a->ClosePeer(b->ID()); });
  EXPECT_TRUE(WaitFor([&] { return rec.Count("disconnected ") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return b->ConnectednessTo(a->ID()) == Connectedness::kNotConnected; }));
  b->StopNotify(&rec);
}

// What b reports seeing us at counts only once enough observers agree.
TEST_F(HostTest, ObservedAddressFromIdentifyNeedsEnoughObservers) {
  for (size_t threshold : {size_t(1), size_t(2)}) {
    auto c = Make([&](Options& o) { o.observedAddrs.activationThreshold = threshold; });
    ASSERT_TRUE(c);
    RunOn(rt, [&]() -> asio::awaitable<void> {
      AddrInfo info = InfoOf(*b);
      EXPECT_FALSE(co_await c->Connect(base::Context::Background(), info));
    });
    // b sees us at the port we dialed from, which is our listening one.
    const Multiaddr seen = c->ConnsToPeer(b->ID())[0]->LocalMultiaddr();
    if (threshold == 1) {
      EXPECT_TRUE(WaitFor([&] { return c->ObservedAddrs() == std::vector<Multiaddr>{seen}; }))
          << seen.ToString();
    } else {
      ASSERT_TRUE(WaitFor([&] { return !c->PeerProtocols(b->ID()).empty(); }));
      EXPECT_TRUE(c->ObservedAddrs().empty());
    }
    RunOn(rt, [&]() -> asio::awaitable<void> { co_await c->Close(); });
  }
}

TEST_F(HostTest, ConcurrentConnectsShareOneDialAndUnknownProtocolFails) {
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    auto info = InfoOf(*b);
    auto f1 = asio::co_spawn(rt.Executor(), a->Connect(ctx, info), asio::use_future);
    auto f2 = asio::co_spawn(rt.Executor(), a->Connect(ctx, info), asio::use_future);
    auto f3 = asio::co_spawn(rt.Executor(), a->Connect(ctx, info), asio::use_future);
    asio::steady_timer t(rt.Executor());
    while (f1.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           f2.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           f3.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(f1.get());
    EXPECT_FALSE(f2.get());
    EXPECT_FALSE(f3.get());
    EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u);
    auto s = co_await a->NewStream(ctx, b->ID(), V("/nope/1.0.0"));
    EXPECT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), multistream::ErrNotSupported)) << s.error().Message();
  });
}

TEST_F(HostTest, WrongPeerIdIsRefusedAndBacksOff) {
  auto impostor = PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic());
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    AddrInfo fake = ImpostorInfo(impostor);
    auto err = co_await a->Connect(ctx, fake);
    EXPECT_TRUE(base::Is(err, security::noise::ErrPeerIdMismatch)) << err.Message();
    EXPECT_EQ(a->ConnectednessTo(impostor), Connectedness::kNotConnected);
    auto again = co_await a->Connect(ctx, fake);
    EXPECT_TRUE(base::Is(again, ErrDialBackoff)) << again.Message();
    AddrInfo self{a->ID(), {}};
    EXPECT_TRUE(base::Is(co_await a->Connect(ctx, self), ErrDialToSelf));
    PeerId unknown = PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic());
    auto none = co_await a->NewStream(ctx, unknown, V("/x"));
    EXPECT_TRUE(base::Is(none.error(), ErrNoAddresses)) << none.error().Message();
  });
}

TEST_F(HostTest, AddressesWithoutATransportAreRefusedAndTheOthersStillDialed) {
  Options o;
  o.listenAddrs = {MA("/ip4/127.0.0.1/udp/0/quic")};  // draft QUIC: nothing here speaks it
  auto noListen = Host::New(rt.Executor(), std::move(o));
  ASSERT_FALSE(noListen);
  EXPECT_TRUE(base::Is(noListen.error(), transport::ErrNoTransport)) << noListen.error().Message();
  const Multiaddr draft = MA("/ip4/127.0.0.1/udp/4001/quic");
  // Beside an address nothing here speaks, the TCP one is used.
  AddrInfo both{b->ID(), {draft, b->Addrs().front()}};
  // Only such addresses: the reason says so.
  AddrInfo onlyDraft{PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()), {draft}};
  AddrInfo webTransport{PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()),
                        {MA("/ip4/127.0.0.1/udp/4001/quic-v1/webtransport")}};
  AddrInfo webRtc{PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()),
                  {MA("/ip4/127.0.0.1/udp/4001/webrtc-direct")}};
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    auto err = co_await a->Connect(ctx, both);
    EXPECT_FALSE(err) << err.Message();
    auto conns = a->ConnsToPeer(b->ID());
    EXPECT_EQ(conns.size(), 1u);
    if (!conns.empty()) {
      EXPECT_EQ(std::string(conns.front()->Security()), std::string("/noise"));
      EXPECT_EQ(std::string(conns.front()->Muxer()), std::string("/yamux/1.0.0"));
      EXPECT_EQ(conns.front()->RemoteMultiaddr(), b->Addrs().front());
    }
    err = co_await a->Connect(ctx, onlyDraft);
    EXPECT_TRUE(base::Is(err, transport::ErrNoTransport)) << err.Message();
    err = co_await a->Connect(ctx, webTransport);
    EXPECT_TRUE(base::Is(err, transport::ErrWebTransportUnsupported)) << err.Message();
    err = co_await a->Connect(ctx, webRtc);
    EXPECT_TRUE(base::Is(err, transport::ErrWebRTCUnsupported)) << err.Message();
  });
}

// Answers from a table; a name it does not hold fails, as an unreachable
// resolver does.
struct TableDns : core::DnsLookup {
  std::map<std::string, std::vector<std::string>> txt;
  std::atomic<int> lookups{0};
  base::Result<std::vector<std::string>> LookupIP(const base::Context&, const std::string& host,
                                                  core::IpFamily) override {
    ++lookups;
    return base::Errorf("lookup {}: no answer", host);
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   const std::string& name) override {
    ++lookups;
    auto it = txt.find(name);
    if (it == txt.end()) return base::Errorf("lookup {}: no answer", name);
    return it->second;
  }
};

TEST_F(HostTest, DnsaddrPeersAreResolvedOffTheIoThreadsAndDialed) {
  auto dns = std::make_shared<TableDns>();
  dns->txt["_dnsaddr.boot.test"] = {"dnsaddr=" + b->Addrs().front().ToString() + "/p2p/" +
                                    b->ID().ToString()};
  auto c = Make([&](Options& o) { o.dns = dns; });
  ASSERT_TRUE(c);
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    auto ex = co_await asio::this_coro::executor;
    // A name the resolver cannot answer: the dial fails with the reason.
    PeerId other = PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic());
    AddrInfo missing{other, {MA("/dnsaddr/missing.test/p2p/" + other.ToString())}};
    auto err = co_await c->Connect(ctx, missing);
    EXPECT_TRUE(err);
    EXPECT_NE(err.Message().find("missing.test"), std::string::npos) << err.Message();
    // Many dials at once through a name it does answer: each lookup runs off
    // the I/O threads and hands its answer back.
    std::vector<std::future<base::Error>> dials;
    for (int i = 0; i < 16; ++i) {
      AddrInfo info{b->ID(), {MA("/dnsaddr/boot.test/p2p/" + b->ID().ToString())}};
      dials.push_back(asio::co_spawn(
          ex, [&c, ctx, info]() { return c->Connect(ctx, info); }, asio::use_future));
    }
    for (auto& d : dials) {
      while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      err = d.get();
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(c->ConnectednessTo(b->ID()), Connectedness::kConnected);
    co_await c->Close();
  });
  EXPECT_GE(dns->lookups.load(), 2);
}

TEST(RankDialAddrsTest, DirectBeforeRelayedThenByClassThenQuicTcpWs) {
  const std::string relay =
      "/p2p/" + PeerId::FromPublicKey(core::GenerateEd25519Key()->GetPublic()).ToString();
  // Given in the worst order; the wanted order is the list reversed.
  std::vector<std::string> worst = {
      "/ip4/127.0.0.1/tcp/1" + relay + "/p2p-circuit",
      "/ip4/127.0.0.1/udp/1/quic-v1" + relay + "/p2p-circuit",
      "/ip4/8.8.8.8/tcp/3/ws",
      "/ip4/8.8.8.8/tcp/3",
      "/ip4/8.8.8.8/udp/3/quic-v1",
      "/ip4/192.168.1.2/tcp/4/ws",
      "/ip6/fd00::2/tcp/4",
      "/ip4/192.168.1.2/udp/4/quic-v1",
      "/ip6/::1/tcp/5/ws",
      "/ip4/127.0.0.1/tcp/5",
      "/ip6/::1/udp/5/quic-v1",
  };
  std::vector<Multiaddr> addrs;
  for (const auto& t : worst) addrs.push_back(MA(t));
  RankDialAddrs(addrs);
  std::vector<std::string> got;
  for (const auto& a : addrs) got.push_back(a.ToString());
  std::vector<std::string> want(worst.rbegin(), worst.rend());
  EXPECT_EQ(got, want);
}

// A QUIC address that swallows every packet (nothing answers, not even an
// ICMP error) must not hold up the working address ranked after it.
TEST_F(HostTest, SilentQuicAddressDoesNotHoldUpTheTcpOneAfterIt) {
  asio::io_context io;
  asio::ip::udp::socket hole(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Multiaddr silent =
      MA("/ip4/127.0.0.1/udp/" + std::to_string(hole.local_endpoint().port()) + "/quic-v1");
  AddrInfo info{b->ID(), {b->Addrs().front(), silent}};
  auto began = std::chrono::steady_clock::now();
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto err = co_await a->Connect(base::Context::Background(), info);
    EXPECT_FALSE(err) << err.Message();
  });
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(3));  // the QUIC handshake alone gives up after 10 s
  auto conns = a->ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0]->RemoteMultiaddr(), b->Addrs().front());
}

// One host on every default transport and both families; another reaches
// it through each address alone and gets a working connection of that kind,
// and identify hands over every listen address.
TEST_F(HostTest, EveryDefaultTransportCarriesIdentifyAndStreamsOnBothFamilies) {
  auto all = Make([](Options& o) {
    o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0"),
                     MA("/ip4/127.0.0.1/tcp/0/ws"),
                     MA("/ip4/127.0.0.1/udp/0/quic-v1"),
                     MA("/ip6/::1/tcp/0"),
                     MA("/ip6/::1/tcp/0/ws"),
                     MA("/ip6/::1/udp/0/quic-v1")};
  });
  ASSERT_TRUE(all);
  ServeEcho(*all);
  auto listen = all->Addrs();
  ASSERT_EQ(listen.size(), 6u);
  for (const auto& addr : listen) {
    SCOPED_TRACE(addr.ToString());
    bool quic = addr.HasProtocol(core::kQuicV1);
    const std::string wantMuxer = quic ? "quic-v1" : "/yamux/1.0.0";
    const std::string wantSecurity = quic ? "/tls/1.0.0" : "/noise";
    auto dialer = Make([](Options& o) { o.listenAddrs.clear(); });
    ASSERT_TRUE(dialer);
    std::optional<EvtPeerIdentificationCompleted> seen;
    std::mutex mu;
    dialer->Subscribe("t", [&](const Event& e) {
      if (auto* ev = std::get_if<EvtPeerIdentificationCompleted>(&e)) {
        std::lock_guard l(mu);
        seen = *ev;
      }
    });
    RunOn(rt, [&]() -> asio::awaitable<void> {
      auto ctx = base::Context::Background();
      AddrInfo only{all->ID(), std::vector<Multiaddr>(1, addr)};
      auto err = co_await dialer->Connect(ctx, only);
      EXPECT_FALSE(err) << err.Message();
      auto conns = dialer->ConnsToPeer(all->ID());
      EXPECT_EQ(conns.size(), 1u);
      if (conns.empty()) co_return;
      EXPECT_EQ(conns[0]->RemoteMultiaddr(), addr);
      EXPECT_EQ(std::string(conns[0]->Muxer()), wantMuxer);
      EXPECT_EQ(std::string(conns[0]->Security()), wantSecurity);
      auto s = co_await dialer->NewStream(ctx, all->ID(), V("/echo/1.0.0"));
      EXPECT_TRUE(s) << s.error().Message();
      if (!s) co_return;
      std::vector<uint8_t> msg(100000);
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
      EXPECT_FALSE(co_await (*s)->Write(msg));
      EXPECT_FALSE(co_await (*s)->CloseWrite());
      std::vector<uint8_t> back, buf(8192);
      for (;;) {
        auto n = co_await (*s)->Read(buf);
        if (!n) break;
        back.insert(back.end(), buf.begin(), buf.begin() + long(*n));
      }
      EXPECT_EQ(back, msg);
      auto rtt = co_await dialer->Ping(ctx, all->ID());
      EXPECT_TRUE(rtt) << rtt.error().Message();
    });
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard l(mu);
      return seen.has_value();
    }));
    {
      std::lock_guard l(mu);
      if (seen) {
        for (const auto& want : listen)
          EXPECT_NE(std::find(seen->listenAddrs.begin(), seen->listenAddrs.end(), want),
                    seen->listenAddrs.end())
              << want.ToString();
      }
    }
    RunOn(rt, dialer->Close());
  }
  // Knowing all six, a dialer takes QUIC.
  RunOn(rt, [&]() -> asio::awaitable<void> {
    AddrInfo every{all->ID(), listen};
    auto err = co_await a->Connect(base::Context::Background(), every);
    EXPECT_FALSE(err) << err.Message();
    auto conns = a->ConnsToPeer(all->ID());
    EXPECT_EQ(conns.size(), 1u);
    if (!conns.empty()) {
      EXPECT_TRUE(conns[0]->RemoteMultiaddr().HasProtocol(core::kQuicV1));
    }
  });
  RunOn(rt, all->Close());
}

TEST_F(HostTest, StreamResetReachesTheRemote) {
  std::promise<base::Error> remoteErr;
  b->SetStreamHandler("/sink/1.0.0", [&](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(100);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) {
        remoteErr.set_value(n.error());
        co_return;
      }
    }
  });
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    AddrInfo info = InfoOf(*b);
    EXPECT_FALSE(co_await a->Connect(ctx, info));
    auto s = co_await a->NewStream(ctx, b->ID(), V("/sink/1.0.0"));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      co_return;
    }
    std::vector<uint8_t> data(10, 1);
    EXPECT_FALSE(co_await (*s)->Write(data));
    (*s)->Reset();
  });
  auto f = remoteErr.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::Is(f.get(), core::ErrStreamReset));
}

TEST_F(HostTest, AddressFactoryAndChangeSignal) {
  std::atomic<int> updates{0};
  a->Subscribe("test", [&](const Event& e) {
    if (std::holds_alternative<EvtLocalAddressesUpdated>(e)) ++updates;
  });
  auto extra = MA("/ip4/203.0.113.7/tcp/4001");
  a->SetAddrsFactory([extra](std::vector<Multiaddr> in) {
    in.push_back(extra);
    return in;
  });
  a->SignalAddressChange();
  a->SignalAddressChange();  // no change the second time
  EXPECT_EQ(updates.load(), 1);
  auto addrs = a->Addrs();
  EXPECT_EQ(addrs.back(), extra);
  // A connected peer learns the new address by identify push. b dials only
  // a's loopback listen address: the made-up public one must never be dialed.
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    AddrInfo info{a->ID(), a->ListenAddresses()};
    EXPECT_FALSE(co_await b->Connect(ctx, info));
  });
  // Once b has a's first identify and a has registered the connection, a
  // change must reach b by push.
  ASSERT_TRUE(WaitFor([&] {
    auto known = b->PeerAddrs(a->ID());
    return std::find(known.begin(), known.end(), extra) != known.end() &&
           a->ConnectednessTo(b->ID()) == Connectedness::kConnected;
  }));
  a->SetAddrsFactory({});
  a->SignalAddressChange();
  EXPECT_TRUE(WaitFor([&] {
    auto known = b->PeerAddrs(a->ID());
    return std::find(known.begin(), known.end(), extra) == known.end();
  }));
}

// A push listing thousands of addresses costs little and leaves at most the
// per-peer cap in the peerstore.
TEST_F(HostTest, IdentifyPushWithThousandsOfAddressesIsBoundedAndCheap) {
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::Background();
    AddrInfo info = InfoOf(*a);
    EXPECT_FALSE(co_await b->Connect(ctx, info));
  });
  ASSERT_TRUE(WaitFor([&] {
    return !b->PeerProtocols(a->ID()).empty() && !a->PeerProtocols(b->ID()).empty() &&
           a->ConnectednessTo(b->ID()) == Connectedness::kConnected;
  }));
  // Two pushes from b, each replacing 6,300 addresses by 6,300 others. The
  // cost is the process's CPU time: on a loaded machine the wall time also
  // counts the time the threads waited for a core.
  const auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = cpuNow();
  for (int port : {7, 8}) {
    protocol::identify::Message m;
    m.protocols = b->Protocols();
    for (int i = 0; i < 6300; ++i)
      m.listenAddrs.push_back(
          MA(fmt::format("/ip4/10.{}.{}.{}/tcp/{}", i >> 16, (i >> 8) & 255, i & 255, port)));
    ASSERT_LE(protocol::identify::Encode(m).size(), protocol::identify::kMaxMessageSize);
    RunOn(rt, [&]() -> asio::awaitable<void> {
      auto s = co_await b->NewStream(base::Context::Background(), a->ID(),
                                     V(protocol::identify::kPushProtocolId));
      EXPECT_TRUE(s) << s.error().Message();
      if (!s) co_return;
      EXPECT_FALSE(co_await protocol::identify::Send(**s, m));
      (void)co_await (*s)->Close();
    });
    ASSERT_TRUE(WaitFor([&] {
      auto known = a->PeerAddrs(b->ID());
      return std::find(known.begin(), known.end(), m.listenAddrs[0]) != known.end();
    }));
    EXPECT_LE(a->PeerAddrs(b->ID()).size(), peerstore::kMaxAddrsPerPeer);
  }
  const auto took = cpuNow() - start;
  // The quadratic update took 859 ms in a plain build; a sanitizer build
  // runs everything several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSlowdown = 4;
#else
  constexpr int kSlowdown = 1;
#endif
  EXPECT_LT(took, std::chrono::milliseconds(300) * kSlowdown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::printf("two pushes of 6300 addresses applied with %lld ms of CPU, %zu kept\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              a->PeerAddrs(b->ID()).size());
}

// The answer to b's identify request was made while a still had the extra
// address, but reaches b only after the push that removed it.
TEST_F(HostTest, LateIdentifyAnswerDoesNotBringBackAddressesAPushRemoved) {
  auto extra = MA("/ip4/203.0.113.7/tcp/4001");
  a->SetAddrsFactory([extra](std::vector<Multiaddr> in) {
    in.push_back(extra);
    return in;
  });
  a->SignalAddressChange();
  std::atomic<bool> answerHeld{false}, release{false};
  Host* ah = a.get();
  a->SetStreamHandler(std::string(protocol::identify::kProtocolId),
                      [&, ah](std::unique_ptr<Stream> s) -> asio::awaitable<void> {
                        protocol::identify::Message m;
                        m.publicKey = ah->Identity().GetPublic();
                        m.listenAddrs = ah->Addrs();
                        m.protocols = ah->Protocols();
                        answerHeld = true;
                        asio::steady_timer t(co_await asio::this_coro::executor);
                        for (int i = 0; i < 5000 && !release; ++i) {
                          t.expires_after(std::chrono::milliseconds(2));
                          co_await t.async_wait(asio::use_awaitable);
                        }
                        (void)co_await protocol::identify::Send(*s, m);
                        (void)co_await s->Close();
                      });
  std::atomic<int> identified{0};
  b->Subscribe("test", [&](const Event& e) {
    if (auto* ev = std::get_if<EvtPeerIdentificationCompleted>(&e); ev && ev->peer == a->ID())
      ++identified;
  });
  RunOn(rt, [&]() -> asio::awaitable<void> {
    // Only the loopback listen address: the made-up public one is never dialed.
    AddrInfo info{a->ID(), a->ListenAddresses()};
    EXPECT_FALSE(co_await b->Connect(base::Context::Background(), info));
  });
  ASSERT_TRUE(WaitFor(
      [&] { return answerHeld && a->ConnectednessTo(b->ID()) == Connectedness::kConnected; }));
  a->SetAddrsFactory({});
  a->SignalAddressChange();
  ASSERT_TRUE(WaitFor([&] { return identified == 1; })) << "the push";
  auto known = b->PeerAddrs(a->ID());
  EXPECT_EQ(std::find(known.begin(), known.end(), extra), known.end());
  release = true;
  ASSERT_TRUE(WaitFor([&] { return identified == 2; })) << "the held answer";
  known = b->PeerAddrs(a->ID());
  EXPECT_EQ(std::find(known.begin(), known.end(), extra), known.end());
}

// Bytes the program holds on its heap now.
size_t HeapInUse() {
#ifdef VZ_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

TEST_F(HostTest, HandshakeFloodHoldsBoundedMemoryWhileAGoodPeerConnects) {
  using namespace std::chrono_literals;
  constexpr int kFlood = 300;
  auto target = transport::tcp::ToEndpoint(b->ListenAddresses()[0]);
  ASSERT_TRUE(target);
  // Each flood connection proposes Noise and sends the first handshake
  // message (an ephemeral key), then never answers again.
  std::vector<uint8_t> opening;
  multistream::AppendMessage(opening, multistream::kProtocolId);
  multistream::AppendMessage(opening, security::noise::kProtocolId);
  opening.push_back(0);
  opening.push_back(32);
  opening.resize(opening.size() + 32, 0x42);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
  const size_t before = HeapInUse();
  RunOn(rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kFlood; ++i) {
      auto sock = std::make_unique<asio::ip::tcp::socket>(rt.Executor());
      boost::system::error_code ec;
      sock->open(asio::ip::tcp::v4(), ec);
      sock->bind({asio::ip::make_address("127.0.0.2"), 0}, ec);
      if (ec) co_return;  // no second loopback address here
      auto [cec] = co_await sock->async_connect(*target, asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      auto [wec, n] = co_await asio::async_write(*sock, asio::buffer(opening),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (!wec) flood.push_back(std::move(sock));
    }
  });
  if (flood.empty()) GTEST_SKIP() << "cannot send from 127.0.0.2";
  // Give the listener time to take in what it will.
  std::this_thread::sleep_for(500ms);
  const size_t held = HeapInUse() - std::min(before, HeapInUse());
  // A handful of handshakes in progress, not hundreds (each costs ~140 KB).
  EXPECT_LT(held, size_t{8} << 20) << kFlood << " flood connections hold " << held << " bytes";
  RunOn(rt, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    EXPECT_FALSE(co_await a->Connect(ctx, InfoOf(*b)));
    auto rtt = co_await a->Ping(ctx, b->ID());
    EXPECT_TRUE(rtt) << rtt.error().Message();
    cancel();
  });
  RunOn(rt, [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    for (auto& f : flood) f->close(ec);
    co_return;
  });
}

TEST_F(HostTest, ConnectionManagerTrimsOnItsTimerWithoutNewConnections) {
  using namespace std::chrono_literals;
  auto hub = Make([](Options& o) {
    o.connManager.low_water = 1;
    o.connManager.high_water = 2;
    // Long enough for four handshakes on a loaded machine: a connection
    // that left its grace before the fourth arrived would be trimmed on
    // arrival, which is not what this test is about.
    o.connManager.grace_period = 3s;
    o.connManager.trim_interval = 100ms;
  });
  std::vector<std::unique_ptr<Host>> spokes;
  for (int i = 0; i < 4; ++i) spokes.push_back(Make());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<base::Error>> dials;
  for (auto& s : spokes)
    dials.push_back(asio::co_spawn(
        rt.Executor(), s->Connect(base::Context::Background(), InfoOf(*hub)), asio::use_future));
  for (auto& d : dials) EXPECT_FALSE(d.get());
  // The hub takes an inbound connection in a moment after the dialer is
  // done with it. All four held at once, each still in its grace period:
  // the arrivals trimmed nothing.
  const bool allHeld = WaitFor([&] { return hub->Conns().size() == 4; });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_LT(took, 3s) << "the handshakes outlasted the grace period";
  EXPECT_TRUE(allHeld) << hub->Conns().size() << " held";
  // With no connection arriving, the timer alone trims. A trim closes only
  // connections past their grace: when the four arrived spread over more
  // than a tick (a loaded machine), each tick trims the ones then out of
  // grace, and trimming stops once the count is back at the high-water mark.
  EXPECT_TRUE(WaitFor([&] { return hub->Conns().size() <= 2; })) << hub->Conns().size() << " left";
  RunOn(rt, [&]() -> asio::awaitable<void> {
    co_await hub->Close();
    for (auto& s : spokes) co_await s->Close();
  });
}

// A host that never had a connection may go without Close, whatever its
// accept loops are doing: waiting on each kind of listener, or holding an
// inbound connection in the middle of its handshake, which is cut at once
// rather than at the handshake's time-out.
TEST_F(HostTest, AHostDestroyedWithoutCloseWhileAcceptingCutsHandshakes) {
  // multistream-select's header and a proposal of Noise: the host takes it
  // and waits for the first Noise message.
  const std::string hello = std::string(1, '\x13') + "/multistream/1.0.0\n" +
                            std::string(1, '\x07') + "/noise\n";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const bool midHandshake = round % 2 == 1;
    auto h = Make([](Options& o) {
      o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0"), MA("/ip4/127.0.0.1/tcp/0/ws"),
                       MA("/ip4/127.0.0.1/udp/0/quic-v1")};
    });
    ASSERT_TRUE(h);
    std::optional<asio::ip::tcp::endpoint> ep;
    for (const auto& a : h->ListenAddresses())
      if (!a.HasProtocol(core::kWs) && a.HasProtocol(core::kTcp))
        ep = transport::tcp::ToEndpoint(a).value();
    ASSERT_TRUE(ep);
    asio::io_context io;
    asio::ip::tcp::socket peer(io);
    if (midHandshake) {
      peer.connect(*ep);
      // Half the deadline of a handshake step, which would cut it too.
      static_assert(upgrader::Config::kDefaultHandshakeStepTimeout == std::chrono::seconds(4));
      timeval limit{2, 0};
      ASSERT_EQ(setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
      asio::write(peer, asio::buffer(hello));
      // The host's answer, the same two lines: its side of the handshake is
      // under way.
      std::string got(hello.size(), '\0');
      boost::system::error_code ec;
      asio::read(peer, asio::buffer(got), ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(got, hello);
    }
    h.reset();
    if (midHandshake) {
      std::array<char, 64> buf{};
      boost::system::error_code ec;
      (void)peer.read_some(asio::buffer(buf), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
  }
}

}  // namespace
}  // namespace libp2p::host

namespace libp2p::host {
namespace {

// Answers every dial at once with a refusal and notes what it was asked
// to dial; listens on nothing.
class RefusingTransport final : public transport::Transport {
 public:
  explicit RefusingTransport(std::shared_ptr<std::vector<Multiaddr>> seen)
      : seen_(std::move(seen)) {}
  bool CanDial(const Multiaddr& a) const override {
    return core::IsRelayAddr(a) || transport::tcp::TcpTransport::CanDial(a);
  }
  bool CanListen(const Multiaddr&) const override { return false; }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context, Multiaddr addr, const core::PeerId*) override {
    seen_->push_back(addr);
    co_return base::Errorf("dial {}: connection refused", addr.ToString());
  }
  base::Result<std::unique_ptr<transport::Listener>> Listen(const Multiaddr&) override {
    return base::New("no listening here");
  }
  std::vector<uint32_t> Protocols() const override { return {core::kTcp}; }

 private:
  std::shared_ptr<std::vector<Multiaddr>> seen_;
};

// A peer (or a record about it) listing many addresses gets a bounded
// number of dials: the best-ranked direct ones and, however many direct
// ones there are, a few relayed ones, which a peer behind a NAT needs.
TEST_F(HostTest, APeerListingManyAddressesIsDialedWithinItsCap) {
  auto seen = std::make_shared<std::vector<Multiaddr>>();
  auto h = Make([&](Options& o) {
    o.transports = {[seen](const TransportEnv&) -> std::unique_ptr<transport::Transport> {
                      return std::make_unique<RefusingTransport>(seen);
                    },
                    TcpTransport()};
  });
  ASSERT_TRUE(h);
  const PeerId relay = core::RandomPeer(), target = core::RandomPeer();
  AddrInfo info{target, {}};
  for (int i = 0; i < 40; ++i)
    info.Addrs.push_back(MA(fmt::format("/ip4/203.0.113.{}/tcp/{}", 1 + i % 4, 4001 + i)));
  for (int i = 0; i < 10; ++i)
    info.Addrs.push_back(
        MA(fmt::format("/ip4/198.51.100.{}/tcp/4001/p2p/{}/p2p-circuit", 1 + i, relay.ToString())));
  info.Addrs.push_back(MA("/ip4/192.168.7.7/tcp/4001"));  // ranks before the public ones
  base::Error err;
  RunOn(rt, [&]() -> asio::awaitable<void> {
    err = co_await h->Connect(base::Context::Background(), info);
  });
  EXPECT_TRUE(err);
  size_t direct = 0, relayed = 0;
  for (const auto& a : *seen) (core::IsRelayAddr(a) ? relayed : direct)++;
  EXPECT_EQ(direct, Options::kDefaultMaxDirectDialAddrs);
  EXPECT_EQ(relayed, Options::kDefaultMaxRelayDialAddrs);
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->front(), MA("/ip4/192.168.7.7/tcp/4001"));
  RunOn(rt, [&]() -> asio::awaitable<void> { co_await h->Close(); });
}

}  // namespace
}  // namespace libp2p::host
