#include "nexmesh2/daemon/engine/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "base/testing.h"

namespace nexmesh2::daemon::engine {
namespace {

using base::testing::ErrorIs;
using Bytes = std::vector<uint8_t>;

// Packets to encode, handed out as a lane would; what was sent is kept.
class Source final : public PacketSource {
 public:
  explicit Source(Packets& pools) : pools_(pools) {}
  void Add(const Bytes& b) {
    PayloadPtr p = pools_.Get(b.size());
    if (!b.empty()) std::memcpy(p->Data.data(), b.data(), b.size());
    q_.push_back(std::move(p));
  }
  size_t TakeBatch(std::span<PayloadPtr> out) override {
    size_t n = 0;
    while (n < out.size() && !q_.empty()) {
      out[n++] = std::move(q_.front());
      q_.pop_front();
    }
    return n;
  }
  void Sent(PayloadPtr p) override {
    sent.emplace_back(p->Data.data(), p->Data.data() + p->Data.size());
    pools_.Release(std::move(p));
  }
  std::vector<Bytes> sent;

 private:
  Packets& pools_;
  std::deque<PayloadPtr> q_;
};

// Collects whole messages (without the headroom); refuses while full.
class Collector final : public MessageHandler {
 public:
  explicit Collector(Packets& pools) : pools_(pools) {}
  bool OnMessage(PayloadPtr& p) override {
    if (full) return false;
    EXPECT_GE(p->Data.size(), kHeadroom);
    got.emplace_back(p->Data.data() + kHeadroom, p->Data.data() + p->Data.size());
    pools_.Release(std::move(p));
    return true;
  }
  void OnOversized(std::span<const uint8_t> head, size_t size) override {
    oversized.emplace_back(Bytes(head.begin(), head.end()), size);
  }
  bool full = false;
  std::vector<Bytes> got;
  std::vector<std::pair<Bytes, size_t>> oversized;

