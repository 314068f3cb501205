/*
 * Exercises the DNS codec from both ends. A message with one record of each decoded kind is
 * encoded and parsed back, a hand-built datagram checks that compression pointers are followed,
 * and each datagram in a table of malformed ones must fail to parse. Datagrams are assembled from
 * raw bytes with Header and Cat, so every byte offset in the cases assumes the 12-octet header
 * comes first.
 */
#include "libp2p/mdns/dns.h"

#include <gtest/gtest.h>

namespace libp2p::mdns {
namespace {

// Builds the fixed 12-octet header with a zero id and puts each count in the low octet of its
// field, so a count here is at most 255; the authority and additional counts stay zero.
std::vector<uint8_t> Header(uint16_t qd, uint16_t an, uint16_t flags = 0) {
  return {0, 0, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an), 0, 0, 0, 0};
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DnsTest, RoundTripOfEveryRecordKind) {
  DnsMessage m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({"_svc._udp.local", kTypePtr, kClassIn});
  Record ptr{"_svc._udp.local", kTypePtr, kClassIn, 120, {}, "peer._svc._udp.local", {}, 0, 0, 0};
  // The empty middle string and the cache-flush bit on the class must both survive the round trip,
  // as the checks below confirm.
  Record txt{"peer._svc._udp.local",   kTypeTxt, kClassIn | kClassTopBit, 120, {}, {},
             {"a=1", "", "dnsaddr=/x"}};
  Record srv{"peer._svc._udp.local", kTypeSrv, kClassIn, 120, {}, "peer.local", {}, 1, 2, 4001};
  Record a{"peer.local", kTypeA, kClassIn, 120, {10, 0, 0, 1}, {}, {}};
  m.answers = {ptr};
  m.additionals = {txt, srv, a};
  auto bytes = EncodeDns(m);
  ASSERT_TRUE(bytes);
  auto back = ParseDns(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_TRUE(back->IsResponse());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "_svc._udp.local");
  ASSERT_EQ(back->answers.size(), 1u);
  EXPECT_EQ(back->answers[0].target, "peer._svc._udp.local");
  ASSERT_EQ(back->additionals.size(), 3u);
  EXPECT_EQ(back->additionals[0].txt, txt.txt);
  EXPECT_EQ(back->additionals[0].klass, kClassIn | kClassTopBit);
  EXPECT_EQ(back->additionals[1].target, "peer.local");
  EXPECT_EQ(back->additionals[1].port, 4001);
  EXPECT_EQ(back->additionals[2].rdata, (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_TRUE(NameEqual("_SVC._udp.Local", "_svc._udp.local"));
  EXPECT_FALSE(NameEqual("_svc._udp.local", "_svd._udp.local"));
}

TEST(DnsTest, FollowsCompressionPointers) {
  // Question "a.local", then a PTR record whose name points at offset 12
  // and whose target is "b" followed by a pointer to "local".
  auto q = std::vector<uint8_t>{1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  // The header fills offsets 0 to 11, so the question name starts at 12 and its label "local" at
  // 14. The record name 0xc0 12 therefore reads "a.local", and the 4-octet data 1 'b' 0xc0 14
  // reads "b.local".
  auto rr = std::vector<uint8_t>{0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 1, 'b', 0xc0, 14};
  auto m = ParseDns(Cat(Cat(Header(1, 1, kFlagResponse), q), rr));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->answers[0].name, "a.local");
  EXPECT_EQ(m->answers[0].target, "b.local");
}

TEST(DnsTest, HostileDatagramsFail) {
  // Five labels of 63 octets, each with its length octet, plus the terminator make 321 octets,
  // over the 255-octet limit, while every label on its own is valid.
  std::vector<uint8_t> longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'x');
  }
  longName.push_back(0);
  std::vector<uint8_t> chain;  // a pointer to a pointer to ... (40 hops)
  // Pointer i sits at offset 12 + 2i and points at the next one; the last points at 92, the zero
  // octet appended below, so the name is well formed and fails only by taking 40 jumps, more than
  // kMaxPointerJumps.
  for (int i = 0; i < 40; ++i) chain.insert(chain.end(), {0xc0, uint8_t(12 + 2 * (i + 1))});
  chain.insert(chain.end(), {0, 0, 12, 0, 1});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short header", {0, 0, 0}},
      {"question missing", Header(1, 0)},
      {"pointer to itself", Cat(Header(1, 0), {0xc0, 12, 0, 12, 0, 1})},
      {"two pointers in a loop", Cat(Header(1, 0), {0xc0, 14, 0xc0, 12, 0, 12, 0, 1})},
      {"pointer past the end", Cat(Header(1, 0), {0xc0, 200, 0, 12, 0, 1})},
      {"pointer chain too long", Cat(Header(1, 0), chain)},
      {"label past the end", Cat(Header(1, 0), {9, 'a', 'b'})},
      {"obsolete label type", Cat(Header(1, 0), {0x40, 'a', 0, 0, 12, 0, 1})},
      {"name over 255 octets", Cat(Cat(Header(1, 0), longName), {0, 12, 0, 1})},
      {"record data past the end", Cat(Header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 50, 1})},
      {"TXT string past its record", Cat(Header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"PTR target past its record",
       Cat(Header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'a', 0})},
      {"counts beyond any datagram", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseDns(c.bytes)) << c.name;
  // What cannot be written is refused, not truncated.
  DnsMessage bad;
  // A 64-octet label is one over the 63 a label can hold.
  bad.questions.push_back({std::string(64, 'x') + ".local", kTypePtr, kClassIn});
  EXPECT_FALSE(EncodeDns(bad));
  DnsMessage badTxt;
  // 256 octets is one over the 255 a TXT character string can hold.
  badTxt.answers.push_back(
      Record{"a.local", kTypeTxt, kClassIn, 1, {}, {}, {std::string(256, 'x')}});
  EXPECT_FALSE(EncodeDns(badTxt));
}

}  // namespace
}  // namespace libp2p::mdns
