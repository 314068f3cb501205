// Noise: frames and handshake messages from a hostile initiator or responder
// end the handshake with an error, never a crash.
#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/security/noise/noise.h"

namespace {
using namespace libp2p;
namespace asio = boost::asio;
}  // namespace

namespace {
// Writes the whole fuzz input into the far end and closes its write side before the handshake
// starts, so the handshake reads exactly those bytes and then EOF; its result is dropped, since
// only a crash or hang matters.
asio::awaitable<void> Case(core::ByteStream* feed, std::unique_ptr<core::ByteStream> peer, std::span<const uint8_t> in,
                           int role, const core::PrivateKey* key) {
  (void)co_await feed->Write(in);
  (void)co_await feed->CloseWrite();
  // Role 0 fuzzes the responder; any other role fuzzes the initiator, which names no expected
  // peer.
  if (role == 0) {
    auto c = co_await security::noise::NoiseConn::SecureInbound(std::move(peer), *key);
    (void)c;
  } else {
    auto c = co_await security::noise::NoiseConn::SecureOutbound(std::move(peer), *key, std::nullopt);
    (void)c;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const core::PrivateKey kKey = core::GenerateEd25519Key().value();
  asio::io_context io;
  std::span<const uint8_t> in(data, size);
  for (int role = 0; role < 2; ++role) {
    // The pipe holds the whole input plus room to spare, so the Write in Case finishes before any
    // reader exists and the handshake's own replies fit.
    auto [a, b] = core::MemoryPipe(io.get_executor(), size + 8192);
    core::RunUntilDone(io, Case(a.get(), std::move(b), in, role, &kKey));
  }
  return 0;
}
