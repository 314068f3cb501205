/*
 * Tests drive MsgWriter and MsgReader over a MemoryPipe, using ReadOne to feed fixed wire bytes
 * into a fresh reader. They check round trips at varint and copy-limit boundaries, how many writes
 * reach the pipe, rejection of bad prefixes and truncated messages, and, through the allocation
 * probe's counters, that the reader's buffer tracks the bytes that arrived and is reused.
 */
#include "libp2p/core/msgio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing.h"
#include "libp2p/core/alloc_probe_for_test.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/core/varint.h"

namespace libp2p::core {
namespace {

using base::testing::ErrorIs;
using base::testing::HasMessage;
using base::testing::IsOk;

TEST(Msgio, RoundTripsMessagesOfEveryLengthClassInOneWriteEachUpToTheCopyLimit) {
  asio::io_context io;
  auto [a, b] = MemoryPipe(io.get_executor(), 1 << 20);
  const size_t limit = 300000;
  // The sizes sit on prefix boundaries: 127 and 128 straddle the one-to-two-byte varint edge, and
  // 16383 and 16384 the two-to-three-byte edge. kMsgWriterCopyLimit itself still goes in one write
  // because the writer splits only above it.
  std::vector<size_t> sizes = {0, 1, 127, 128, 16383, 16384, 1400, kMsgWriterCopyLimit, limit, 70000, 5};
  asio::co_spawn(io, [&, &a = a]() -> asio::awaitable<void> {
    MsgWriter w(*a);
    for (size_t n : sizes) {
      std::vector<uint8_t> body(n, static_cast<uint8_t>(n));
      // The writer and reader coroutines interleave, so writing waits whenever the pipe's buffer
      // is full.
      EXPECT_THAT(co_await w.WriteMsg(body), IsOk());
    }
    (void)co_await a->CloseWrite();
  }, asio::detached);
  auto got = RunUntilDone(io, [&, &b = b]() -> asio::awaitable<std::vector<std::vector<uint8_t>>> {
    MsgReader r(*b, limit, 64);  // a small read size makes messages span many reads
    std::vector<std::vector<uint8_t>> out;
    for (;;) {
      auto m = co_await r.ReadMsg();
      if (!m.ok()) {
        EXPECT_THAT(m.error(), ErrorIs(ErrEOF));
        co_return out;
      }
      out.emplace_back(m->begin(), m->end());
    }
  }());
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(got[i], std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(sizes[i])));
  }
  // Larger bodies go out after their prefix instead of being copied.
  size_t large = std::count_if(sizes.begin(), sizes.end(), [](size_t n) { return n > kMsgWriterCopyLimit; });
  // Only 300000 and 70000 exceed the limit, so the 11 messages take 13 writes, each large one
  // being prefix plus body.
  EXPECT_EQ(a->Stats().writes, sizes.size() + large);
}

// Feeds raw bytes and returns what the first ReadMsg gives.
base::Result<std::vector<uint8_t>> ReadOne(std::vector<uint8_t> wire, size_t limit) {
  asio::io_context io;
  // A capacity above the wire size lets the Write finish with no reader running; a smaller one
  // would block forever.
  auto [a, b] = MemoryPipe(io.get_executor(), wire.size() + 1);
  EXPECT_THAT(RunUntilDone(io, a->Write(wire)), IsOk());
  EXPECT_THAT(RunUntilDone(io, a->CloseWrite()), IsOk());
  return RunUntilDone(io, [&, &b = b]() -> asio::awaitable<base::Result<std::vector<uint8_t>>> {
    MsgReader r(*b, limit);
    auto m = co_await r.ReadMsg();
    if (!m.ok()) co_return m.error();
    co_return std::vector<uint8_t>(m->begin(), m->end());
  }());
}

