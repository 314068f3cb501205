/*
 * Tests run both pipe ends on a single io_context, with ReadAll draining an end until Read fails
 * and handing back the bytes and the ending error. They cover back-pressure on a small buffer,
 * Reset, Close and destroying an end.
 */
#include "libp2p/core/memory_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <numeric>
#include <vector>

#include "base/testing.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::core {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

asio::awaitable<std::vector<uint8_t>> ReadAll(ByteStream& s, base::Error* end) {
  std::vector<uint8_t> out;
  uint8_t buf[100];
  for (;;) {
    // buf converts to a 100-byte span, so a large transfer arrives over many reads.
    auto r = co_await s.Read(buf);
    if (!r.ok()) {
      *end = r.error();
      co_return out;
    }
    out.insert(out.end(), buf, buf + *r);
  }
}

TEST(MemoryPipe, WriteLargerThanCapacityWaitsForReaderAndEndsWithEOF) {
  asio::io_context io;
  // A 64-byte capacity forces the 10000-byte Write to wait for the reader about 157 times.
  auto [a, b] = MemoryPipe(io.get_executor(), 64);
  std::vector<uint8_t> data(10000);
  std::iota(data.begin(), data.end(), 0);
  base::Error write_err = base::New("not run");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    write_err = co_await a->Write(data);
    (void)co_await a->CloseWrite();
  }, asio::detached);
  base::Error end;
  auto got = RunUntilDone(io, ReadAll(*b, &end));
  EXPECT_THAT(write_err, IsOk());
  EXPECT_EQ(got, data);
  EXPECT_THAT(end, ErrorIs(ErrEOF));
  // One Write call counts as one write, however many chunks it took.
  EXPECT_EQ(a->Stats().writes, 1u);
  EXPECT_EQ(a->Stats().bytes_written, data.size());
}

TEST(MemoryPipe, ResetFailsPendingReadOnBothSides) {
  asio::io_context io;
  auto [a, b] = MemoryPipe(io.get_executor());
  base::Error end;
  // The Reset runs on the io_context while b's ReadAll is blocked on an empty buffer.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { a->Reset(); co_return; }, asio::detached);
  auto got = RunUntilDone(io, ReadAll(*b, &end));
  EXPECT_TRUE(got.empty());
  EXPECT_THAT(end, ErrorIs(ErrStreamReset));
  uint8_t byte = 1;
  // Reset marks both directions, so a's own writes fail as well.
  EXPECT_THAT(RunUntilDone(io, a->Write({&byte, 1})), ErrorIs(ErrStreamReset));
}

TEST(MemoryPipe, CloseMakesPeerWritesFailAndOwnReadsClosed) {
  asio::io_context io;
  auto [a, b] = MemoryPipe(io.get_executor());
  EXPECT_THAT(RunUntilDone(io, a->Close()), IsOk());
  uint8_t byte = 1;
  EXPECT_THAT(RunUntilDone(io, b->Write({&byte, 1})), ErrorIs(ErrStreamReset));
  // Close set a's write_closed and nothing is buffered, so b sees a clean EOF.
  EXPECT_THAT(RunUntilDone(io, b->Read({&byte, 1})).error(), ErrorIs(ErrEOF));
  // Close marked the direction a reads from as read_closed.
  EXPECT_THAT(RunUntilDone(io, a->Read({&byte, 1})).error(), ErrorIs(ErrClosed));
}

TEST(MemoryPipe, DestroyedEndLooksResetToTheOther) {
  asio::io_context io;
  auto [a, b] = MemoryPipe(io.get_executor());
  // Destroying an end runs Reset, which is what b then observes.
  a.reset();
  uint8_t byte = 1;
  EXPECT_THAT(RunUntilDone(io, b->Read({&byte, 1})).error(), ErrorIs(ErrStreamReset));
}

}  // namespace
}  // namespace libp2p::core
