/*
 * Tests text and binary round trips with their exact encoding, the rejection of malformed text and
 * bytes, encapsulation and peer id extraction, address classes, the lab-range switch and the JSON
 * peer record. MA parses text and records a test failure, but still returns an empty address, so
 * one bad case does not stop the rest of a test.
 */
#include "libp2p/core/multiaddr.h"
#include "libp2p/core/public_ranges_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libp2p::core {
namespace {

// Lowercase hex of each byte, high nibble first, used to compare encodings and to label failing
// binary cases.
std::string ToHex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Peer id in text form, shared by several tests, which expect it to decode and to print back
// unchanged.
constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

Multiaddr MA(const std::string& s) {
  auto m = Multiaddr::FromString(s);
  EXPECT_TRUE(m) << s << ": " << m.error().Message();
  return m ? *m : Multiaddr();
}

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  EXPECT_EQ(ToHex(MA("/ip4/192.0.2.42/tcp/443").Bytes()), "04c000022a0601bb");
  // Each case must print back exactly as written, so all are in the form ValueString produces:
  // compressed IPv6, decimal ports, base58 peer ids and a 'u' certhash.
  const std::string cases[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/tcp/0",
      "/ip6/2001:db8::1/udp/4001/quic-v1",
      "/ip4/1.2.3.4/udp/1234/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
      "/dns4/example.example/tcp/443/wss",
      "/dns/example.example/tcp/443/tls/sni/example.example/ws",
      "/dnsaddr/bootstrap.example/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
      "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer) + "/p2p-circuit/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
      "/ip4/1.2.3.4/udp/9/webrtc-direct",
      "/ip6/fe80::1/ip6zone/eth0/tcp/1",
      "/ip4/1.2.3.4/tcp/80/http",
  };
  for (const auto& s : cases) {
    Multiaddr m = MA(s);
    EXPECT_EQ(m.ToString(), s);
    auto back = Multiaddr::FromBytes(m.Bytes());
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, m);
  }
  // Aliases and a trailing slash normalise.
  EXPECT_EQ(MA("/ipfs/" + std::string(kPeer)).ToString(), "/p2p/" + std::string(kPeer));
  EXPECT_EQ(MA("/ip4/1.2.3.4/tcp/5/").ToString(), "/ip4/1.2.3.4/tcp/5");
}

TEST(Multiaddr, RejectsBadText) {
  // The cases hit separate branches: no leading slash, a lone slash, a missing value, bad IPv4
  // text, a port out of range, signed or non-numeric, IPv4 text under ip6, an unknown name, an
  // empty middle token, a bad peer id, a missing dns value, and a certhash with an unknown
  // multibase prefix.
  const char* cases[] = {"",
                         "ip4/1.2.3.4",
                         "/",
                         "/ip4",
                         "/ip4/1.2.3",
                         "/ip4/1.2.3.4/tcp/65536",
                         "/ip4/1.2.3.4/tcp/-1",
                         "/ip4/1.2.3.4/tcp/x",
                         "/ip6/1.2.3.4",
                         "/foo/1",
                         "/ip4/1.2.3.4//tcp/1",
                         "/p2p/notapeer",
                         "/dns4",
                         "/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/!!"};
  for (const char* c : cases) EXPECT_FALSE(Multiaddr::FromString(c)) << c;
}

TEST(Multiaddr, RejectsBadBinary) {
  // 0x80 has its continuation bit set with nothing after it. 0xa5 0x03 is the uvarint 37 + 3*128 =
  // 421, the p2p code. 0xff 0x7f is 16383, which is not in the table, and 0x35 is 53, the dns
  // code.
  const std::vector<uint8_t> cases[] = {
      {0x04, 1, 2, 3},              // ip4 truncated
      {0x06, 0x01},                 // tcp truncated
      {0xa5, 0x03, 0x05, 1, 2},     // p2p length beyond the end
      {0xa5, 0x03, 0x02, 0x12, 1},  // p2p value that is not a valid multihash
      {0x80},                       // truncated code
      {0xff, 0x7f},                 // unknown code
      {0x35, 0x00},                 // empty dns name
      {0x35, 0x03, 'a', '/', 'b'},  // a '/' would break the text form
  };
  for (const auto& c : cases) EXPECT_FALSE(Multiaddr::FromBytes(c)) << ToHex(c);
}

TEST(Multiaddr, EncapsulateDecapsulateAndPeerId) {
  Multiaddr base = MA("/ip4/1.2.3.4/tcp/4001");
  Multiaddr p2p = MA("/p2p/" + std::string(kPeer));
  Multiaddr full = base.Encapsulate(p2p);
  EXPECT_EQ(full.ToString(), "/ip4/1.2.3.4/tcp/4001/p2p/" + std::string(kPeer));
  // Decapsulate cuts at the last whole-component match, so removing /tcp/4001 also drops the p2p
  // suffix after it.
  EXPECT_EQ(full.Decapsulate(p2p), base);
  EXPECT_EQ(full.Decapsulate(MA("/tcp/4001")), MA("/ip4/1.2.3.4"));
  EXPECT_EQ(full.Decapsulate(MA("/udp/4001")), full);  // absent: unchanged
  EXPECT_EQ(full.DecapsulateCode(kP2p), base);
  ASSERT_TRUE(full.GetPeerId());
  EXPECT_EQ(full.GetPeerId()->ToString(), kPeer);
  EXPECT_FALSE(base.GetPeerId());
  EXPECT_EQ(full.ValueForProtocol(kTcp), "4001");

  // This address holds two p2p components. AddrInfoFromP2pAddr takes the last one as the id and
  // keeps the relay part as the single address.
  auto circuit = MA("/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit/p2p/" + std::string(kPeer));
  EXPECT_TRUE(IsRelayAddr(circuit));
  auto info = AddrInfoFromP2pAddr(circuit);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID.ToString(), kPeer);
  ASSERT_EQ(info->Addrs.size(), 1u);
  EXPECT_EQ(info->Addrs[0].ToString(), "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit");
  // base has no trailing p2p component, so it is rejected.
  EXPECT_FALSE(AddrInfoFromP2pAddr(base));
}

