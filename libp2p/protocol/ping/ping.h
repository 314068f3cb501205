// ping (/ipfs/ping/1.0.0): 32 random bytes echoed back, as often as the
// dialer likes, on one stream.
#pragma once

#include <chrono>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"

namespace libp2p::protocol::ping {

namespace asio = boost::asio;

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;

extern const base::Error ErrPingMismatch;  // "ping: wrong echo"

// One round trip on s; the stream stays open for further pings.
asio::awaitable<base::Result<std::chrono::nanoseconds>> Ping(core::ByteStream& s);
// Answers pings until the remote closes or errs.
asio::awaitable<void> Serve(core::ByteStream& s);

}  // namespace libp2p::protocol::ping
