/*
 * Runs pairs of yamux sessions over an in-memory pipe and checks their behaviour from the outside:
 * echo and half-close, per-stream flow control, batching of queued frames into few connection
 * writes, resets, malformed input, close, keep-alive and write deadlines, and accept bounds.
 * `Pair` wires a client and a server `Session` to the two ends of a `MemoryPipe` and starts both.
 * Tests then drive the sessions either on one `io_context` through `RunUntilDone` or on a
 * two-thread `base::Runtime` through futures and `RunOn`. `Pattern` gives deterministic payloads
 * and `ReadToEnd` drains a stream to EOF, so the two sides can be compared byte for byte.
 * `PieceSource` and `PausingSink` feed the inline write and read paths. Both sessions are closed
 * before the executor goes away.
 */
#include "libp2p/muxer/yamux/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::muxer::yamux {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using core::ErrEOF;
using core::ErrStreamReset;
using core::RunUntilDone;

// Byte i is seed + 31*i + i/251, kept to 8 bits. For example, seed 1 gives 1 at i=0, 32 at i=1 and
// 63 at i=2. The i/251 term adds one every 251 bytes, so the sequence does not repeat on the
// 256-byte period of seed + 31*i alone, and a shifted or duplicated chunk shows up as a mismatch.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + i / 251);
  return v;
}

// Reads in 16 KiB chunks until the stream reports ErrEOF, which counts as success and returns
// everything collected. Any other error is returned instead, and the bytes gathered so far are
// dropped.
asio::awaitable<base::Result<std::vector<uint8_t>>> ReadToEnd(core::ByteStream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await s.Read(buf);
    if (!r.ok()) {
      if (base::Is(r.error(), ErrEOF)) co_return out;
      co_return r.error();
    }
    // The buffer is reused on each pass, so only the *r bytes this read filled are appended.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// Builds two sessions joined by one pipe. Raw pointers to the pipe ends are taken before the ends
// are moved into the sessions, so tests can still read the pipe's write statistics afterwards.
struct Pair {
  explicit Pair(asio::any_io_executor ex, Config cfg = {},
                size_t capacity = core::kDefaultMemoryPipeCapacity) {
    // `capacity` bounds how much one end takes before writes to it block. Tests pass a small value
    // to keep the connection congested.
    auto [a, b] = core::MemoryPipe(ex, capacity);
    client_end = a.get();
    server_end = b.get();
    client = std::make_unique<Session>(std::move(a), Role::kClient, cfg);
    server = std::make_unique<Session>(std::move(b), Role::kServer, cfg);
    client->Start();
    server->Start();
  }
  // Lets the loops finish before the io_context goes away.
  void CloseBoth(asio::io_context& io) {
    EXPECT_THAT(RunUntilDone(io, client->Close()), IsOk());
    EXPECT_THAT(RunUntilDone(io, server->Close()), IsOk());
  }
  core::MemoryPipeEnd* client_end;
  core::MemoryPipeEnd* server_end;
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

// The server echoes everything it reads until the client's FIN, then half-closes. The client
// half-closes only after writing, so both directions end with a FIN rather than a reset.
TEST(YamuxSession, EchoWithHalfCloseBothWays) {
  asio::io_context io;
  Pair p(io.get_executor());
  auto msg = Pattern(1000, 1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await p.server->AcceptStream();
        EXPECT_TRUE(s.ok());
        if (!s.ok()) co_return;
        // Streams opened by the client side carry odd ids.
        EXPECT_EQ((*s)->Id() % 2, 1u);
        auto got = co_await ReadToEnd(**s);
        EXPECT_TRUE(got.ok());
        if (got.ok()) {
          EXPECT_THAT(co_await (*s)->Write(*got), IsOk());
        }
        EXPECT_THAT(co_await (*s)->CloseWrite(), IsOk());
      },
      asio::detached);
  // The detached server coroutine runs on the same io_context, so it makes progress while
  // RunUntilDone drives the client coroutine.
  auto echoed = RunUntilDone(io, [&]() -> asio::awaitable<base::Result<std::vector<uint8_t>>> {
    auto s = co_await p.client->OpenStream();
    if (!s.ok()) co_return s.error();
    EXPECT_THAT(co_await (*s)->Write(msg), IsOk());
    EXPECT_THAT(co_await (*s)->CloseWrite(), IsOk());
    co_return co_await ReadToEnd(**s);
  }());
  ASSERT_THAT(echoed, IsOk());
  EXPECT_EQ(*echoed, msg);
  auto rtt = RunUntilDone(io, p.client->Ping());
  ASSERT_THAT(rtt, IsOk());
  EXPECT_GT(rtt->count(), 0);
  // After the client closes, the server's session ends with ErrEOF from its connection.
  EXPECT_THAT(RunUntilDone(io, p.client->Close()), IsOk());
  EXPECT_THAT(RunUntilDone(io, p.server->Wait()), ErrorIs(ErrEOF));
}

TEST(YamuxSession, SlowReaderStallsOnlyItsOwnStream) {
  asio::io_context io;
  Config cfg;
  // With auto-tuning off, each window stays at kInitialWindow, so a 4-window write on an unread
  // stream is sure to stall.
  cfg.auto_tune_window = false;
  Pair p(io.get_executor(), cfg);
  const size_t big = 4 * kInitialWindow;
  bool stalled_done = false;
  std::unique_ptr<Stream> stalled_in;
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->OpenStream();
    auto b = co_await p.client->OpenStream();
    auto a_in = co_await p.server->AcceptStream();
    auto b_in = co_await p.server->AcceptStream();
    EXPECT_TRUE(a.ok() && b.ok() && a_in.ok() && b_in.ok());
    // Nobody reads stream a; its writer runs out of window.
    asio::co_spawn(
        io,
        [&, s = std::move(*a)]() -> asio::awaitable<void> {
          EXPECT_THAT(co_await s->Write(Pattern(big, 2)), IsOk());
          stalled_done = true;
          (void)co_await s->CloseWrite();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, s = std::move(*b)]() -> asio::awaitable<void> {
          EXPECT_THAT(co_await s->Write(Pattern(big, 3)), IsOk());
          (void)co_await s->CloseWrite();
        },
        asio::detached);
    // Stream b is read to its end while a's writer is still blocked. This shows that a's exhausted
    // window holds back only a's own writer.
    auto got_b = co_await ReadToEnd(**b_in);
    EXPECT_TRUE(got_b.ok() && *got_b == Pattern(big, 3));
    EXPECT_FALSE(stalled_done);
    stalled_in = std::move(*a_in);
  }());
  // Reading a now returns credit to its writer, which can then finish and close.
  auto got_a = RunUntilDone(io, ReadToEnd(*stalled_in));
  ASSERT_THAT(got_a, IsOk());
  EXPECT_EQ(*got_a, Pattern(big, 2));
  EXPECT_TRUE(stalled_done);
}