TEST(Multiaddr, AddressClasses) {
  struct Case {
    const char* addr;
    bool loopback, linkLocal, priv, pub;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true, false, false, false},
      {"/ip6/::1/tcp/1", true, false, false, false},
      {"/ip4/10.1.2.3/tcp/1", false, false, true, false},
      {"/ip4/172.31.0.1/tcp/1", false, false, true, false},
      {"/ip4/172.32.0.1/tcp/1", false, false, false, true},
      {"/ip4/192.168.1.5/tcp/1", false, false, true, false},
      {"/ip4/100.64.0.1/tcp/1", false, false, true, false},
      {"/ip4/169.254.3.4/tcp/1", false, true, false, false},
      {"/ip6/fe80::1/tcp/1", false, true, false, false},
      {"/ip6/fd00::1/tcp/1", false, false, true, false},
      {"/ip4/8.8.8.8/tcp/1", false, false, false, true},
      {"/ip6/2606:4700::1111/tcp/1", false, false, false, true},
      {"/ip6/::ffff:10.0.0.1/tcp/1", false, false, true, false},
      {"/ip4/0.0.0.0/tcp/1", false, false, false, false},
      {"/ip4/224.0.0.1/udp/1", false, false, false, false},
      {"/dns4/node.example/tcp/1", false, false, false, true},
      {"/p2p-circuit", false, false, false, false},
  };
  for (const auto& c : cases) {
    Multiaddr m = MA(c.addr);
    EXPECT_EQ(IsLoopback(m), c.loopback) << c.addr;
    EXPECT_EQ(IsLinkLocal(m), c.linkLocal) << c.addr;
    EXPECT_EQ(IsPrivate(m), c.priv) << c.addr;
    EXPECT_EQ(IsPublic(m), c.pub) << c.addr;
  }
  EXPECT_TRUE(IsUnspecified(MA("/ip6/::/tcp/0")));
  EXPECT_FALSE(IsUnspecified(MA("/ip6/::1/tcp/0")));
}

// The lab addresses are non-public before and after the scoped switch and public only inside it.
// An IPv4 documentation address, a private address and an IPv6 documentation address stay
// non-public even while the switch is on.
TEST(Multiaddr, LabRangesCountAsPublicOnlyWhenTurnedOn) {
  const char* lab[] = {"/ip4/198.51.100.7/tcp/1", "/ip4/203.0.113.254/udp/1/quic-v1"};
  const char* never[] = {"/ip4/192.0.2.1/tcp/1", "/ip4/10.0.0.1/tcp/1", "/ip6/2001:db8::1/tcp/1"};
  for (auto a : lab) EXPECT_FALSE(IsPublic(MA(a))) << a;
  {
    testing::ScopedLabRangesPublic on;
    for (auto a : lab) {
      EXPECT_TRUE(IsPublic(MA(a))) << a;
      EXPECT_FALSE(IsPrivate(MA(a))) << a;
    }
    for (auto a : never) EXPECT_FALSE(IsPublic(MA(a))) << a;
  }
  for (auto a : lab) EXPECT_FALSE(IsPublic(MA(a))) << a;
}

// Checks the exact compact JSON (key order, no whitespace), the round trip and a missing Addrs
// key. It also checks that an empty object, an array, an ID that does not decode, non-JSON text
// and an unparsable address all fail.
TEST(AddrInfo, JsonForm) {
  AddrInfo info{*PeerId::Decode(kPeer), {MA("/ip4/1.2.3.4/tcp/1"), MA("/ip6/::1/udp/2/quic-v1")}};
  std::string json = info.ToJson();
  EXPECT_EQ(json, std::string("{\"ID\":\"") + kPeer + "\",\"Addrs\":[\"/ip4/1.2.3.4/tcp/1\",\"/ip6/::1/udp/2/quic-v1\"]}");
  auto back = AddrInfo::FromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, info.ID);
  EXPECT_EQ(back->Addrs, info.Addrs);

  auto noAddrs = AddrInfo::FromJson(std::string("{\"ID\":\"") + kPeer + "\"}");
  ASSERT_TRUE(noAddrs);
  EXPECT_TRUE(noAddrs->Addrs.empty());
  for (const char* bad : {"{}", "[]", "{\"ID\":\"xyz0\"}", "not json",
                          "{\"ID\":\"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA\",\"Addrs\":[\"/nope\"]}"})
    EXPECT_FALSE(AddrInfo::FromJson(bad)) << bad;
  // P2pAddrs appends /p2p/<id> to each address in order.
  EXPECT_EQ(info.P2pAddrs()[0].ToString(), "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer));
}

}  // namespace
}  // namespace libp2p::core
