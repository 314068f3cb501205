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
      {{0, FrameType::kPing, flags::kAck, 0, 0xdeadbeef}, {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, FrameType::kGoAway, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, FrameType::kData, flags::kRst, 0xffffffff, 0}, {0, 0, 0, 8, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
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

TEST(YamuxFrame, ReaderReassemblesFramesFedInAnyPieceSize) {
  std::vector<uint8_t> stream;
  std::vector<Header> sent;
  for (uint32_t i = 0; i < 20; ++i) {
    Header h{0, i % 3 == 0 ? FrameType::kData : FrameType::kWindowUpdate, 0, i + 1, i % 3 == 0 ? i * 100 : i};
    sent.push_back(h);
    std::vector<uint8_t> payload(h.type == FrameType::kData ? h.length : 0, static_cast<uint8_t>(i));
    auto f = Encode(h, payload);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t piece : {size_t{1}, size_t{7}, size_t{12}, size_t{13}, size_t{500}, stream.size()}) {
    FrameReader r(1 << 20, 64);
    std::vector<Header> got;
    size_t at = 0;
    while (at < stream.size()) {
      auto w = r.Writable();
      size_t n = std::min({piece, w.size(), stream.size() - at});
      std::copy_n(stream.begin() + at, n, w.begin());
      r.Commit(n);
      at += n;
      for (;;) {
        auto f = r.Next();
        ASSERT_TRUE(f.ok());
        if (!*f) break;
        got.push_back((*f)->header);
        if ((*f)->header.type == FrameType::kData) {
          ASSERT_EQ((*f)->payload.size(), (*f)->header.length);
          for (uint8_t b : (*f)->payload) ASSERT_EQ(b, static_cast<uint8_t>((*f)->header.stream_id - 1));
        } else {
          ASSERT_TRUE((*f)->payload.empty());
        }
      }
    }
    EXPECT_EQ(got, sent) << "piece " << piece;
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(YamuxFrame, ReaderRejectsOversizedDataBeforeBufferingIt) {
  FrameReader r(1000, 64);
  auto f = Encode({0, FrameType::kData, 0, 1, 1001});
  auto w = r.Writable();
  std::copy(f.begin(), f.end(), w.begin());
  r.Commit(f.size());
  EXPECT_THAT(r.Next().error(), ErrorIs(ErrFrameTooLarge));
  // A window update's length is a delta, not a payload size.
  FrameReader r2(1000, 64);
  auto g = Encode({0, FrameType::kWindowUpdate, 0, 1, 0xffffffff});
  w = r2.Writable();
  std::copy(g.begin(), g.end(), w.begin());
  r2.Commit(g.size());
  auto next = r2.Next();
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->has_value());
}

}  // namespace
}  // namespace libp2p::muxer::yamux
