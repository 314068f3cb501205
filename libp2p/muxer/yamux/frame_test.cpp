/*
 * Checks header encoding against hand-written wire bytes and the decode round trip, and rejection
 * of a bad version or type. It also checks that FrameReader recovers the same frames and payload
 * sizes whatever chunk size the stream arrives in. Finally, it checks that a header claiming a
 * huge payload does not change the reader's buffer size.
 */
#include "libp2p/muxer/yamux/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace libp2p::muxer::yamux {
namespace {

using base::testing::ErrorIs;

TEST(YamuxFrame, HeaderWireBytes) {
  struct Case {
    Header h;
    std::vector<uint8_t> wire;
  } cases[] = {
      {{0, FrameType::kData, flags::kSyn, 1, 5}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{0, FrameType::kWindowUpdate, flags::kAck | flags::kFin, 0x01020304, 0x40000},
       {0, 1, 0, 6, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{0, FrameType::kPing, flags::kAck, 0, 0xdeadbeef},
       {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, FrameType::kGoAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, FrameType::kData, flags::kRst, 0xffffffff, 0},
       {0, 0, 0, 8, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendHeader(out, c.h);
    EXPECT_EQ(out, c.wire) << DescribeHeader(c.h);
    auto back = DecodeHeader(std::span<const uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.h);
  }
}

TEST(YamuxFrame, RejectsBadVersionAndType) {
  // v1 has version 1 and zeros elsewhere; t4 has version 0 and type 4, one past kGoAway.
  uint8_t v1[kHeaderSize] = {1, 0};
  uint8_t t4[kHeaderSize] = {0, 4};
  EXPECT_THAT(DecodeHeader(v1).error(), ErrorIs(ErrInvalidVersion));
  EXPECT_THAT(DecodeHeader(t4).error(), ErrorIs(ErrInvalidType));
}

std::vector<uint8_t> Encode(const Header& h, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> out;
  AppendHeader(out, h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(YamuxFrame, ReaderSplitsFramesFedInAnyPieceSize) {
  std::vector<uint8_t> stream;
  std::vector<Header> sent;
  // Twenty frames: where i is a multiple of 3 the frame is Data with length i*100 (i=0 gives an
  // empty Data frame), and otherwise it is Window Update with length i and no payload. The stream
  // id is i+1 and each payload byte is i, which the check against stream_id - 1 below relies on.
  for (uint32_t i = 0; i < 20; ++i) {
    Header h{0, i % 3 == 0 ? FrameType::kData : FrameType::kWindowUpdate, 0, i + 1,
             i % 3 == 0 ? i * 100 : i};
    sent.push_back(h);
    std::vector<uint8_t> payload(h.type == FrameType::kData ? h.length : 0,
                                 static_cast<uint8_t>(i));
    auto f = Encode(h, payload);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The chunk sizes cover one byte, a chunk smaller than a header, exactly one header, one header
  // plus a byte, a chunk spanning several frames, and the whole stream at once.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{12}, size_t{13}, size_t{500}, stream.size()}) {
    FrameReader r(64);
    std::vector<Header> got;
    std::vector<size_t> payload_sizes;
    size_t at = 0;
    while (at < stream.size()) {
      auto w = r.Writable();
      // After Next has given nullopt, Writable offers at least read_size bytes.
      ASSERT_GE(w.size(), 64u);
      size_t n = std::min({piece, w.size(), stream.size() - at});
      std::copy_n(stream.begin() + at, n, w.begin());
      r.Commit(n);
      at += n;
      for (;;) {
        auto p = r.Next();
        ASSERT_TRUE(p.ok());
        if (!*p) break;
        const Header& h = (*p)->header;
        if ((*p)->starts) {
          EXPECT_TRUE((*p)->data.empty());
          got.push_back(h);
          payload_sizes.push_back(0);
        }
        // A payload piece can never be larger than the reader's buffer of 64 + 12 bytes.
        EXPECT_LE((*p)->data.size(), 64u + kHeaderSize);
        for (uint8_t b : (*p)->data) ASSERT_EQ(b, static_cast<uint8_t>(h.stream_id - 1));
        // Header pieces add nothing here because their data is empty, so at ends the sum is the
        // frame's payload alone.
        payload_sizes.back() += (*p)->data.size();
        if ((*p)->ends) {
          EXPECT_EQ(payload_sizes.back(), h.type == FrameType::kData ? h.length : 0);
        }
      }
    }
    EXPECT_EQ(got, sent) << "piece " << piece;
    // Once everything is fed, no bytes are left over and the reader is not stuck mid-payload.
    EXPECT_EQ(r.Buffered(), 0u);
    EXPECT_FALSE(r.InPayload());
  }
}

TEST(YamuxFrame, ReaderNeverSizesItsBufferFromAHeader) {
  // A header claiming 4 GiB: the reader hands it on at once and then passes
  // the payload through its fixed buffer; the receiver decides.
  FrameReader r(64);
  // The header claims 0xffffffff bytes but only 40 follow.
  auto f = Encode({0, FrameType::kData, 0, 1, 0xffffffff}, std::vector<uint8_t>(40, 7));
  auto w = r.Writable();
  // The buffer stays at 64 + 12 bytes whatever the header says.
  ASSERT_LE(w.size(), 64u + kHeaderSize);
  std::copy(f.begin(), f.end(), w.begin());
  r.Commit(f.size());
  auto h = r.Next();
  ASSERT_TRUE(h.ok() && h->has_value());
  EXPECT_TRUE((*h)->starts && !(*h)->ends);
  EXPECT_EQ((*h)->header.length, 0xffffffffu);
  auto d = r.Next();
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->data.size(), 40u);
  // ends stays false because 0xffffffff - 40 bytes are still owed.
  EXPECT_FALSE((*d)->ends);
  EXPECT_TRUE(r.InPayload());
  EXPECT_FALSE(r.PeekHeader().has_value());
  // The buffer has been drained, so Writable starts again at offset 0 with the full space.
  EXPECT_GE(r.Writable().size(), 64u);
}

}  // namespace
}  // namespace libp2p::muxer::yamux
