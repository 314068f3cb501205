// Length-prefixed messages over one yamux stream in memory: bytes/s by
// message size. The reference is the 64 KiB case of the same run; the ratio
// lines say how the other sizes compare (large messages must not fall
// behind: the reader and the writer keep their buffers between messages).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/counter_reporter.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/muxer/yamux/session.h"

namespace {

namespace asio = boost::asio;
namespace core = libp2p::core;
namespace yamux = libp2p::muxer::yamux;

// Each iteration moves 64 MiB of payload, so a 1 KiB size means 65536 messages per iteration and a
// 4 MiB size only 16.
constexpr size_t kPerIteration = 64 << 20;

void BM_Msgio(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Every size registered below divides 64 MiB exactly, so count times size is always the full 64
  // MiB.
  const size_t count = kPerIteration / size;
  asio::io_context io;
  auto [a, b] = core::MemoryPipe(io.get_executor(), 1 << 20);
  yamux::Session client(std::move(a), yamux::Role::kClient),
      server(std::move(b), yamux::Role::kServer);
  client.Start();
  server.Start();
  std::unique_ptr<yamux::Stream> out, in;
  // Stream setup runs once, before the timed loop: the client opens a stream and the server
  // accepts it in one coroutine.
  core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client.OpenStream();
    auto t = co_await server.AcceptStream();
    if (s.ok() && t.ok()) {
      out = std::move(*s);
      in = std::move(*t);
    }
  }());
  if (!out || !in) {
    state.SkipWithError("stream setup failed");
    return;
  }
  std::vector<uint8_t> body(size, 0x5a);
  core::MsgWriter w(*out);
  core::MsgReader r(*in, core::kDefaultMaxMessageSize + 16, 64 * 1024);
  bool failed = false;
  for (auto _ : state) {
    // The writer runs detached beside the reader, and RunUntilDone drives the io_context until the
    // reader has taken all count messages; a write that returns an error ends the writer early.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (size_t i = 0; i < count; ++i)
            if (co_await w.WriteMsg(body)) co_return;
        },
        asio::detached);
    core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < count; ++i) {
        auto m = co_await r.ReadMsg();
        // A failed read or a message of the wrong length sets failed, which stops the loop after
        // this iteration and skips the run.
        if (!m.ok() || m->size() != size) {
          failed = true;
          co_return;
        }
      }
    }());
    if (failed) break;
  }
  if (failed) state.SkipWithError("transfer failed");
  // Only message bodies are counted, not their length prefixes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  // The streams are dropped before both sessions are closed.
  out.reset();
  in.reset();
  core::RunUntilDone(io, [&]() -> asio::awaitable<void> {
    (void)co_await client.Close();
    (void)co_await server.Close();
  }());
}

BENCHMARK(BM_Msgio)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(4 * 1024 * 1024);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 on any flag the benchmark library did not take.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::CounterReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bytes = reporter.Counter("bytes_per_second");
  // Only the 1 MiB and 4 MiB runs are put against the 64 KiB run, and nothing is printed without
  // it.
  const std::string ref = "BM_Msgio/65536";
  if (bytes.count(ref) && bytes.at(ref) > 0) {
    for (const char* size : {"1048576", "4194304"}) {
      const std::string n = std::string("BM_Msgio/") + size;
      if (!bytes.count(n)) continue;
      std::printf(
          "ratio: msgio over yamux, %s-byte messages, against 64 KiB ones: %.0f MB/s, 64 KiB %.0f "
          "MB/s %.2fx\n",
          size, bytes.at(n) / 1e6, bytes.at(ref) / 1e6, bytes.at(n) / bytes.at(ref));
    }
  }
  benchmark::Shutdown();
  return 0;
}
