/*
 * Both sides of multistream-select over a ByteStream. AppendMessage frames a message, and
 * ReadMessage reads back one. ReadMessage takes the length byte by byte, so nothing past the
 * message is consumed. SelectOneOf drives the initiator: it sends the header and first proposal in
 * one write, then checks the header echo. Negotiate drives the responder: it holds its header
 * reply in a buffer and sends it with its first answer.
 */
#include "libp2p/multistream/multistream.h"

#include <array>

#include "libp2p/core/varint.h"

namespace libp2p::multistream {

const base::Error ErrNotSupported = base::New("protocols not supported");
const base::Error ErrBadHandshake = base::New("multistream: bad handshake");
const base::Error ErrMessageTooLong = base::New("multistream: message too long");
const base::Error ErrTooManyProposals = base::New("multistream: too many unsupported proposals");

namespace {

constexpr std::string_view kNa = "na";
constexpr std::string_view kLs = "ls";

// Read may return fewer bytes than asked, so this loops; on error, buf is left partly filled.
asio::awaitable<base::Error> ReadFull(ByteStream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await s.Read(buf);
    if (!n) co_return n.error();
    buf = buf.subspan(*n);
  }
  co_return base::Error();
}

// Both frames go out in one Write, so the header and first proposal leave together.
asio::awaitable<base::Error> Send(ByteStream& s, std::string_view first, std::string_view second = {}) {
  std::vector<uint8_t> out;
  AppendMessage(out, first);
  if (!second.empty()) AppendMessage(out, second);
  co_return co_await s.Write(out);
}

}  // namespace

void AppendMessage(std::vector<uint8_t>& out, std::string_view msg) {
  // The length counts the newline: "ls" is framed as varint 3, then 'l', 's', '\n'.
  core::AppendUvarint(out, msg.size() + 1);
  out.insert(out.end(), msg.begin(), msg.end());
  out.push_back('\n');
}

asio::awaitable<base::Result<std::string>> ReadMessage(ByteStream& s) {
  // Reading one byte at a time keeps body bytes in the stream until the length is known. A varint
  // still incomplete after kMaxUvarintLen bytes is rejected as too long.
  std::array<uint8_t, core::kMaxUvarintLen> lenBuf{};
  size_t have = 0;
  uint64_t len = 0;
  for (;;) {
    if (have == lenBuf.size()) co_return ErrMessageTooLong;
    if (auto err = co_await ReadFull(s, std::span(lenBuf.data() + have, 1))) co_return err;
    ++have;
    auto v = core::DecodeUvarint(std::span<const uint8_t>(lenBuf.data(), have));
    if (v) {
      len = v->value;
      break;
    }
    // Truncated only means another byte is needed; any other decode error ends the read.
    if (!base::Is(v.error(), core::ErrVarintTruncated)) co_return base::Wrap(v.error(), "multistream");
  }
  // Since the length includes '\n', message text is at most kMaxMessageSize - 1 bytes.
  if (len > kMaxMessageSize) co_return ErrMessageTooLong;
  // A zero length leaves no room for the newline, and msg.back() below needs at least one byte.
  if (len == 0) co_return base::Wrap(ErrBadHandshake, "empty message");
  std::string msg(len, '\0');
  if (auto err = co_await ReadFull(s, std::span(reinterpret_cast<uint8_t*>(msg.data()), msg.size()))) co_return err;
  if (msg.back() != '\n') co_return base::Wrap(ErrBadHandshake, "message does not end in a new line");
  msg.pop_back();
  co_return msg;
}

asio::awaitable<base::Result<std::string>> SelectOneOf(ByteStream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return base::Wrap(ErrNotSupported, "nothing to propose");
  // The header and the first proposal go out together.
  if (auto err = co_await Send(s, kProtocolId, protocols[0])) co_return err;
  auto hdr = co_await ReadMessage(s);
  if (!hdr) co_return hdr.error();
  if (*hdr != kProtocolId) co_return base::Wrapf(ErrBadHandshake, "remote speaks \"{}\"", *hdr);
  // The first proposal already went out with the header.
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      if (auto err = co_await Send(s, protocols[i])) co_return err;
    }
    auto reply = co_await ReadMessage(s);
    if (!reply) co_return reply.error();
    if (*reply == protocols[i]) co_return protocols[i];
    // Anything other than the echo or "na" is a protocol violation, and negotiation stops.
    if (*reply != kNa) co_return base::Wrapf(ErrBadHandshake, "unexpected reply \"{}\" to \"{}\"", *reply, protocols[i]);
  }
  std::string names;
  for (const auto& p : protocols) names += (names.empty() ? "" : " ") + p;
  // The protocols are joined with spaces, e.g. "protocols not supported: [/a /b]".
  co_return base::WithCause(fmt::format("protocols not supported: [{}]", names), ErrNotSupported);
}

asio::awaitable<base::Result<std::string>> Negotiate(ByteStream& s, const Handlers& h) {
  auto hdr = co_await ReadMessage(s);
  if (!hdr) co_return hdr.error();
  if (*hdr != kProtocolId) co_return base::Wrapf(ErrBadHandshake, "remote speaks \"{}\"", *hdr);
  std::vector<uint8_t> out;
  AppendMessage(out, kProtocolId);
  // refused counts messages answered without a selection, "ls" included.
  for (int refused = 0;; ++refused) {
    auto msg = co_await ReadMessage(s);
    if (!msg) co_return msg.error();
    // "ls" is never taken as a protocol, whatever supports says.
    const bool known = *msg != kLs && h.supports && h.supports(*msg);
    // With a limit of 10, refused runs 0 to 9, ten answers, and the eleventh unsupported message
    // fails. A supported protocol is still accepted at any count.
    if (!known && refused >= kMaxUnsupportedProposals) co_return ErrTooManyProposals;
    if (*msg == kLs) {
      std::vector<uint8_t> body;
      if (h.list)
        for (const auto& p : h.list()) AppendMessage(body, p);
      // The "ls" body holds each protocol framed on its own, then a closing '\n'. The whole body
      // is prefixed by its length.
      body.push_back('\n');
      core::AppendUvarint(out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    } else if (known) {
      // In the first round, the buffered header reply and this echo go out in one write.
      AppendMessage(out, *msg);
      if (auto err = co_await s.Write(out)) co_return err;
      co_return *msg;
    } else {
      AppendMessage(out, kNa);
    }
    // The header reply rides with the first answer.
    if (auto err = co_await s.Write(out)) co_return err;
    // Cleared so the header reply is sent only once.
    out.clear();
  }
}

}  // namespace libp2p::multistream
