#include "libp2p/core/msgio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/core/varint.h"

namespace libp2p::core {
namespace {

using base::testing::ErrorIs;
using base::testing::HasMessage;
using base::testing::IsOk;

TEST(Msgio, RoundTripsMessagesOfEveryLengthClassInOneWriteEach) {
  asio::io_context io;
  auto [a, b] = MemoryPipe(io.get_executor(), 1 << 20);
  const size_t limit = 300000;
  std::vector<size_t> sizes = {0, 1, 127, 128, 16383, 16384, 1400, limit};
  asio::co_spawn(io, [&, &a = a]() -> asio::awaitable<void> {
    MsgWriter w(*a);
    for (size_t n : sizes) {
      std::vector<uint8_t> body(n, static_cast<uint8_t>(n));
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
  EXPECT_EQ(a->Stats().writes, sizes.size());
}

// Feeds raw bytes and returns what the first ReadMsg gives.
base::Result<std::vector<uint8_t>> ReadOne(std::vector<uint8_t> wire, size_t limit) {
  asio::io_context io;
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
  AppendUvarint(over, limit + 1);
  auto r = ReadOne(over, limit);
  EXPECT_THAT(r.error(), HasMessage("message too large"));

  std::vector<uint8_t> at;
  AppendUvarint(at, limit);
  at.resize(at.size() + limit, 9);
  r = ReadOne(at, limit);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->size(), limit);

  EXPECT_THAT(ReadOne({0x81, 0x00}, limit).error(), ErrorIs(ErrVarintNotMinimal));
  EXPECT_THAT(ReadOne({0x05, 1, 2}, limit).error(), ErrorIs(ErrUnexpectedEOF));
  EXPECT_THAT(ReadOne({0x80}, limit).error(), ErrorIs(ErrUnexpectedEOF));
  EXPECT_THAT(ReadOne({}, limit).error(), ErrorIs(ErrEOF));
}

}  // namespace
}  // namespace libp2p::core
