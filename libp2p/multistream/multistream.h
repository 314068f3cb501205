// multistream-select 1.0: protocol negotiation on a fresh byte stream.
//
// Messages are unsigned-varint length-prefixed and end in '\n'. Reads take
// exactly the bytes of each message, so anything the remote sends right
// after the negotiation (an optimistic first write) stays in the stream for
// the protocol that follows.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"

namespace libp2p::multistream {

namespace asio = boost::asio;
using core::ByteStream;

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
// Longest message we accept (protocol ids are short; "ls" answers are not read).
inline constexpr size_t kMaxMessageSize = 1024;

extern const base::Error ErrNotSupported;   // "protocols not supported"
extern const base::Error ErrBadHandshake;   // "multistream: bad handshake"
extern const base::Error ErrMessageTooLong; // "multistream: message too long"
extern const base::Error ErrTooManyProposals;  // "multistream: too many unsupported proposals"

// Proposals ("ls" included) a responder answers with "na" before it gives
// up on the negotiation: a peer walking a long list costs us an answer each.
inline constexpr int kMaxUnsupportedProposals = 10;

// Appends one framed message (len, text, '\n') to out.
void AppendMessage(std::vector<uint8_t>& out, std::string_view msg);
// One message, without its trailing '\n'.
asio::awaitable<base::Result<std::string>> ReadMessage(ByteStream& s);

// As initiator: proposes each protocol in turn and returns the accepted one;
// ErrNotSupported (wrapped, naming the protocols) when the remote takes none.
asio::awaitable<base::Result<std::string>> SelectOneOf(ByteStream& s, std::span<const std::string> protocols);

// The responder's view of what it handles.
struct Handlers {
  std::function<bool(std::string_view)> supports;
  std::function<std::vector<std::string>()> list;  // for "ls"; may be empty
};

// As responder: answers proposals until one is supported and returns it;
// ErrTooManyProposals after kMaxUnsupportedProposals answers that were not
// a protocol.
asio::awaitable<base::Result<std::string>> Negotiate(ByteStream& s, const Handlers& h);

}  // namespace libp2p::multistream
