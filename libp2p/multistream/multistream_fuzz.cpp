// multistream-select: whatever an initiator sends, the responder answers or
// fails cleanly; whatever a responder sends, the initiator does the same.
#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/run_for_test.h"
#include "libp2p/multistream/multistream.h"

namespace {
using namespace libp2p;
namespace asio = boost::asio;

// Writes the whole input and then half-closes, so the side under test reads the bytes followed by
// end of stream instead of waiting for more; write errors are ignored because only the
// negotiation's behaviour is being exercised.
asio::awaitable<void> Feed(core::ByteStream& to, std::span<const uint8_t> data) {
  (void)co_await to.Write(data);
  (void)co_await to.CloseWrite();
}
}  // namespace

namespace {
// role 0 runs the responder, Negotiate, with handlers that accept only "/x/1.0.0"; any other role
// runs the initiator, SelectOneOf, offering two protocols. The result is discarded, since what
// matters is that the call finishes.
asio::awaitable<void> Case(core::ByteStream* feed, core::ByteStream* peer, std::span<const uint8_t> in, int role) {
  // Feed completes before the negotiation starts, so the pipe has to hold the whole input at once.
  co_await Feed(*feed, in);
  if (role == 0) {
    multistream::Handlers h{[](std::string_view p) { return p == "/x/1.0.0"; },
                            [] { return std::vector<std::string>{"/x/1.0.0"}; }};
    (void)co_await multistream::Negotiate(*peer, h);
  } else {
    std::vector<std::string> offer{"/a/1.0.0", "/x/1.0.0"};
    (void)co_await multistream::SelectOneOf(*peer, offer);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  std::span<const uint8_t> in(data, size);
  // Each input is tried in both roles, each time on a fresh pipe.
  for (int role = 0; role < 2; ++role) {
    // The capacity is the input size plus slack, because Feed writes everything before anyone
    // reads.
    auto [a, b] = core::MemoryPipe(io.get_executor(), size + 4096);
    core::RunUntilDone(io, Case(a.get(), b.get(), in, role));
  }
  return 0;
}
