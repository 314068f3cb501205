/*
 * Measures round-trip time with random 32-byte probes and answers such probes by echoing them.
 * Ping writes one probe, waits for exactly as many bytes back and times the exchange. Serve reads
 * and writes whole 32-byte blocks in a loop.
 */
#include "libp2p/protocol/ping/ping.h"

#include <openssl/rand.h>

#include <array>

namespace libp2p::protocol::ping {

const base::Error ErrPingMismatch = base::New("ping: wrong echo");

namespace {
// A stream read may return fewer bytes than asked, so this loops until buf is full or a read
// fails.
asio::awaitable<base::Error> ReadFull(core::ByteStream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await s.Read(buf);
    if (!n) co_return n.error();
    buf = buf.subspan(*n);
  }
  co_return base::Error();
}
}  // namespace

asio::awaitable<base::Result<std::chrono::nanoseconds>> Ping(core::ByteStream& s) {
  std::array<uint8_t, kPingSize> out{}, in{};
  if (RAND_bytes(out.data(), int(out.size())) != 1) co_return base::New("ping: random source failed");
  // Timing starts before the write and ends after the last echoed byte, so it covers both
  // directions.
  auto start = std::chrono::steady_clock::now();
  if (auto err = co_await s.Write(out)) co_return base::Wrap(err, "ping");
  if (auto err = co_await ReadFull(s, in)) co_return base::Wrap(err, "ping");
  auto rtt = std::chrono::steady_clock::now() - start;
  if (in != out) co_return ErrPingMismatch;
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

asio::awaitable<void> Serve(core::ByteStream& s) {
  std::array<uint8_t, kPingSize> buf{};
  for (;;) {
    // Any read or write failure, including the remote closing, ends the loop, and the stream is
    // then closed.
    if (co_await ReadFull(s, buf)) break;
    if (co_await s.Write(buf)) break;
  }
  co_await s.Close();
}

}  // namespace libp2p::protocol::ping