 private:
  Packets& pools_;
};

Bytes Message(const Bytes& body) {
  uint8_t hdr[kMaxVarintLen];
  Bytes m(hdr, hdr + PutUvarint(hdr, body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes Counting(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Pushes all of wire in pieces of at most `piece` bytes, as a muxer's frames
// would arrive; the decoder must take everything it is given.
void PushAll(Decoder& d, const Bytes& wire, size_t piece) {
  for (size_t at = 0; at < wire.size();) {
    const size_t k = std::min(piece, wire.size() - at);
    auto t = d.Push(std::span<const uint8_t>(wire.data() + at, k));
    ASSERT_FALSE(t.pause) << d.Err().Message();
    ASSERT_EQ(t.n, k);
    at += k;
  }
}

TEST(CodecTest, PacketsRoundTripWhateverTheRoomAndThePieces) {
  // Sizes around the one-byte varint boundary, the largest IP packet and
  // an empty message (which the framing carries like any other).
  const std::vector<size_t> sizes = {0, 1, 20, 127, 128, 1420, 16384, kMaxPacketSize};
  for (size_t room : {size_t{1}, size_t{3}, size_t{1500}, size_t{65536}}) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
      SCOPED_TRACE("room " + std::to_string(room) + ", piece " + std::to_string(piece));
      Packets pools;
      Source src(pools);
      std::vector<Bytes> want;
      for (size_t i = 0; i < sizes.size(); ++i) {
        want.push_back(Counting(sizes[i], static_cast<uint8_t>(i)));
        src.Add(want.back());
      }
      Encoder enc(src);
      Bytes wire, buf(room);
      while (size_t n = enc.Fill(buf)) wire.insert(wire.end(), buf.begin(), buf.begin() + n);
      EXPECT_TRUE(enc.Idle());
      EXPECT_EQ(src.sent, want);
      Bytes expect;
      for (const auto& b : want) {
        auto m = Message(b);
        expect.insert(expect.end(), m.begin(), m.end());
      }
      ASSERT_EQ(wire, expect) << "each packet as its varint length, then its bytes";

      Collector col(pools);
      Decoder dec(pools, col);
      PushAll(dec, wire, piece);
      EXPECT_EQ(col.got, want);
      EXPECT_TRUE(col.oversized.empty());
    }
  }
}

TEST(CodecTest, BadFramingEndsTheStreamWhereverTheBytesSplit) {
  uint8_t tooLarge[kMaxVarintLen];
  const size_t tl = PutUvarint(tooLarge, kMaxMessageSize + 1);
  struct Case {
    const char* name;
    Bytes wire;
    base::Error want;
  } cases[] = {
      {"one byte over the limit", Bytes(tooLarge, tooLarge + tl), ErrMessageTooLarge},
      {"zero in two bytes", {0x80, 0x00}, ErrVarintNotMinimal},
      {"nine continuing bytes", Bytes(9, 0xff), ErrVarintOverflow},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
      Packets pools;
      Collector col(pools);
      Decoder dec(pools, col);
      // A good message first: it is delivered before the error.
      Bytes wire = Message(Counting(40, 1));
      wire.insert(wire.end(), c.wire.begin(), c.wire.end());
      wire.push_back(0x05);  // never read
      Decoder::Taken t;
      for (size_t at = 0; at < wire.size() && !t.pause; at += t.n) {
        t = dec.Push(std::span<const uint8_t>(wire.data() + at, std::min(piece, wire.size() - at)));
      }
      EXPECT_TRUE(t.pause);
      EXPECT_THAT(dec.Err(), ErrorIs(c.want));
      EXPECT_EQ(col.got, std::vector<Bytes>{Counting(40, 1)});
      EXPECT_EQ(dec.Push(std::span<const uint8_t>(wire)).n, 0u) << "nothing after the error";
    }
  }
}

TEST(CodecTest, AMessageLongerThanAnyPacketIsSkippedUnbuffered) {
  Packets pools;
  Collector col(pools);
  Decoder dec(pools, col);
  // The largest message the framing allows: taken, reported with its first
  // bytes, and what follows is read as usual.
  const Bytes huge = Counting(kMaxMessageSize, 3);
  Bytes wire = Message(huge);
  const Bytes after = Counting(60, 9);
  auto m = Message(after);
  wire.insert(wire.end(), m.begin(), m.end());
  PushAll(dec, wire, 65536);
  ASSERT_EQ(col.oversized.size(), 1u);
  EXPECT_EQ(col.oversized[0].second, kMaxMessageSize);
  EXPECT_EQ(col.oversized[0].first, Bytes(huge.begin(), huge.begin() + 32));
  EXPECT_EQ(col.got, std::vector<Bytes>{after});
}

TEST(CodecTest, AHandlerWithoutRoomPausesTheStreamAndLosesNothing) {
  Packets pools;
  Collector col(pools);
  Decoder dec(pools, col);
  Bytes wire;
  for (uint8_t i = 0; i < 3; ++i) {
    auto m = Message(Counting(30, i));
    wire.insert(wire.end(), m.begin(), m.end());
  }
  col.full = true;
  auto t = dec.Push(std::span<const uint8_t>(wire));
  EXPECT_TRUE(t.pause);
  EXPECT_EQ(t.n, 31u) << "stops right after the message it holds";
  EXPECT_TRUE(dec.Holding());
  EXPECT_FALSE(dec.Retry());
  EXPECT_EQ(dec.Push(std::span<const uint8_t>(wire).subspan(t.n)).n, 0u) << "nothing while held";
  col.full = false;
  EXPECT_TRUE(dec.Retry());
  PushAll(dec, Bytes(wire.begin() + t.n, wire.end()), wire.size());
  EXPECT_EQ(col.got, (std::vector<Bytes>{Counting(30, 0), Counting(30, 1), Counting(30, 2)}));
}

TEST(CodecTest, StoppingGivesBackWhatWasTakenButNeverBegun) {
  Packets pools;
  Source src(pools);
  for (uint8_t i = 0; i < 5; ++i) src.Add(Counting(1500, i));
  Encoder enc(src);
  // A room of 2 KiB takes three packets at once: the first goes out whole,
  // the second breaks off in its middle, the third is not begun.
  Bytes buf(2048);
  ASSERT_EQ(enc.Fill(buf), buf.size());
  EXPECT_FALSE(enc.Idle());
  std::vector<PayloadPtr> unsent;
  enc.Stop(&unsent);
  EXPECT_TRUE(enc.Idle());
  // The one broken off is lost: sent as far as the encoder is concerned.
  EXPECT_EQ(src.sent, (std::vector<Bytes>{Counting(1500, 0), Counting(1500, 1)}));
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_EQ(Bytes(unsent[0]->Data.data(), unsent[0]->Data.data() + 1500), Counting(1500, 2));
  std::array<PayloadPtr, 4> rest;
  EXPECT_EQ(src.TakeBatch(rest), 2u) << "what it never took stays with the source";
}

}  // namespace
}  // namespace nexmesh2::daemon::engine