TEST(YamuxSession, FramesQueuedDuringAWriteGoOutTogether) {
  asio::io_context io;
  Pair p(io.get_executor());
  constexpr int kStreams = 50;
  // Settle the opening ping first.
  ASSERT_THAT(RunUntilDone(io, p.client->Ping()), IsOk());
  // Baseline write count of the client's pipe end, taken after the ping, so only the burst below
  // is measured.
  size_t before = p.client_end->Stats().writes;
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await p.client->OpenStream();
      EXPECT_TRUE(s.ok());
      if (s.ok()) streams.push_back(std::move(*s));
    }
    for (auto& s : streams) {
      uint8_t m[20] = {};
      EXPECT_THAT(co_await s->Write(m), IsOk());
      EXPECT_THAT(co_await s->CloseWrite(), IsOk());
    }
    for (int i = 0; i < kStreams; ++i) {
      auto in = co_await p.server->AcceptStream();
      EXPECT_TRUE(in.ok());
      if (!in.ok()) co_return;
      auto got = co_await ReadToEnd(**in);
      EXPECT_TRUE(got.ok() && got->size() == 20);
      (void)co_await (*in)->CloseWrite();
    }
  }());
  // 150 frames (SYN, data, FIN per stream); without batching each would be
  // one write of the connection.
  size_t writes = p.client_end->Stats().writes - before;
  // With 50 streams each sending SYN, data and FIN, at most five connection writes are allowed.
  EXPECT_LE(writes, 5u);
  p.CloseBoth(io);
}

