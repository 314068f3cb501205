// yamux session throughput over an in-memory pipe, against the bare pipe as
// the reference: bulk bytes/s on one stream and on 8 streams, and frames/s for
// 1400-byte packet-sized writes on 8 streams. One thread drives everything,
// so the figures are CPU cost per byte and per frame of the muxer itself.
// Prints "ratio:" lines (yamux against the bare pipe) for scripts/run-bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/counter_reporter.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/muxer/yamux/session.h"

namespace {

namespace asio = boost::asio;
namespace core = libp2p::core;
namespace yamux = libp2p::muxer::yamux;

// Capacity given to every MemoryPipe made in this file, both for the plain sessions and for the
// two pipes of the delayed link.
constexpr size_t kPipeCapacity = 1 << 20;

// Moves `total` bytes per stream over the given writer/reader pairs in writes
// of `chunk` bytes, all streams at once.
asio::awaitable<void> Transfer(asio::io_context& io, std::vector<core::ByteStream*> writers,
                               std::vector<core::ByteStream*> readers, size_t total, size_t chunk) {
  // The buffer is shared because the writers are detached coroutines that hold their own copies of
  // the pointer, so it stays alive even if Transfer returns before they finish.
  auto data = std::make_shared<std::vector<uint8_t>>(chunk, 0x5a);
  for (auto* w : writers) {
    asio::co_spawn(io, [w, data, total, chunk]() -> asio::awaitable<void> {
      // Each write is a full chunk, so a stream gets total bytes only when total is a multiple of
      // chunk; every size used here is one, e.g. 1400 × 256 or 65536 × 1024.
      for (size_t sent = 0; sent < total; sent += chunk) {
        // A truthy result from Write is an error; the writer then stops quietly.
        if (co_await w->Write(*data)) co_return;
      }
    }, asio::detached);
  }
  // Readers are drained one after another on this coroutine while the spawned writers run
  // alongside; Transfer finishes once each reader has received total bytes.
  std::vector<uint8_t> buf(256 * 1024);
  for (auto* r : readers) {
    size_t got = 0;
    while (got < total) {
      auto n = co_await r->Read(buf);
      if (!n.ok()) co_return;
      got += *n;
    }
  }
}

// kYamux true sends through a client and server session over the pipe; false writes straight into
// the bare pipe ends as the reference.
template <bool kYamux>
void BM_Transfer(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const size_t chunk = static_cast<size_t>(state.range(1));
  // Large writes move 1 MiB per stream per iteration; small ones move 256 writes, e.g. 1400-byte
  // writes give 358,400 bytes.
  const size_t per_iter = chunk >= 16384 ? (1 << 20) : chunk * 256;
  asio::io_context io;
  auto [a, b] = core::MemoryPipe(io.get_executor(), kPipeCapacity);
  std::unique_ptr<yamux::Session> client, server;
  std::vector<std::unique_ptr<yamux::Stream>> out, in;
  std::vector<core::ByteStream*> writers, readers;
  if constexpr (kYamux) {
    client = std::make_unique<yamux::Session>(std::move(a), yamux::Role::kClient);
    server = std::make_unique<yamux::Session>(std::move(b), yamux::Role::kServer);
    // Both sessions are started before the streams are opened, since opening and accepting are
    // driven on the same io_context.
    client->Start();
    server->Start();
    // Streams are opened and accepted in pairs; the raw pointers feed Transfer while out and in
    // keep ownership.
    core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < streams; ++i) {
        auto s = co_await client->OpenStream();
        auto t = co_await server->AcceptStream();
        if (!s.ok() || !t.ok()) co_return;
        writers.push_back(s->get());
        readers.push_back(t->get());
        out.push_back(std::move(*s));
        in.push_back(std::move(*t));
      }
    }());
    // A failed open or accept ends the loop early, which shows up here as too few streams.
    if (static_cast<int>(writers.size()) != streams) {
      state.SkipWithError("stream setup failed");
      return;
    }
  } else {
    if (streams != 1) {
      state.SkipWithError("the bare pipe has one stream");
      return;
    }
    writers.push_back(a.get());
    readers.push_back(b.get());
  }
  // Session and stream setup stay outside the timed loop; each iteration runs the context until
  // one Transfer completes.
  for (auto _ : state) core::RunUntilDone(io, Transfer(io, writers, readers, per_iter, chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iter * streams));
  // Items are writes, e.g. 8 streams of 1400-byte writes count 256 × 8 = 2048 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (per_iter / chunk) * streams));
  if constexpr (kYamux) {
    // The streams are released before the sessions are closed.
    out.clear();
    in.clear();
    core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
      (void)co_await client->Close();
      (void)co_await server->Close();
    }());
  }
}

// One direction of a link with a fixed one-way delay and no rate limit:
// what goes in comes out of `to` in order, `delay` later.
struct DelayLine {
  struct Chunk {
    // Earliest time the chunk may be passed on.
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> data;
  };
  explicit DelayLine(asio::io_context& io) : timer(io) {}
  // Chunks are appended in arrival order with a fixed delay, so due times never decrease and only
  // the front needs checking.
  std::deque<Chunk> q;
  asio::steady_timer timer;
  // Set by DelayIn once its source read fails; DelayOut exits when this is set and the queue is
  // empty.
  bool closed = false;
};

