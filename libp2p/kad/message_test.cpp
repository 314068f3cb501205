/*
 * Checks the DHT message codec. A full message survives a round trip, including a negative cluster
 * level and a connection type. FIND_NODE produces exact wire bytes, and empty input decodes to
 * defaults. Hostile peer lists are cut to the caps or skipped, and malformed framing or wire types
 * are rejected.
 */
#include "libp2p/kad/message.h"

#include <gtest/gtest.h>

#include "libp2p/core/peer_testing.h"
#include "libp2p/core/protobuf.h"

namespace libp2p::kad {
namespace {

using core::RandomPeer;

// Calls value() without checking, so every string passed here must be a valid multiaddr.
core::Multiaddr MA(const char* s) { return core::Multiaddr::FromString(s).value(); }

TEST(MessageTest, RoundTripAndWireBytes) {
  Message m;
  m.type = MessageType::kGetProviders;
  m.key = {'a', 'b', 'c'};
  // -1 goes through the ten-byte varint path in Encode and the 32-bit truncation in Decode.
  m.clusterLevelRaw = -1;
  m.closerPeers.push_back({RandomPeer(),
                           {MA("/ip4/1.2.3.4/tcp/4001"), MA("/ip6/::1/udp/1/quic-v1")},
                           ConnectionType::kConnected});
  m.providerPeers.push_back(
      {RandomPeer(), {MA("/ip4/5.6.7.8/tcp/1")}, ConnectionType::kNotConnected});
  auto d = Decode(Encode(m));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->type, m.type);
  EXPECT_EQ(d->key, m.key);
  EXPECT_EQ(d->clusterLevelRaw, -1);
  ASSERT_EQ(d->closerPeers.size(), 1u);
  EXPECT_EQ(d->closerPeers[0].id, m.closerPeers[0].id);
  EXPECT_EQ(d->closerPeers[0].addrs, m.closerPeers[0].addrs);
  EXPECT_EQ(d->closerPeers[0].connection, ConnectionType::kConnected);
  ASSERT_EQ(d->providerPeers.size(), 1u);
  EXPECT_EQ(d->providerPeers[0].addrs, m.providerPeers[0].addrs);

  // What every implementation sends for FIND_NODE "abc": type 4, key.
  Message f;
  f.type = MessageType::kFindNode;
  f.key = {'a', 'b', 'c'};
  // Standard protobuf tags are (field << 3) | wire type: 0x08 is field 1 as a varint, and 0x12 is
  // field 2 length-delimited, followed by its length 3.
  EXPECT_EQ(Encode(f), (std::vector<uint8_t>{0x08, 0x04, 0x12, 0x03, 'a', 'b', 'c'}));
  // Type 0 (PUT_VALUE) is proto3's default and absent on the wire.
  auto empty = Decode(std::vector<uint8_t>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, MessageType::kPutValue);
}

// Writes a peer entry directly rather than through Encode, so ids and addresses that do not parse
// can be put on the wire.
std::vector<uint8_t> PeerBytes(std::span<const uint8_t> id,
                               std::vector<std::vector<uint8_t>> addrs) {
  core::PbWriter w;
  w.Bytes(1, id);
  for (auto& a : addrs) w.Bytes(2, a);
  return w.Take();
}

TEST(MessageTest, HostileContentIsBoundedOrSkipped) {
  auto good = RandomPeer();
  core::PbWriter w;
  w.Varint(1, 4);
  // An entry with a bad id, then one with one bad and one good address.
  w.Bytes(8, PeerBytes(std::vector<uint8_t>{0xff, 0x00}, {}));
  // The bad id entry before this one is skipped, so this one lands at index 0 and keeps only its
  // parsable address.
  w.Bytes(8, PeerBytes(good.Bytes(), {{0xee, 0xee}, MA("/ip4/1.1.1.1/tcp/1").Bytes()}));
  // Far more peers and addresses than any honest answer.
  std::vector<std::vector<uint8_t>> many(100, MA("/ip4/2.2.2.2/tcp/2").Bytes());
  // 200 entries of 100 addresses each: Decode keeps 64 peers, which are this test's first good
  // entry plus 63 of these, each cut to 32 addresses.
  for (int i = 0; i < 200; ++i) w.Bytes(8, PeerBytes(good.Bytes(), many));
  auto d = Decode(w.Data());
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->closerPeers.size(), kMaxPeersPerList);
  EXPECT_EQ(d->closerPeers[0].id, good);
  EXPECT_EQ(d->closerPeers[0].addrs, (std::vector<core::Multiaddr>{MA("/ip4/1.1.1.1/tcp/1")}));
  EXPECT_EQ(d->closerPeers[1].addrs.size(), kMaxAddrsPerPeer);
}

TEST(MessageTest, MalformedInputFails) {
  // In order: a key claiming 5 bytes with only 1 present, type 9, field 2 as a varint, field 8 as
  // a varint (0x40), a peer entry whose id claims 5 bytes with none, and a varint whose
  // continuation bit has no next byte.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated length", {0x12, 0x05, 'a'}},
      {"unknown type", {0x08, 0x09}},
      {"key as varint", {0x10, 0x01}},
      {"peer list as varint", {0x40, 0x01}},
      {"broken peer entry", {0x42, 0x02, 0x0a, 0x05}},
      {"truncated varint", {0x08, 0x80}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decode(c.bytes)) << c.name;
  // One byte over kMaxMessageSize is refused by the size check whatever its content.
  EXPECT_FALSE(Decode(std::vector<uint8_t>(kMaxMessageSize + 1, 0)));
}

}  // namespace
}  // namespace libp2p::kad