TEST(YamuxSession, ResetReachesTheOtherSide) {
  asio::io_context io;
  Pair p(io.get_executor());
  auto err = RunUntilDone(io, [&]() -> asio::awaitable<base::Error> {
    auto s = co_await p.client->OpenStream();
    if (!s.ok()) co_return s.error();
    uint8_t b = 1;
    EXPECT_THAT(co_await (*s)->Write({&b, 1}), IsOk());
    auto in = co_await p.server->AcceptStream();
    if (!in.ok()) co_return in.error();
    (*s)->Reset();
    uint8_t buf[8];
    // The byte sent before the reset may or may not be read first.
    for (;;) {
      auto r = co_await (*in)->Read(buf);
      if (!r.ok()) co_return r.error();
    }
  }());
  EXPECT_THAT(err, ErrorIs(ErrStreamReset));
  p.CloseBoth(io);
}

TEST(YamuxSession, MalformedInputEndsSessionWithProtocolGoAway) {
  asio::io_context io;
  auto [raw, ours] = core::MemoryPipe(io.get_executor());
  Session s(std::move(ours), Role::kServer);
  s.Start();
  // A full header whose first byte, the version field, is not one the session accepts. The session
  // must reject it before looking at anything else.
  uint8_t bad[kHeaderSize] = {7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_THAT(RunUntilDone(io, raw->Write(bad)), IsOk());
  EXPECT_THAT(RunUntilDone(io, s.Wait()), ErrorIs(ErrInvalidVersion));
  auto sent = RunUntilDone(io, ReadToEnd(*raw));
  ASSERT_THAT(sent, IsOk());
  // Our opening ping, then the Go Away with the protocol-error code.
  ASSERT_GE(sent->size(), kHeaderSize);
  std::vector<uint8_t> tail(sent->end() - kHeaderSize, sent->end());
  // The last 12 bytes are compared whole, so any frame sent after the Go Away would fail this
  // check.
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Once the session has ended, AcceptStream returns the error that ended it.
  EXPECT_THAT(RunUntilDone(io, s.AcceptStream()).error(), ErrorIs(ErrInvalidVersion));
}

TEST(YamuxSession, CloseFailsStreamsAndTheRemoteSeesTheEnd) {
  asio::io_context io;
  Pair p(io.get_executor());
  auto streams = RunUntilDone(
      io, [&]() -> asio::awaitable<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> {
        auto s = co_await p.client->OpenStream();
        auto in = co_await p.server->AcceptStream();
        EXPECT_TRUE(s.ok() && in.ok());
        co_return std::make_pair(std::move(*s), std::move(*in));
      }());
  EXPECT_THAT(RunUntilDone(io, p.client->Close()), IsOk());
  EXPECT_TRUE(p.client->IsClosed());
  uint8_t b = 1;
  // Closing the session fails the client's streams with ErrSessionShutdown. The server, having
  // read the Go Away, refuses to open new streams.
  EXPECT_THAT(RunUntilDone(io, streams.first->Write({&b, 1})), ErrorIs(ErrSessionShutdown));
  EXPECT_THAT(RunUntilDone(io, streams.second->Read({&b, 1})).error(), ErrorIs(ErrSessionShutdown));
  EXPECT_THAT(RunUntilDone(io, p.server->OpenStream()).error(), ErrorIs(ErrRemoteGoAway));
  // The stream handles outlive both sessions.
  p.client.reset();
  p.server.reset();
  // Streams are still usable after the sessions are destroyed. They report the shutdown instead of
  // reaching into freed sessions.
  EXPECT_THAT(RunUntilDone(io, streams.first->Read({&b, 1})).error(), ErrorIs(ErrSessionShutdown));
}

// Runs on two threads (for the thread sanitizer): many streams move data
// both ways at once and arrive intact.
TEST(YamuxSession, ConcurrentStreamsBothWaysOnTwoThreads) {
  // Two worker threads, so the two sessions, their streams and the test's coroutines can run in
  // parallel.
  base::Runtime rt(2);
  Pair p(rt.Executor());
  constexpr int kStreams = 8;
  const size_t size = 512 * 1024;
  auto server = asio::co_spawn(
      rt.Executor(),
      [&]() -> asio::awaitable<bool> {
        std::vector<std::future<bool>> echoes;
        for (int i = 0; i < kStreams; ++i) {
          auto in = co_await p.server->AcceptStream();
          if (!in.ok()) co_return false;
          echoes.push_back(asio::co_spawn(
              rt.Executor(),
              [s = std::move(*in)]() -> asio::awaitable<bool> {
                std::vector<uint8_t> buf(8192);
                for (;;) {
                  auto r = co_await s->Read(buf);
                  // On EOF, the echo half-closes and succeeds only if CloseWrite returned no
                  // error. base::Error tests true only when it holds an error.
                  if (!r.ok()) co_return base::Is(r.error(), ErrEOF) && !co_await s->CloseWrite();
                  if (co_await s->Write({buf.data(), *r})) co_return false;
                }
              },
              asio::use_future));
        }
        co_return true;
      },
      asio::use_future);
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(asio::co_spawn(
        rt.Executor(),
        [&, i]() -> asio::awaitable<bool> {
          auto s = co_await p.client->OpenStream();
          if (!s.ok()) co_return false;
          auto data = Pattern(size, static_cast<uint8_t>(i));
          // Shared ownership lets the writer coroutine and this reader use the same stream at the
          // same time.
          std::shared_ptr<Stream> st = std::move(*s);
          // Writing runs concurrently with ReadToEnd. If the client wrote all 512 KiB before
          // reading, the echo's writes back would fill the client's receive window and stop the
          // whole exchange.
          auto writer = asio::co_spawn(
              st->GetExecutor(),
              [st, &data]() -> asio::awaitable<bool> {
                co_return !co_await st->Write(data) && !co_await st->CloseWrite();
              },
              asio::use_future);
          auto got = co_await ReadToEnd(*st);
          co_return writer.get() && got.ok() && *got == data;
        },
        asio::use_future));
  }
  for (auto& c : clients) EXPECT_TRUE(c.get());
  EXPECT_TRUE(server.get());
  auto closed = asio::co_spawn(rt.Executor(), p.client->Close(), asio::use_future);
  // Close and Wait both return base::Error. Close must return none, while Wait is expected to
  // report how the server's session ended.
  EXPECT_FALSE(closed.get());
  auto waited = asio::co_spawn(rt.Executor(), p.server->Wait(), asio::use_future);
  EXPECT_TRUE(waited.get());
}