asio::awaitable<void> DelayIn(core::ByteStream* from, std::shared_ptr<DelayLine> line,
                              std::chrono::microseconds delay) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n.ok()) break;
    line->q.push_back({std::chrono::steady_clock::now() + delay,
                       std::vector<uint8_t>(buf.begin(), buf.begin() + *n)});
    // With an empty queue DelayOut is waiting on a timer set to time_point::max; cancelling wakes
    // it so it re-arms for this chunk's due time.
    if (line->q.size() == 1) line->timer.cancel();
  }
  line->closed = true;
  // Wakes DelayOut so it sees closed.
  line->timer.cancel();
}

asio::awaitable<void> DelayOut(core::ByteStream* to, std::shared_ptr<DelayLine> line) {
  for (;;) {
    if (line->q.empty() && line->closed) co_return;
    boost::system::error_code ec;
    // Sleeps until the front chunk is due, or indefinitely while the queue is empty until DelayIn
    // cancels the timer.
    if (line->q.empty() || std::chrono::steady_clock::now() < line->q.front().due) {
      line->timer.expires_at(line->q.empty() ? std::chrono::steady_clock::time_point::max()
                                             : line->q.front().due);
      // redirect_error keeps a cancelled wait from throwing; the loop simply re-checks the queue.
      co_await line->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto data = std::move(line->q.front().data);
    line->q.pop_front();
    // A write error ends forwarding for this direction.
    if (co_await to->Write(data)) co_return;
  }
}

// One stream read promptly over a link with a round trip of 2 x delay: what
// the receive window's growth allows (at a 10 ms round trip a 256 KiB window
// alone caps a stream at 26 MB/s).
void BM_DelayedStream(benchmark::State& state) {
  // The argument is the one-way delay in microseconds: 5000 gives a 10 ms round trip, 50000 a 100
  // ms one.
  const auto delay = std::chrono::microseconds(state.range(0));
  constexpr size_t kPerIter = 64 << 20;
  asio::io_context io;
  // c and r1, and r2 and s, are pipe pairs; the lines relay r1 to r2 upstream and r2 to r1
  // downstream, so each direction between client and server is delayed.
  auto [c, r1] = core::MemoryPipe(io.get_executor(), kPipeCapacity);
  auto [r2, s] = core::MemoryPipe(io.get_executor(), kPipeCapacity);
  auto up = std::make_shared<DelayLine>(io), down = std::make_shared<DelayLine>(io);
  asio::co_spawn(io, DelayIn(r1.get(), up, delay), asio::detached);
  asio::co_spawn(io, DelayOut(r2.get(), up), asio::detached);
  asio::co_spawn(io, DelayIn(r2.get(), down, delay), asio::detached);
  asio::co_spawn(io, DelayOut(r1.get(), down), asio::detached);
  yamux::Session client(std::move(c), yamux::Role::kClient),
      server(std::move(s), yamux::Role::kServer);
  client.Start();
  server.Start();
  std::unique_ptr<yamux::Stream> out, in;
  core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto a = co_await client.OpenStream();
    if (!a.ok()) co_return;
    // One byte is written and read on the server side so the stream has crossed the delayed link
    // before timing starts.
    uint8_t x = 1;
    if (co_await (*a)->Write({&x, 1})) co_return;
    auto b = co_await server.AcceptStream();
    if (!b.ok()) co_return;
    if (!(co_await (*b)->Read({&x, 1})).ok()) co_return;
    out = std::move(*a);
    in = std::move(*b);
  }());
  // out and in are set only when every setup step succeeded.
  if (!out || !in) {
    state.SkipWithError("stream setup failed");
    return;
  }
  for (auto _ : state)
    core::RunUntilDone(io, Transfer(io, {out.get()}, {in.get()}, kPerIter, 65536));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIter));
  out.reset();
  in.reset();
  core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
    (void)co_await client.Close();
    (void)co_await server.Close();
  }());
  // The relay ends are reset and the context runs for up to 100 ms so the detached relay
  // coroutines get to run before the lines and pipes go out of scope.
  r1->Reset();
  r2->Reset();
  io.run_for(std::chrono::milliseconds(100));
}

BENCHMARK(BM_DelayedStream)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_TEMPLATE(BM_Transfer, true)->Args({1, 65536})->Args({8, 65536})->Args({8, 1400})->Args({1, 1400});
// The bare pipe is registered only with one stream, matching the check in BM_Transfer.
BENCHMARK_TEMPLATE(BM_Transfer, false)->Args({1, 65536})->Args({1, 1400});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown arguments end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bytes = reporter.Counter("bytes_per_second"), frames = reporter.Counter("items_per_second");
  for (const char* chunk : {"65536", "1400"}) {
    // Ratios pair the one-stream yamux run with the bare pipe run of the same write size; the
    // 8-stream and delayed runs get no ratio line.
    const std::string y = std::string("BM_Transfer<true>/1/") + chunk, p = std::string("BM_Transfer<false>/1/") + chunk;
    // A missing run or a zero pipe rate skips the line rather than dividing by zero.
    if (!bytes.count(y) || !frames.count(y) || !bytes.count(p) || bytes.at(p) <= 0) continue;
    std::printf("ratio: yamux one stream, %s-byte writes, against the bare pipe: yamux %.0f MB/s %.0f kframes/s, "
                "pipe %.0f MB/s %.2fx\n",
                chunk, bytes.at(y) / 1e6, frames.at(y) / 1e3, bytes.at(p) / 1e6, bytes.at(y) / bytes.at(p));
  }
  benchmark::Shutdown();
  return 0;
}
