/*
 * Drives a receiver through a real decoder: framed messages are pushed as one wire buffer, and the
 * test checks which reach a four-slot TUN queue and what is reported. The peer may send only from
 * one /32 and one /24. The second test fills the queue to show the decoder pausing, holding the
 * refused message and handing it on through Retry once the queue is drained.
 */
#include "nexmesh2/daemon/engine/receive.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nexmesh2::daemon::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Only the version/IHL byte and the two addresses are set; every other byte stays zero.
Bytes IPv4(const char* src, const char* dst, size_t n = 60) {
  Bytes p(n);
  p[0] = 0x45;
  std::memcpy(&p[12], Addr::Parse(src)->Bytes().data(), 4);
  std::memcpy(&p[16], Addr::Parse(dst)->Bytes().data(), 4);
  return p;
}

class Events final : public ReceiveEvents {
 public:
  void Invalid(const base::Error& why, std::span<const uint8_t> packet, bool truncated) override {
    // Recorded as "message:size", with "+" when only the head was passed, so whole lists can be
    // compared.
    invalid.push_back(why.Message() + ":" + std::to_string(packet.size()) + (truncated ? "+" : ""));
  }
  void Spoofed(const Addr& src, const Addr& dst) override {
    spoofed.push_back(src.String() + ">" + dst.String());
  }
  std::vector<std::string> invalid, spoofed;
};

// A peer's stream: its decoder, feeding the TUN queue through a receiver
// that lets it send from 10.7.0.1 and the LAN it routes.
struct Stream {
  Stream() {
    sources->Add(*Prefix::Parse("10.7.0.1/32"));
    sources->Add(*Prefix::Parse("192.168.50.0/24"));
  }
  // The messages as the framing carries them, pushed in one piece.
  Decoder::Taken Push(const std::vector<Bytes>& bodies) {
    Bytes wire;
    for (const auto& b : bodies) {
      uint8_t hdr[kMaxVarintLen];
      // Each body is framed by its length as a uvarint; an empty body still gets a one-byte zero
      // length.
      wire.insert(wire.end(), hdr, hdr + PutUvarint(hdr, b.size()));
      wire.insert(wire.end(), b.begin(), b.end());
    }
    return dec.Push(wire);
  }
  std::vector<Bytes> Queued() {
    std::vector<Bytes> out;
    while (auto p = toTUN.Chan().TryTake()) {
      // The receiver clears Src on every packet it queues; the headroom in front of the packet is
      // cut off before comparing.
      EXPECT_TRUE((*p)->Src == Addr());
      out.emplace_back((*p)->Data.data() + kHeadroom, (*p)->Data.data() + (*p)->Data.size());
      pools.Release(std::move(*p));
    }
    return out;
  }

  Packets pools;
  TUNQueue toTUN{4};
  std::shared_ptr<PrefixSet> sources = std::make_shared<PrefixSet>();
  Events events;
  Receiver recv{pools, toTUN, sources, events};
  Decoder dec{pools, recv};
};

TEST(ReceiverTest, OnlyPacketsFromThePeersOwnSourcesReachTheTUNQueue) {
  Stream s;
  const Bytes own = IPv4("10.7.0.1", "10.7.0.2"), lan = IPv4("192.168.50.7", "10.7.0.2", 70);
  auto t = s.Push(
      {{}, {1, 2, 3, 4, 5}, IPv4("10.7.0.9", "10.7.0.2"), own, IPv4("8.8.8.8", "10.7.0.2"), lan});
  EXPECT_FALSE(t.pause);
  EXPECT_EQ(s.Queued(), (std::vector<Bytes>{own, lan}));
  EXPECT_EQ(s.events.invalid,
            (std::vector<std::string>{"invalid IP packet:0", "invalid IP packet:5"}));
  EXPECT_EQ(s.events.spoofed, (std::vector<std::string>{"10.7.0.9>10.7.0.2", "8.8.8.8>10.7.0.2"}));
  // A body longer than any IP packet: dropped as invalid, its head shown.
  Bytes huge(kMaxPacketSize + 1, 0x45);
  EXPECT_FALSE(s.Push({huge}).pause);
  // Only a 32-byte head of the oversized body is reported, and the "+" marks it as truncated.
  EXPECT_EQ(s.events.invalid.back(), "invalid IP packet:32+");
}

TEST(ReceiverTest, AFullTUNQueueHoldsTheStreamBack) {
  Stream s;
  std::vector<Bytes> six;
  for (uint8_t i = 0; i < 6; ++i) {
    six.push_back(IPv4("10.7.0.1", "10.7.0.2", 40 + i));
  }
  auto t = s.Push(six);
  // With four slots, messages 0 to 3 fill the queue, message 4 is refused and held, and message 5
  // is not taken.
  EXPECT_TRUE(t.pause);
  EXPECT_TRUE(s.dec.Holding());
  EXPECT_EQ(s.Queued(), std::vector<Bytes>(six.begin(), six.begin() + 4));
  // Retry puts the held message 4 into the drained queue; message 5 has to be pushed again.
  EXPECT_TRUE(s.dec.Retry());
  std::vector<Bytes> rest(six.begin() + 5, six.end());
  EXPECT_FALSE(s.Push(rest).pause);
  EXPECT_EQ(s.Queued(), std::vector<Bytes>(six.begin() + 4, six.end()));
}

}  // namespace
}  // namespace nexmesh2::daemon::engine