// Gives data in pieces of at most `piece` bytes per Fill, as a producer
// that stops inside its own messages would.
class PieceSource final : public core::ByteSource {
 public:
  PieceSource(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  // Keeps copying until `room` is full or the data runs out, taking at most `piece_` bytes per
  // copy. For example, with room 1000, piece 601 and 5000 bytes left, it copies 601 then 399 and
  // returns 1000.
  size_t Fill(std::span<uint8_t> room) override {
    size_t n = 0;
    while (n < room.size() && !data_.empty()) {
      // Each copy is limited by the room left, the piece size and the data left, whichever is
      // smallest.
      const size_t k = std::min({room.size() - n, piece_, data_.size()});
      std::memcpy(room.data() + n, data_.data(), k);
      data_ = data_.subspan(k);
      n += k;
    }
    return n;
  }
  bool Empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
};

// Runs a on ex and waits for it on this thread.
template <typename T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> a) {
  // `pr` is captured by reference. It stays alive because `f.get()` returns only after the
  // coroutine has called set_value.
  std::promise<T> pr;
  auto f = pr.get_future();
  asio::co_spawn(
      ex,
      [&pr, a = std::move(a)]() mutable -> asio::awaitable<void> {
        pr.set_value(co_await std::move(a));
      },
      asio::detached);
  return f.get();
}

