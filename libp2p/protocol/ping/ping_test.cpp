/*
 * Runs pings against Serve over an in-memory pipe, then checks that an echo carrying different
 * bytes yields ErrPingMismatch.
 */
#include "libp2p/protocol/ping/ping.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::protocol::ping {
namespace {

TEST(Ping, EchoesAndDetectsAWrongEcho) {
  asio::io_context io;
  auto [a, b] = core::MemoryPipe(io.get_executor());
  // Serve runs detached on b, and all three pings share the one stream a.
  asio::co_spawn(io, Serve(*b), asio::detached);
  core::RunUntilDone(io, [a = a.get()]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await Ping(*a);
      EXPECT_TRUE(rtt) << rtt.error().Message();
    }
  }());

  // A peer that answers with other bytes.
  auto [c, d] = core::MemoryPipe(io.get_executor());
  auto r = core::RunUntilDone(io, [c = c.get(), d = d.get()]() -> asio::awaitable<base::Result<std::chrono::nanoseconds>> {
    std::vector<uint8_t> junk(kPingSize, 0);
    // Written before Ping writes its probe, so these 32 zero bytes are what Ping reads back.
    // Nothing serves d, so the real probe is never echoed.
    EXPECT_FALSE(co_await d->Write(junk));
    co_return co_await Ping(*c);
  }());
  EXPECT_TRUE(base::Is(r.error(), ErrPingMismatch));
}

}  // namespace
}  // namespace libp2p::protocol::ping
