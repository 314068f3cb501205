/*
 * Unit tests for the pure mDNS pieces. Queries and responses are built, parsed back with ParseDns
 * and checked record by record. PeersIn gets hand-made messages, including junk. PeerTracker is
 * driven with explicit time points rather than a clock, so expiry and the report interval are
 * checked without sleeping. OnLink is checked against a fixed subnet list.
 */
#include "libp2p/mdns/mdns.h"

#include <gtest/gtest.h>

namespace libp2p::mdns {
namespace {

using std::chrono::seconds;

// Each call makes a new Ed25519 key, so separate calls stand for separate peers.
core::PeerId RandomPeer() {
  return core::PeerId::FromPublicKey(core::GenerateEd25519Key().value().GetPublic());
}
// value() is taken unchecked; only literals the test knows to be valid multiaddrs are passed.
core::Multiaddr MA(const std::string& s) { return core::Multiaddr::FromString(s).value(); }

const std::string kDomain = ServiceDomain("_d2orivi._udp");

TEST(MdnsTest, QueryAndResponseSpeakTheProfile) {
  EXPECT_EQ(kDomain, "_d2orivi._udp.local");
  auto q = ParseDns(BuildQuery(kDomain));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->IsResponse());
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].type, kTypePtr);
  EXPECT_TRUE(AsksFor(*q, kDomain));
  EXPECT_FALSE(AsksFor(*q, ServiceDomain("_p2p._udp")));

  auto self = RandomPeer();
  std::vector<core::Multiaddr> addrs = {MA("/ip4/10.0.0.1/tcp/4001"),
                                        MA("/ip6/fe80::1/udp/4001/quic-v1"),
                                        // A TXT string holds at most 255 octets: left out.
                                        MA("/dns4/" + std::string(230, 'a') + "/tcp/1")};
  // The third address cannot fit. "dnsaddr=" (8) plus "/dns4/" (6), 230 letters and "/tcp/1" (6)
  // is already 250 octets, and "/p2p/" plus the peer id pushes it past 255. So only two TXT
  // strings are expected below.
  auto bytes = BuildResponse(kDomain, "abcdefghijklmnopqrstuvwxyz012345", self, addrs, 120);
  auto r = ParseDns(bytes);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->IsResponse());
  EXPECT_FALSE(AsksFor(*r, kDomain));
  // One PTR answer naming the instance; the TXT record with the addresses travels in the
  // additionals.
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].name, kDomain);
  EXPECT_EQ(r->answers[0].target, "abcdefghijklmnopqrstuvwxyz012345." + kDomain);
  ASSERT_EQ(r->additionals.size(), 1u);
  EXPECT_EQ(
      r->additionals[0].txt,
      (std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/" + self.ToString(),
                                "dnsaddr=/ip6/fe80::1/udp/4001/quic-v1/p2p/" + self.ToString()}));
  // PeersIn strips the "/p2p/<id>" suffix back off each address and takes the TTL from the
  // records.
  auto found = PeersIn(*r, kDomain);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].info.ID, self);
  EXPECT_EQ(found[0].info.Addrs, (std::vector<core::Multiaddr>{addrs[0], addrs[1]}));
  EXPECT_EQ(found[0].ttlSeconds, 120u);
  EXPECT_TRUE(PeersIn(*r, ServiceDomain("_p2p._udp")).empty());
}