// Inline writers on plain threads, over a pipe so small that the socket
// "would block" most of the time (the write loop takes over) and with more
// data than a stream's window (WaitWritable waits for the reader's credit).
// Each stream first writes through the queued path: its inline bytes must
// come after those, and every stream's bytes arrive intact and in order.
TEST(YamuxSession, InlineWritersOnThreadsKeepOrderWindowsAndQueuedFrames) {
  base::Runtime rt(2);
  Config cfg;
  // Together with the 16 KiB pipe, this pending-output cap makes WriteInline often find no room,
  // so the session's write loop has to take over.
  cfg.max_pending_output = 64 * 1024;
  Pair p(rt.Executor(), cfg, 16 * 1024);
  constexpr int kStreams = 4;
  // Three windows plus 777 bytes, so every stream has to wait for the reader's credit at least
  // three times.
  const size_t size = 3 * kInitialWindow + 777;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::unique_ptr<Stream>> streams, accepted;
  for (int i = 0; i < kStreams; ++i) {
    sent.push_back(Pattern(size, static_cast<uint8_t>(i * 7)));
    auto s = RunOn(rt.Executor(), p.client->OpenStream());
    ASSERT_THAT(s, IsOk());
    streams.push_back(std::move(*s));
    auto in = RunOn(rt.Executor(), p.server->AcceptStream());
    ASSERT_THAT(in, IsOk());
    accepted.push_back(std::move(*in));
  }
  std::vector<std::promise<base::Result<std::vector<uint8_t>>>> got(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        rt.Executor(),
        [&, i]() -> asio::awaitable<void> { got[i].set_value(co_await ReadToEnd(*accepted[i])); },
        asio::detached);
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] {
      Stream& s = *streams[i];
      const std::span<const uint8_t> all(sent[i]);
      // The first 1000 + 100*i bytes go through the queued Write path. The rest are written inline
      // and must arrive after those.
      const size_t queued = 1000 + 100 * i;
      if (RunOn(rt.Executor(), s.Write(all.first(queued)))) failures++;
      // Piece sizes of 1, 601, 1201 and 1801 bytes, so stream 0 is copied one byte at a time.
      PieceSource src(all.subspan(queued), 1 + 600 * i);
      while (!src.Empty()) {
        auto n = s.WriteInline(src);
        if (!n.ok()) {
          failures++;
          return;
        }
        // A return of 0 means nothing could be taken yet. The thread waits for writability and
        // stops on the first error.
        if (*n == 0 && RunOn(rt.Executor(), s.WaitWritable())) {
          failures++;
          return;
        }
      }
      if (RunOn(rt.Executor(), s.CloseWrite())) failures++;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kStreams; ++i) {
    auto r = got[i].get_future().get();
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(*r == sent[i]) << "stream " << i << ": " << r->size() << " bytes";
  }
  streams.clear();
  accepted.clear();
  EXPECT_FALSE(RunOn(rt.Executor(), p.client->Close()));
}

