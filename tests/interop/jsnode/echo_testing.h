// The echo exchange the js test node's "echo" command makes, from our side:
// a server that writes back whatever arrives, and a client that sends
// length-prefixed messages with a window of unanswered ones and times the
// whole exchange, so ours and js's figures compare like for like.
// Also the tests' way to run a coroutine on a runtime and wait for it.
// Header only; its users link libp2p_host.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/runtime_testing.h"
#include "libp2p/core/async_signal.h"
#include "libp2p/core/msgio.h"
#include "libp2p/host/host.h"

namespace interop {

// Runs task on rt and waits for its result (base::testing::RunOn with the
// interop tests' longer limit).
template <typename T>
T RunOn(base::Runtime& rt, boost::asio::awaitable<T> task,
        std::chrono::seconds limit = std::chrono::seconds(120)) {
  return base::testing::RunOn(rt, std::move(task), limit);
}

// Echoes length-prefixed messages, as the js peer's echo handler does.
inline boost::asio::awaitable<void> EchoMessages(std::unique_ptr<libp2p::host::Stream> s) {
  libp2p::core::MsgReader r(*s, 16 * 1024 * 1024, 64 * 1024);
  libp2p::core::MsgWriter w(*s);
  for (;;) {
    auto m = co_await r.ReadMsg();
    if (!m) break;
    if (co_await w.WriteMsg(*m)) co_return;
  }
  (void)co_await s->Close();
}

// Writes back whatever arrives until the remote closes its side.
inline boost::asio::awaitable<void> ServeEcho(std::unique_ptr<libp2p::host::Stream> s) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n.ok()) break;
    if (co_await s->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)co_await s->Close();
}

struct EchoResult {
  int matched = 0;
  double seconds = 0;
  base::Error err;
  double MbitPerSecond(size_t size) const {
    return seconds > 0 ? 2.0 * matched * size * 8 / seconds / 1e6 : 0;
  }
};

// As the js node's echo command does: count length-prefixed messages of
// size bytes with at most window of them unanswered, each echo compared.
inline boost::asio::awaitable<EchoResult> EchoOn(libp2p::host::Stream& s, int count, size_t size,
                                                 int window) {
  struct State {
    explicit State(boost::asio::any_io_executor ex) : wake(ex), done(ex) {}
    std::vector<uint8_t> msg;
    std::atomic<int> echoed{0};
    libp2p::core::AsyncSignal wake, done;
    std::atomic<bool> finished{false};
    base::Error err;
  };
  auto st = std::make_shared<State>(s.GetExecutor());
  st->msg.resize(size);
  for (size_t i = 0; i < size; ++i) st->msg[i] = uint8_t(i * 7 + 3);
  auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      s.GetExecutor(),
      [&s, count, window, st]() -> boost::asio::awaitable<void> {
        libp2p::core::MsgWriter w(s);
        for (int i = 0; i < count && !st->err; ++i) {
          bool open = true;
          while (open && i - st->echoed.load() >= window) open = co_await st->wake.Wait();
          if (!open) break;
          st->err = co_await w.WriteMsg(st->msg);
        }
        st->finished = true;
        st->done.Notify();
      },
      boost::asio::detached);
  EchoResult r;
  libp2p::core::MsgReader rd(s, 16 << 20);
  for (int i = 0; i < count; ++i) {
    auto m = co_await rd.ReadMsg();
    if (!m.ok()) {
      r.err = m.error();
      break;
    }
    if (m->size() == size && std::equal(m->begin(), m->end(), st->msg.begin())) ++r.matched;
    st->echoed.fetch_add(1);
    st->wake.Notify();
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.err) s.Reset();
  st->wake.Close();
  while (!st->finished.load()) co_await st->done.Wait();
  if (!r.err) r.err = st->err;
  (void)co_await s.CloseWrite();
  co_return r;
}

}  // namespace interop
