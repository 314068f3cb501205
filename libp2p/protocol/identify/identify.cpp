/*
 * Converts the identify Message to and from its protobuf form and moves one such message over a
 * stream. Send encodes the message, writes it with a length prefix, then closes its write side.
 * Receive reads one length-prefixed message of at most kMaxMessageSize bytes and hands it to
 * Decode.
 */
#include "libp2p/protocol/identify/identify.h"

#include "libp2p/core/msgio.h"
#include "libp2p/core/protobuf.h"

namespace libp2p::protocol::identify {

// Writes only the fields that are set. Absent optionals and an empty signedPeerRecord produce no
// bytes, but a set yet empty string is still written, so it decodes as set.
std::vector<uint8_t> Encode(const Message& m) {
  core::PbWriter w;
  if (m.publicKey) w.Bytes(1, m.publicKey->Bytes());
  for (const auto& a : m.listenAddrs) w.Bytes(2, a.Bytes());
  for (const auto& p : m.protocols) w.String(3, p);
  if (m.observedAddr) w.Bytes(4, m.observedAddr->Bytes());
  if (m.protocolVersion) w.String(5, *m.protocolVersion);
  if (m.agentVersion) w.String(6, *m.agentVersion);
  if (!m.signedPeerRecord.empty()) w.Bytes(8, m.signedPeerRecord);
  return w.Take();
}

base::Result<Message> Decode(std::span<const uint8_t> data) {
  Message m;
  core::PbReader r(data);
  for (;;) {
    auto f = r.Next();
    if (!f) return base::Wrap(f.error(), "identify: decode");
    if (!f->has_value()) break;
    const auto& fld = **f;
    // Every field used here is length-delimited. Other wire types are skipped rather than
    // rejected, and so are field numbers the switch does not name.
    if (fld.wireType != 2) continue;
    // A repeat of a single-valued field (1, 4, 5, 6, 8) overwrites the earlier value, while fields
    // 2 and 3 accumulate.
    switch (fld.number) {
      case 1:
        if (auto k = core::UnmarshalPublicKey(fld.bytes)) m.publicKey = *k;
        break;
      case 2:
        if (auto a = core::Multiaddr::FromBytes(fld.bytes)) m.listenAddrs.push_back(*a);
        break;
      case 3:
        m.protocols.emplace_back(fld.Text());
        break;
      case 4:
        if (auto a = core::Multiaddr::FromBytes(fld.bytes)) m.observedAddr = *a;
        break;
      case 5:
        m.protocolVersion = std::string(fld.Text());
        break;
      case 6:
        m.agentVersion = std::string(fld.Text());
        break;
      case 8:
        m.signedPeerRecord.assign(fld.bytes.begin(), fld.bytes.end());
        break;
    }
  }
  return m;
}

asio::awaitable<base::Error> Send(core::ByteStream& s, const Message& m) {
  core::MsgWriter w(s);
  if (auto err = co_await w.WriteMsg(Encode(m))) co_return base::Wrap(err, "identify: write");
  co_return co_await s.CloseWrite();
}

asio::awaitable<base::Result<Message>> Receive(core::ByteStream& s) {
  core::MsgReader r(s, kMaxMessageSize);
  auto msg = co_await r.ReadMsg();
  if (!msg) co_return base::Wrap(msg.error(), "identify: read");
  co_return Decode(*msg);
}

}  // namespace libp2p::protocol::identify