// Collects what it is given; pauses at every multiple of `every` bytes
// (taking only up to it), as a reader whose queue filled up.
class PausingSink final : public core::ByteSink {
 public:
  explicit PausingSink(size_t every) : every_(every) {}
  Taken Deliver(std::span<const uint8_t> data) override {
    // `next` is the next multiple of every_ above what has been collected so far. For example,
    // with every 100000 and 99990 collected, 50 offered bytes give n=10 and a pause. After that,
    // the next boundary is 200000.
    const size_t next = (got.size() / every_ + 1) * every_;
    const size_t n = std::min(data.size(), next - got.size());
    got.insert(got.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    deliveries++;
    return Taken{n, got.size() == next};
  }
  std::vector<uint8_t> got;
  int deliveries = 0;

 private:
  size_t every_;
};

// An inline reader gets every byte in order, through pauses that leave the
// rest buffered in the stream (and the window shut, so the writer waits
// rather than the buffer growing), then ErrEOF after the FIN; a reset ends
// it with the reset.
TEST(YamuxSession, InlineReaderTakesPayloadInOrderThroughPauses) {
  asio::io_context io;
  Config cfg;
  cfg.auto_tune_window = false;
  Pair p(io.get_executor(), cfg);
  const auto data = Pattern(3 * kInitialWindow + 5, 4);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto out = co_await p.client->OpenStream();
    auto in = co_await p.server->AcceptStream();
    EXPECT_TRUE(out.ok() && in.ok());
    if (!out.ok() || !in.ok()) co_return;
    bool written = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_THAT(co_await (*out)->Write(data), IsOk());
          EXPECT_THAT(co_await (*out)->CloseWrite(), IsOk());
          written = true;
        },
        asio::detached);
    // With 3*kInitialWindow+5 bytes and a pause every 100000 bytes, ReadInline returns without
    // error once per boundary crossed.
    auto sink = std::make_shared<PausingSink>(100000);
    int pauses = 0;
    base::Error end;
    for (;;) {
      end = co_await (*in)->ReadInline(sink);
      if (end) break;
      pauses++;
      // While paused nothing is taken, and the writer cannot finish: the
      // shut window holds what the stream has not given on.
      const size_t before = sink->got.size();
      // Fifty posts let the writer and both session loops run while the reader is paused.
      for (int i = 0; i < 50; ++i) co_await asio::post(io, asio::use_awaitable);
      EXPECT_EQ(sink->got.size(), before);
      // Checked only while more than one window is still unread. Once the remainder fits in a
      // window, the writer may finish without any further credit.
      if (data.size() - before > kInitialWindow) {
        EXPECT_FALSE(written);
      }
    }
    EXPECT_THAT(end, ErrorIs(ErrEOF));
    // Every return without an error is one pause, so the count must equal the number of
    // 100000-byte boundaries inside the data.
    EXPECT_EQ(pauses, static_cast<int>(data.size() / 100000));
    EXPECT_TRUE(sink->got == data) << sink->got.size() << " of " << data.size();

    auto out2 = co_await p.client->OpenStream();
    auto in2 = co_await p.server->AcceptStream();
    EXPECT_TRUE(out2.ok() && in2.ok());
    if (!out2.ok() || !in2.ok()) co_return;
    (*out2)->Reset();
    EXPECT_THAT(co_await (*in2)->ReadInline(std::make_shared<PausingSink>(10)),
                ErrorIs(ErrStreamReset));
  }());
  p.CloseBoth(io);
}

// A stream whose window ran out waits in WaitWritable; the remote's reset
// ends the wait with the stream's error, and later inline writes fail.
TEST(YamuxSession, WaitWritableEndsWithTheStreamsReset) {
  asio::io_context io;
  Config cfg;
  cfg.auto_tune_window = false;
  Pair p(io.get_executor(), cfg);
  auto data = Pattern(kInitialWindow + 10, 3);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto out = co_await p.client->OpenStream();
    auto in = co_await p.server->AcceptStream();
    EXPECT_TRUE(out.ok() && in.ok());
    if (!out.ok() || !in.ok()) co_return;
    PieceSource src(data, data.size());
    auto n = (*out)->WriteInline(src);
    EXPECT_THAT(n, IsOk());
    // With auto-tuning off, one inline write takes exactly the stream's initial window and leaves
    // the last 10 bytes in the source.
    EXPECT_EQ(*n, kInitialWindow);  // the window, not more
    // With no credit left, this call must still succeed, but it can take nothing more.
    EXPECT_THAT((*out)->WriteInline(src), IsOk());
    (*in)->Reset();
    // The remote's reset arrives while WaitWritable is waiting, and the wait ends with the
    // stream's reset error.
    EXPECT_THAT(co_await (*out)->WaitWritable(), ErrorIs(ErrStreamReset));
    EXPECT_THAT((*out)->WriteInline(src), ErrorIs(ErrStreamReset));
  }());
  p.CloseBoth(io);
}

}  // namespace
}  // namespace libp2p::muxer::yamux