// The other implementations' shapes, and what a hostile one may send.
TEST(MdnsTest, PeersInReadsEveryShapeAndSkipsJunk) {
  auto a = RandomPeer(), b = RandomPeer();
  const std::string inst = "xyz." + kDomain;
  DnsMessage m;
  m.flags = kFlagResponse;
  // The PTR's target is the instance name; only TXT records under that name are read for peers.
  m.answers.push_back(Record{kDomain, kTypePtr, kClassIn, 120, {}, inst, {}});
  // One TXT record per address, in the answers.
  m.answers.push_back(Record{
      inst, kTypeTxt, kClassIn, 100, {}, {}, {"dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/" + a.ToString()}});
  m.answers.push_back(Record{
      inst, kTypeTxt, kClassIn, 120, {}, {}, {"dnsaddr=/ip4/10.0.0.3/tcp/1/p2p/" + a.ToString()}});
  m.additionals.push_back(
      Record{inst,
             kTypeTxt,
             kClassIn,
             120,
             {},
             {},
             {"dnsaddr=/ip4/10.0.0.4/tcp/1",  // no peer id
              "dnsaddr=not a multiaddr", "foo=bar", "dnsaddr=/p2p/" + a.ToString(),
              "dnsaddr=/ip4/10.0.0.5/tcp/1/p2p/" + b.ToString(),
              "dnsaddr=/ip4/10.0.0.2/tcp/1/p2p/" + a.ToString()}});
  // TXT records of an instance nobody pointed at are not ours to read.
  m.additionals.push_back(Record{"other." + kDomain,
                                 kTypeTxt,
                                 kClassIn,
                                 120,
                                 {},
                                 {},
                                 {"dnsaddr=/ip4/10.0.0.9/tcp/1/p2p/" + a.ToString()}});
  // a's TXT strings are spread over three records, in both sections.
  auto found = PeersIn(m, kDomain);
  ASSERT_EQ(found.size(), 2u);
  // The test does not rely on the order in which PeersIn returns peers.
  auto& fa = found[0].info.ID == a ? found[0] : found[1];
  auto& fb = found[0].info.ID == a ? found[1] : found[0];
  EXPECT_EQ(fa.info.Addrs,
            (std::vector<core::Multiaddr>{MA("/ip4/10.0.0.2/tcp/1"), MA("/ip4/10.0.0.3/tcp/1")}));
  // 100 is the lowest TTL among a's records (PTR 120, TXT 100 and 120), so the shortest lifetime
  // is the one reported.
  EXPECT_EQ(fa.ttlSeconds, 100u);
  EXPECT_EQ(fb.info.Addrs, (std::vector<core::Multiaddr>{MA("/ip4/10.0.0.5/tcp/1")}));
  // A query carrying the same records announces nothing.
  m.flags = 0;
  // With flags 0 the message is a query, so its records are not taken as announcements.
  EXPECT_TRUE(PeersIn(m, kDomain).empty());
}

TEST(MdnsTest, TrackerReportsEachDiscoveryOnce) {
  PeerTracker t(2);
  auto now = std::chrono::steady_clock::now();
  auto p = RandomPeer();
  FoundPeer f{{p, {MA("/ip4/10.0.0.1/tcp/1")}}, 120};
  // First sight, reported; the record now lives until 120 s.
  EXPECT_TRUE(t.Seen(f, now));
  EXPECT_FALSE(t.Seen(f, now + seconds(10)));   // the periodic answer again
  EXPECT_FALSE(t.Seen(f, now + seconds(125)));  // renewed at 10 s, so still live
  auto moved = f;
  moved.info.Addrs = {MA("/ip4/10.0.0.7/tcp/1")};
  // At 126 s the addresses differ, and the last report was at 0 s, beyond kMinReportInterval, so
  // it is news.
  EXPECT_TRUE(t.Seen(moved, now + seconds(126)));
  // The 126 s record expired at 246 s, so at 400 s this is a reappearance.
  EXPECT_TRUE(t.Seen(moved, now + seconds(400)));  // back after its record expired
  auto bye = moved;
  bye.ttlSeconds = 0;
  // A TTL of 0 is not reported, but it ends the record, so the same peer at 402 s counts as new
  // again.
  EXPECT_FALSE(t.Seen(bye, now + seconds(401)));
  EXPECT_TRUE(t.Seen(moved, now + seconds(402)));
  // Bounded: a third live peer is not remembered (nor reported) until one expires.
  EXPECT_TRUE(t.Seen(FoundPeer{{RandomPeer(), f.info.Addrs}, 120}, now + seconds(402)));
  FoundPeer third{{RandomPeer(), f.info.Addrs}, 120};
  EXPECT_FALSE(t.Seen(third, now + seconds(403)));
  EXPECT_EQ(t.Size(), 2u);
  // Both entries expired at 522 s (402 + 120), so by 600 s there is room and the third peer is
  // reported.
  EXPECT_TRUE(t.Seen(third, now + seconds(600)));
}

