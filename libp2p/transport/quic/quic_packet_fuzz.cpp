// Hostile datagrams into a listening QUIC endpoint: the input is a series of
// datagrams, each behind a 2-byte big-endian length, all from one sender, so
// the fuzzer can reach states a single packet cannot (a half-made
// connection fed garbage). Nothing may crash, leak or grow without bound.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libp2p/transport/quic/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  static boost::asio::io_context io;
  static core::PrivateKey key = core::GenerateEd25519Key().value();
  transport::quic::Config cfg;
  cfg.maxInboundHandshakes = 4;
  transport::quic::DatagramSink sink(io.get_executor(), key, cfg);
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = size_t(in[0]) << 8 | in[1];
    in = in.subspan(2);
    n = std::min(n, in.size());
    sink.Feed(in.first(n));
    in = in.subspan(n);
  }
  if (sink.Connections() > cfg.maxInboundHandshakes) std::abort();
  io.poll();
  return 0;
}