namespace libp2p::muxer::yamux {
namespace {

// A remote that went silent: nothing it gets is read or answered.
TEST(YamuxSession, SilentRemoteEndsTheSessionWithinTheDeadlines) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::nanoseconds keep_alive;
    // A 1024-byte pipe against a 256 KiB write makes the connection write block, so only the write
    // timeout can end the session in that case.
    size_t pipe_capacity;  // what the silent remote's side takes before writes block
    size_t write;          // bytes our application writes on a stream
    base::Error want;
  } cases[] = {
      {"pings go unanswered", 50ms, 1 << 20, 0, ErrKeepAliveTimeout},
      {"a write never completes", 0ms, 1024, 256 * 1024, ErrWriteTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [raw, ours] = core::MemoryPipe(io.get_executor(), c.pipe_capacity);
    Config cfg;
    cfg.keep_alive_interval = c.keep_alive;
    cfg.connection_write_timeout = 100ms;
    Session s(std::move(ours), Role::kClient, cfg);
    s.Start();
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Stream> stream;
    if (c.write > 0) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto st = co_await s.OpenStream();
            if (!st.ok()) co_return;
            stream = std::move(*st);
            (void)co_await stream->Write(Pattern(c.write, 3));
          },
          asio::detached);
    }
    EXPECT_THAT(RunUntilDone(io, s.Wait()), ErrorIs(c.want));
    // Both cases set 100 ms deadlines, and the session must end well within two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    if (stream) {
      uint8_t b = 0;
      EXPECT_THAT(RunUntilDone(io, stream->Write({&b, 1})), ErrorIs(ErrSessionShutdown));
    }
  }
}

TEST(YamuxSession, KeepAliveKeepsAnAnsweringPeer) {
  using namespace std::chrono_literals;
  asio::io_context io;
  Config cfg;
  cfg.keep_alive_interval = 5ms;
  cfg.connection_write_timeout = 200ms;
  Pair p(io.get_executor(), cfg);
  io.run_for(300ms);
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_FALSE(p.server->IsClosed());
  EXPECT_GT(p.client->Rtt().count(), 0);
  p.CloseBoth(io);
}

}  // namespace
}  // namespace libp2p::muxer::yamux

namespace libp2p::muxer::yamux {
namespace {

// 1,000 streams opened at once against a 256-stream accept backlog.
TEST(YamuxSession, BurstOfStreamsIsHeldForAPromptAcceptorAndBoundedForAStuckOne) {
  using namespace std::chrono_literals;
  constexpr int kBurst = 1000;
  for (bool prompt : {true, false}) {
    SCOPED_TRACE(prompt ? "prompt acceptor" : "stuck acceptor");
    asio::io_context io;
    auto [a, b] = core::MemoryPipe(io.get_executor(), 1 << 20);
    Config opener;
    // Lets the opener send all 1000 SYNs without waiting for any of them to be acknowledged.
    opener.max_ack_backlog = kBurst;  // as js does: no wait for acknowledgements
    Config acceptor;
    // How long a stream beyond the accept backlog is held before it is refused.
    acceptor.accept_backlog_wait = 50ms;
    Session client(std::move(a), Role::kClient, opener),
        server(std::move(b), Role::kServer, acceptor);
    client.Start();
    server.Start();
    std::vector<std::unique_ptr<Stream>> accepted;
    if (prompt) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (;;) {
              auto s = co_await server.AcceptStream();
              if (!s.ok()) co_return;
              uint8_t x = 'x';
              (void)co_await (*s)->Write({&x, 1});
              (void)co_await (*s)->CloseWrite();
              accepted.push_back(std::move(*s));
            }
          },
          asio::detached);
    }
    auto results = RunUntilDone(io, [&]() -> asio::awaitable<std::pair<int, int>> {
      std::vector<std::unique_ptr<Stream>> opened;
      for (int i = 0; i < kBurst; ++i) {
        auto s = co_await client.OpenStream();
        if (!s.ok()) co_return std::pair{-1, -1};
        opened.push_back(std::move(*s));
      }
      int answered = 0, reset = 0;
      // Newest first: with a stuck acceptor those are the refused ones.
      if (!prompt) std::reverse(opened.begin(), opened.end());
      for (auto& s : opened) {
        uint8_t buf[4];
        auto n = co_await s->Read(buf);
        if (n.ok()) ++answered;
        if (!n.ok() && base::Is(n.error(), ErrStreamReset)) ++reset;
        // With a stuck acceptor, the streams held in the backlog never answer. The loop stops once
        // resets and held streams together make up the whole burst, rather than waiting on a held
        // stream.
        if (!prompt && reset + static_cast<int>(server.NumStreams()) >= kBurst) break;
      }
      co_return std::pair{answered, reset};
    }());
    if (prompt) {
      EXPECT_EQ(results.first, kBurst);
      EXPECT_EQ(results.second, 0);
    } else {
      // The bound holds: what does not fit is refused once the wait is over.
      EXPECT_EQ(server.NumStreams(), Config::kDefaultAcceptBacklog);
      // Exactly the streams beyond the 256-stream backlog are reset.
      EXPECT_EQ(results.second, kBurst - static_cast<int>(Config::kDefaultAcceptBacklog));
    }
    accepted.clear();
    EXPECT_THAT(RunUntilDone(io, client.Close()), IsOk());
    EXPECT_THAT(RunUntilDone(io, server.Close()), IsOk());
  }
}