TEST(Msgio, RejectsWhatAPeerMustNotSend) {
  const size_t limit = 4194304;
  std::vector<uint8_t> over;
  // A prefix one above the limit is refused before any body arrives.
  AppendUvarint(over, limit + 1);
  auto r = ReadOne(over, limit);
  EXPECT_THAT(r.error(), HasMessage("message too large"));

  std::vector<uint8_t> at;
  AppendUvarint(at, limit);
  // A body of exactly the limit is accepted.
  at.resize(at.size() + limit, 9);
  r = ReadOne(at, limit);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->size(), limit);

  // The decoder rejects the non-minimal encoding, and ParseMsg passes that error on because it is
  // not a truncation.
  EXPECT_THAT(ReadOne({0x81, 0x00}, limit).error(), ErrorIs(ErrVarintNotMinimal));
  // A prefix of 5 followed by only 2 bytes leaves bytes buffered at EOF, which becomes
  // ErrUnexpectedEOF.
  EXPECT_THAT(ReadOne({0x05, 1, 2}, limit).error(), ErrorIs(ErrUnexpectedEOF));
  // A prefix cut off mid-varint also leaves a buffered byte at EOF.
  EXPECT_THAT(ReadOne({0x80}, limit).error(), ErrorIs(ErrUnexpectedEOF));
  // With nothing buffered, EOF between messages stays plain ErrEOF.
  EXPECT_THAT(ReadOne({}, limit).error(), ErrorIs(ErrEOF));
}

TEST(Msgio, ReaderBufferFollowsTheBytesThatArrivedNotTheClaim) {
  std::vector<uint8_t> wire;
  AppendUvarint(wire, kDefaultMaxMessageSize);
  wire.resize(wire.size() + 100, 1);
  alloc_probe::Reset();
  // The prefix claims 4 MiB, but only 100 bytes follow, so the first 16 KiB buffer never fills and
  // never doubles before EOF.
  EXPECT_THAT(ReadOne(wire, kDefaultMaxMessageSize).error(), ErrorIs(ErrUnexpectedEOF));
  EXPECT_LT(alloc_probe::largest.load(), size_t{64 * 1024});
}

TEST(Msgio, LargeMessagesReuseTheBuffersOnBothSides) {
  asio::io_context io;
  auto [a, b] = MemoryPipe(io.get_executor(), 1 << 20);
  constexpr size_t kSize = 1 << 20;
  constexpr int kCount = 20;
  std::vector<uint8_t> body(kSize);
  asio::co_spawn(io, [&, &a = a]() -> asio::awaitable<void> {
    MsgWriter w(*a);
    for (int i = 0; i < kCount; ++i) {
      // Safe to change between calls because each WriteMsg has finished writing this buffer before
      // the loop continues.
      body[0] = static_cast<uint8_t>(i);
      EXPECT_THAT(co_await w.WriteMsg(body), IsOk());
    }
    (void)co_await a->CloseWrite();
  }, asio::detached);
  size_t large_after_warmup = 0;
  int got = RunUntilDone(io, [&, &b = b]() -> asio::awaitable<int> {
    MsgReader r(*b, kDefaultMaxMessageSize);
    for (int i = 0;; ++i) {
      // The first messages grow the reader's buffer; after that nothing of
      // a message's size may be allocated again.
      if (i == 2) alloc_probe::Reset(64 * 1024);
      auto m = co_await r.ReadMsg();
      if (!m.ok()) {
        EXPECT_THAT(m.error(), ErrorIs(ErrEOF));
        large_after_warmup = alloc_probe::large_count.load();
        co_return i;
      }
      EXPECT_EQ(m->size(), kSize);
      EXPECT_EQ((*m)[0], static_cast<uint8_t>(i));
    }
  }());
  EXPECT_EQ(got, kCount);
  // Zero means neither the reader's reused buffer nor the writer, which sends large bodies
  // straight from the caller's span, allocated at message size.
  EXPECT_EQ(large_after_warmup, 0u);
}

}  // namespace
}  // namespace libp2p::core
