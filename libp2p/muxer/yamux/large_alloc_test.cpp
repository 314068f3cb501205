// A hostile remote that claims a huge payload in one header must not make us
// allocate it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/testing.h"
#include "libp2p/core/alloc_probe_for_test.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/muxer/yamux/session.h"

namespace libp2p::muxer::yamux {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using core::RunUntilDone;

std::vector<uint8_t> Frame(FrameType t, uint16_t fl, uint32_t id, uint32_t len) {
  std::vector<uint8_t> out;
  AppendHeader(out, Header{kVersion, t, fl, id, len});
  return out;
}

TEST(YamuxSession, HugeDataHeaderEndsSessionWithoutAllocatingIt) {
  constexpr uint32_t kClaim = 16 * 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"on an open stream",
       [] {
         auto w = Frame(FrameType::kWindowUpdate, flags::kSyn, 1, 0);
         auto d = Frame(FrameType::kData, 0, 1, kClaim);
         w.insert(w.end(), d.begin(), d.end());
         w.resize(w.size() + 1000, 0xaa);
         return w;
       }()},
      {"opening the stream", Frame(FrameType::kData, flags::kSyn, 1, kClaim)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [raw, ours] = core::MemoryPipe(io.get_executor());
    Config cfg;
    cfg.max_window = kClaim;  // a window may grow that far; the claim still exceeds this one's
    Session s(std::move(ours), Role::kServer, cfg);
    s.Start();
    core::alloc_probe::Reset();
    ASSERT_THAT(RunUntilDone(io, raw->Write(c.wire)), IsOk());
    EXPECT_THAT(RunUntilDone(io, s.Wait()), ErrorIs(ErrProtocol));
    EXPECT_LT(core::alloc_probe::largest.load(), size_t{1} << 20);
    // The remote is told why: a Go Away with the protocol-error code.
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = RunUntilDone(io, raw->Read(buf));
      if (!n.ok()) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    ASSERT_GE(got.size(), kHeaderSize);
    std::vector<uint8_t> tail(got.end() - kHeaderSize, got.end());
    EXPECT_EQ(tail,
              Frame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError)));
  }
}

}  // namespace
}  // namespace libp2p::muxer::yamux
