/*
 * Tests the message codec by round trip and by refusing malformed datagrams, checks the NAT type
 * names, and runs Discover against the development STUN server on loopback. Config flags make the
 * server misbehave in one chosen way, which steers Discover into a given result or error. Loopback
 * does no translation, so every answered discovery maps to 127.0.0.1. Unanswered tests use a
 * server whose sockets stay bound but are never read, and the Fast schedule keeps most of them
 * short.
 */
#include "pkg/network/stun.h"

#include <gtest/gtest.h>

#include <thread>

#include "tools/devstun/server.h"

namespace pkg::network::stun {
namespace {

using tools::devstun::Config;
using tools::devstun::Server;

TEST(StunCodec, RoundTripWithFingerprintAndXorAddress) {
  Message m;
  m.type = kBindingResponse;
  // Distinct non-zero bytes (1, 8, 15, ...), so a transaction id that was dropped or reordered
  // would fail the comparison.
  for (size_t i = 0; i < m.txid.size(); ++i) m.txid[i] = uint8_t(i * 7 + 1);
  m.AddAddress(kMappedAddress, {1, "192.0.2.7", 40000});
  m.AddXorAddress(kXorMappedAddress, {1, "192.0.2.7", 40000});
  // Type 0x0120 keeps the IPv6 entry apart from the IPv4 one, so both XOR forms can be looked up.
  m.AddXorAddress(kXorMappedAddress + 0x100, {2, "2001:db8::1", 3478});
  m.AddAddress(kChangedAddress, {1, "198.51.100.2", 3479});
  m.AddString(kSoftware, "StunClient");  // 10 bytes: padded on the wire
  auto wire = Encode(m, true);
  ASSERT_EQ(wire.size() % 4, 0u);
  // Magic cookie where RFC 5389 puts it.
  EXPECT_EQ(wire[4], 0x21);
  EXPECT_EQ(wire[7], 0x42);

  auto back = Decode(wire);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->txid, m.txid);
  EXPECT_EQ(back->Address(kMappedAddress), (Host{1, "192.0.2.7", 40000}));
  EXPECT_EQ(back->XorAddress(kXorMappedAddress), (Host{1, "192.0.2.7", 40000}));
  EXPECT_EQ(back->XorAddress(kXorMappedAddress + 0x100), (Host{2, "2001:db8::1", 3478}));
  EXPECT_EQ(back->Address(kChangedAddress), (Host{1, "198.51.100.2", 3479}));
  // The XOR form really is obfuscated on the wire.
  EXPECT_NE(back->Address(kXorMappedAddress), back->XorAddress(kXorMappedAddress));
  ASSERT_NE(back->Find(kSoftware), nullptr);
  EXPECT_EQ(std::string(back->Find(kSoftware)->value.begin(), back->Find(kSoftware)->value.end()),
            "StunClient");
}

TEST(StunCodec, RefusesMalformedMessages) {
  Message m;
  m.type = kBindingRequest;
  m.AddString(kSoftware, "abc");
  const auto good = Encode(m, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Returns a copy of good with the byte at 'at' replaced.
  auto with = [&good](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Dropping the last 4 bytes leaves the header's length field 4 bytes larger than the datagram.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 4);
  std::vector<uint8_t> longAttr = good;
  // Byte 22 is the high byte of the first attribute's length, after the 20-byte header and the
  // 2-byte type, so 0x40 makes it at least 0x4000.
  longAttr[22] = 0x40;  // first attribute claims 16 KiB
  // Byte 24 is the first byte of "abc"; changing it breaks the fingerprint's checksum even though
  // the lengths still agree.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"top bits set", with(0, 0xC0)},
      {"wrong cookie", with(4, 0x22)},
      {"length disagrees with the datagram", truncated},
      {"attribute past the end", longAttr},
      {"fingerprint mismatch", with(good.size() - 1, uint8_t(good.back() ^ 1))},
      {"software byte changed under the fingerprint", with(24, 'x')},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c.bytes).ok()) << c.name;
  EXPECT_TRUE(Decode(good).ok());
  // The fingerprint is optional, so a message without one still decodes.
  EXPECT_TRUE(Decode(Encode(m, false)).ok());
}

TEST(StunNames, EveryNumberAndUnknown) {
  EXPECT_EQ(NATTypeName(0), "Test failed");
  EXPECT_EQ(NATTypeName(1), "Unexpected response from the STUN server");
  EXPECT_EQ(NATTypeName(2), "Not behind a NAT");
  EXPECT_EQ(NATTypeName(3), "UDP is blocked");
  EXPECT_EQ(NATTypeName(4), "Full cone NAT");
  EXPECT_EQ(NATTypeName(5), "Symmetric NAT");
  EXPECT_EQ(NATTypeName(6), "Restricted NAT");
  EXPECT_EQ(NATTypeName(7), "Port restricted NAT");
  EXPECT_EQ(NATTypeName(8), "Symmetric UDP firewall");
  EXPECT_EQ(NATTypeName(9), "Unknown");
  EXPECT_EQ(NATTypeName(-1), "Unknown");
}

// A short schedule keeps unanswered tests quick; the shape stays the same.
// Only for tests that must go unanswered: a loaded machine can leave the
// server's answer out of so short a window.
Options Fast(std::string server) {
  // Four sends waiting 10, 20, 40 and 40 ms: about 110 ms per unanswered test.
  Options o;
  o.server = std::move(server);
  o.firstWait = std::chrono::milliseconds(10);
  o.maxWait = std::chrono::milliseconds(40);
  o.sends = 4;
  return o;
}

TEST(StunDiscover, AgainstTheDevelopmentServerOnLoopback) {
  struct Case {
    const char* name;
    Config cfg;
    NATType want;
    const char* err;
  };
  // Each Config differs from the defaults in a single flag.
  Config plain, ignoreChange, fromPrimary, noChanged, other;
  ignoreChange.ignoreChangeRequests = true;
  fromPrimary.answerChangesFromPrimary = true;
  noChanged.omitChangedAddress = true;
  other.useOtherAddress = true;
  const Case cases[] = {
      {"open: our own address comes back and the change test is answered", plain, NATNone, nullptr},
      {"alternate address named as OTHER-ADDRESS", other, NATNone, nullptr},
      {"change test answered from the asked address", fromPrimary, NATError,
       "Server error: response IP/port"},
      {"no alternate address", noChanged, NATError, "Server error: no changed address."},
  };
  for (const auto& c : cases) {
    auto srv = Server::Start(c.cfg);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    // Every test of these is answered: the real schedule, which waits only
    // as long as the server takes.
    Options o;
    o.server = (*srv)->Address();
    auto d = Discover(base::Context::Background(), o);
    if (c.err) {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->nat, c.want) << c.name;
    ASSERT_TRUE(d->mapped.has_value()) << c.name;
    // With no translation on loopback, the mapped address is the client's own.
    EXPECT_EQ(d->mapped->ip, "127.0.0.1") << c.name;
    EXPECT_NE(d->mapped->port, 0) << c.name;
  }
}

// The change test goes unanswered, so this takes the real schedule's 9.5 s:
// the first test must be answered, however slow the machine.
TEST(StunDiscover, OwnAddressWithTheChangeTestUnansweredIsASymmetricUdpFirewall) {
  Config cfg;
  cfg.ignoreChangeRequests = true;
  auto srv = Server::Start(cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  Options o;
  o.server = (*srv)->Address();
  auto d = Discover(base::Context::Background(), o);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->nat, NATSymmetricUDPFirewall);
  ASSERT_TRUE(d->mapped.has_value());
  EXPECT_EQ(d->mapped->ip, "127.0.0.1");
}

TEST(StunDiscover, NoAnswerMeansBlockedAfterEveryResend) {
  // A bound socket that never answers: requests reach it and are ignored.
  Config cfg;
  auto srv = Server::Start(cfg);
  ASSERT_TRUE(srv.ok());
  std::string addr = (*srv)->Address();
  (*srv)->Stop();  // sockets stay bound, nobody reads them
  auto start = std::chrono::steady_clock::now();
  auto d = Discover(base::Context::Background(), Fast(addr));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->nat, NATBlocked);
  EXPECT_FALSE(d->mapped.has_value());
  // 10 + 20 + 40 + 40 ms of waiting.
  EXPECT_GE(took, std::chrono::milliseconds(100));
}

TEST(StunDiscover, ContextEndsAWaitAtOnce) {
  Config cfg;
  auto srv = Server::Start(cfg);
  ASSERT_TRUE(srv.ok());
  std::string addr = (*srv)->Address();
  (*srv)->Stop();
  Options o;  // the real schedule: 9.5 s per unanswered test
  o.server = addr;
  // The cancel comes 150 ms in, during the first test's waits. The real schedule would otherwise
  // run for several seconds, so finishing under 2 s shows the wait ended when the context did.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto d = Discover(ctx, o);
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(d.ok());
  // The error must be the cancel error itself, not a timeout or a Blocked result.
  EXPECT_EQ(d.error(), base::ErrCanceled);
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(StunDiscover, MalformedServerAddressFails) {
  // The unclosed bracket fails while the server address is parsed, before any socket is used.
  auto d = Discover(base::Context::Background(), Fast("[::1:3478"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "address [::1:3478: missing ']' in address");
}

}  // namespace
}  // namespace pkg::network::stun