// A new stream beyond the live-stream bound waits while older streams are
// still ending (a second burst right behind a first one whose streams the
// application is closing); it is refused only once the wait runs out.
TEST(YamuxSession, StreamBeyondTheLiveBoundWaitsForEndingStreams) {
  using namespace std::chrono_literals;
  constexpr size_t kLive = 4;
  for (bool ending : {true, false}) {
    SCOPED_TRACE(ending ? "an older stream ends" : "none ends");
    asio::io_context io;
    auto [a, b] = core::MemoryPipe(io.get_executor());
    Config acceptor;
    acceptor.max_inbound_streams = kLive;
    // When an older stream ends, the 30 s wait is far longer than the test needs. Otherwise 50 ms
    // lets the refusal come quickly.
    acceptor.accept_backlog_wait = ending ? 30s : 50ms;
    Session client(std::move(a), Role::kClient), server(std::move(b), Role::kServer, acceptor);
    client.Start();
    server.Start();
    // The first streams: opened, accepted, finished by the client, still
    // held by the server's application.
    std::vector<std::unique_ptr<Stream>> first;
    for (size_t i = 0; i < kLive; ++i) {
      RunUntilDone(io, [&]() -> asio::awaitable<void> {
        auto c = co_await client.OpenStream();
        EXPECT_THAT(c, IsOk());
        uint8_t x = 'a';
        EXPECT_THAT(co_await (*c)->Write({&x, 1}), IsOk());
        EXPECT_THAT(co_await (*c)->CloseWrite(), IsOk());
        auto s = co_await server.AcceptStream();
        EXPECT_THAT(s, IsOk());
        first.push_back(std::move(*s));
      }());
    }
    std::unique_ptr<Stream> late =
        RunUntilDone(io, [&]() -> asio::awaitable<std::unique_ptr<Stream>> {
          auto c = co_await client.OpenStream();
          uint8_t x = 'b';
          EXPECT_THAT(co_await (*c)->Write({&x, 1}), IsOk());
          co_return std::move(*c);
        }());
    // Runs only the handlers that are ready, without blocking, so the server reads the late
    // stream's frames while all kLive places are still taken.
    io.poll();  // the server has read the new stream's frames and holds them
    EXPECT_EQ(server.NumStreams(), kLive);
    if (ending) {
      RunUntilDone(io, [&]() -> asio::awaitable<void> {
        // Closing one accepted stream, which the client had already finished, frees a place under
        // the live bound for the waiting stream.
        EXPECT_THAT(co_await first[0]->Close(), IsOk());
      }());
      first.erase(first.begin());
    }
    auto got = RunUntilDone(io, [&]() -> asio::awaitable<base::Result<size_t>> {
      if (ending) {
        auto s = co_await server.AcceptStream();
        EXPECT_THAT(s, IsOk());
        uint8_t x = 'c';
        EXPECT_THAT(co_await (*s)->Write({&x, 1}), IsOk());
        first.push_back(std::move(*s));
      }
      uint8_t buf[1];
      // If the waiting stream was accepted, this read gets the server's 'c'. If it was refused
      // once the wait ran out, the read gets the reset.
      co_return co_await late->Read(buf);
    }());
    if (ending) {
      EXPECT_THAT(got, IsOk());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), ErrStreamReset)) << got.error().Message();
      EXPECT_EQ(server.NumStreams(), kLive);
    }
    first.clear();
    late.reset();
    EXPECT_THAT(RunUntilDone(io, client.Close()), IsOk());
    EXPECT_THAT(RunUntilDone(io, server.Close()), IsOk());
  }
}

}  // namespace
}  // namespace libp2p::muxer::yamux