TEST(MdnsTest, TrackerBoundsAddressesAndReportsOfAChangingPeer) {
  PeerTracker t(8);
  auto now = std::chrono::steady_clock::now();
  auto p = RandomPeer();
  // A spoofer sends ever new addresses for one peer, one answer per ms.
  int reports = 0;
  // 5000 answers at 1 ms steps cover 5 s, each with 40 new addresses. Every one is a change, yet
  // all fall inside the 10 s interval after the first report.
  for (int i = 0; i < 5000; ++i) {
    FoundPeer f{{p, {}}, 120};
    for (int j = 0; j < 40; ++j)
      f.info.Addrs.push_back(MA("/ip4/10." + std::to_string(i % 200) + "." + std::to_string(j) +
                                "." + std::to_string(i / 200) + "/tcp/1"));
    reports += t.Seen(f, now + std::chrono::milliseconds(i));
  }
  // 5 s of answers: the first report, none of the changes within 10 s.
  EXPECT_EQ(reports, 1);
  // A change after the interval is news again; the address set is capped.
  FoundPeer big{{p, {}}, 120};
  for (int j = 0; j < 500; ++j)
    big.info.Addrs.push_back(MA("/ip4/10.99." + std::to_string(j / 250) + "." +
                                std::to_string(j % 250) + "/tcp/2"));
  // 11 s is past kMinReportInterval since the report at 0 s. Of the 500 addresses, only
  // kMaxAddrsPerPeer are kept.
  EXPECT_TRUE(t.Seen(big, now + seconds(11)));
  auto firstOnly = big;
  firstOnly.info.Addrs.resize(kMaxAddrsPerPeer);
  // At 30 s the interval has passed again, so a false here shows the stored set is exactly the
  // first 32 addresses offered.
  EXPECT_FALSE(t.Seen(firstOnly, now + seconds(30))) << "the same capped set";
}

TEST(MdnsTest, OnlyOnLinkSourcesCount) {
  using asio::ip::make_address;
  const std::vector<Subnet> nets = {{make_address("192.168.7.20"), 24},
                                    {make_address("10.1.0.1"), 31},
                                    {make_address("2001:db8:1:2::5"), 64}};
  struct Case {
    const char* from;
    bool onLink;
  } cases[] = {
      {"192.168.7.1", true},     {"192.168.7.255", true},   {"192.168.8.1", false},
      {"10.1.0.0", true},        {"10.1.0.2", false},       {"8.8.8.8", false},
      {"2001:db8:1:2::99", true}, {"2001:db8:1:3::1", false}, {"fe80::1234", true},
      {"::ffff:192.168.7.9", true}, {"::ffff:9.9.9.9", false},
  };
  // IPv4-mapped IPv6 sources are judged as IPv4, and fe80:: counts with no IPv6 link-local subnet
  // listed.
  for (const auto& c : cases) EXPECT_EQ(OnLink(make_address(c.from), nets), c.onLink) << c.from;
  // With no subnets, an IPv4 source is never on-link.
  EXPECT_FALSE(OnLink(make_address("192.168.7.1"), {}));
  // This machine's loopback is one of its links.
  EXPECT_TRUE(OnLink(make_address("127.0.0.1"), LocalSubnets()));
}

}  // namespace
}  // namespace libp2p::mdns
