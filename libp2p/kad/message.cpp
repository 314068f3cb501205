/*
 * Turns a Message into protobuf bytes and back with PbWriter and PbReader. Encode writes fields in
 * a fixed order and leaves out every value equal to its default, so decoding an absent field gives
 * the same value back. Decode reads field by field until the reader reports the end. It fails the
 * whole message on broken framing or a wrong wire type for type, key, record or a peer list. It
 * ignores unknown fields and quietly drops extra or unparsable peers and addresses. DecodePeer
 * handles one peer entry for both peer lists.
 */
#include "libp2p/kad/message.h"

#include "libp2p/core/protobuf.h"

namespace libp2p::kad {

// Every decode failure returns this error, or wraps a reader error with its message.
const base::Error ErrBadMessage = base::New("malformed dht message");

namespace {

// Field numbers not listed here reach the default case of Decode and are ignored.
enum Field : uint32_t {
  kType = 1,
  kKey = 2,
  kRecord = 3,
  kCloserPeers = 8,
  kProviderPeers = 9,
  kClusterLevel = 10,
};

std::vector<uint8_t> EncodePeer(const PeerInfo& p) {
  core::PbWriter w;
  w.Bytes(1, p.id.Bytes());
  for (const auto& a : p.addrs) w.Bytes(2, a.Bytes());
  // Left out when kNotConnected, which is what DecodePeer assumes when the field is absent.
  if (p.connection != ConnectionType::kNotConnected) w.Varint(3, uint64_t(p.connection));
  return w.Take();
}

// nullopt for an entry to skip (bad id); an error for broken framing.
base::Result<std::optional<PeerInfo>> DecodePeer(std::span<const uint8_t> in) {
  core::PbReader r(in);
  PeerInfo p;
  bool idOk = false;
  for (;;) {
    auto f = r.Next();
    // An error from Next means broken framing; an empty optional means the input ended cleanly.
    if (!f) return base::Wrap(f.error(), ErrBadMessage.Message());
    if (!*f) break;
    const auto& fld = **f;
    // When an entry repeats its id field, idOk follows the last one, so a good id followed by a
    // bad one still skips the entry.
    if (fld.number == 1 && fld.wireType == 2) {
      auto id = core::PeerId::FromBytes(fld.bytes);
      idOk = bool(id);
      if (id) p.id = std::move(*id);
    } else if (fld.number == 2 && fld.wireType == 2) {
      // The cap counts only parsed addresses, because an address that fails to parse is never
      // pushed.
      if (p.addrs.size() >= kMaxAddrsPerPeer) continue;
      if (auto a = core::Multiaddr::FromBytes(fld.bytes)) p.addrs.push_back(std::move(*a));
    } else if (fld.number == 3 && fld.wireType == 0) {
      // Values above 3 would be outside ConnectionType, so they fall back to kNotConnected instead
      // of failing the entry.
      p.connection = fld.varint <= 3 ? ConnectionType(fld.varint) : ConnectionType::kNotConnected;
    }
  }
  if (!idOk) return std::optional<PeerInfo>();
  return std::optional<PeerInfo>(std::move(p));
}

}  // namespace

std::vector<uint8_t> Encode(const Message& m) {
  core::PbWriter w;
  // Type 0 is left off the wire; Decode then keeps the default kPutValue.
  if (m.type != MessageType::kPutValue) w.Varint(kType, uint64_t(m.type));
  if (!m.key.empty()) w.Bytes(kKey, m.key);
  if (!m.record.empty()) w.Bytes(kRecord, m.record);
  for (const auto& p : m.closerPeers) w.Bytes(kCloserPeers, EncodePeer(p));
  for (const auto& p : m.providerPeers) w.Bytes(kProviderPeers, EncodePeer(p));
  // int32 on the wire: negative values are ten-byte varints.
  if (m.clusterLevelRaw != 0) w.Varint(kClusterLevel, uint64_t(int64_t(m.clusterLevelRaw)));
  return w.Take();
}

base::Result<Message> Decode(std::span<const uint8_t> in) {
  // Checked before any parsing, so an oversized input costs nothing to reject.
  if (in.size() > kMaxMessageSize) return ErrBadMessage;
  core::PbReader r(in);
  Message m;
  for (;;) {
    auto f = r.Next();
    if (!f) return base::Wrap(f.error(), ErrBadMessage.Message());
    if (!*f) break;
    const auto& fld = **f;
    switch (fld.number) {
      case kType:
        // Anything above kPing (5) is refused, for example type 9.
        if (fld.wireType != 0 || fld.varint > uint64_t(MessageType::kPing)) return ErrBadMessage;
        m.type = MessageType(fld.varint);
        break;
      case kClusterLevel:
        // Truncating to 32 bits undoes the sign extension: -1 arrives as 0xFFFFFFFFFFFFFFFF and
        // becomes 0xFFFFFFFF, then -1. A wrong wire type is ignored rather than rejected.
        if (fld.wireType == 0) m.clusterLevelRaw = int32_t(uint32_t(fld.varint));
        break;
      case kKey:
        if (fld.wireType != 2) return ErrBadMessage;
        m.key.assign(fld.bytes.begin(), fld.bytes.end());
        break;
      case kRecord:
        if (fld.wireType != 2) return ErrBadMessage;
        m.record.assign(fld.bytes.begin(), fld.bytes.end());
        break;
      case kCloserPeers:
      case kProviderPeers: {
        if (fld.wireType != 2) return ErrBadMessage;
        auto& list = fld.number == kCloserPeers ? m.closerPeers : m.providerPeers;
        // Once a list is full, further entries are not decoded at all, so a broken entry past the
        // cap does not fail the message.
        if (list.size() >= kMaxPeersPerList) break;
        auto p = DecodePeer(fld.bytes);
        // Broken framing inside an entry fails the message; an entry with a bad id comes back
        // empty and is skipped.
        if (!p) return p.error();
        if (*p) list.push_back(std::move(**p));
        break;
      }
      default:
        break;
    }
  }
  return m;
}

}  // namespace libp2p::kad
