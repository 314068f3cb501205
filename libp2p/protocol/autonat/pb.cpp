/*
 * Encodes and decodes AutoNAT v1 messages with the core protobuf writer and field walker. Encode
 * nests the peer record (ID and addresses) in the dial field, and writes response fields only when
 * they are set. Decode walks the same nesting and requires a known type and, in a response, a
 * known status. A wire-type mismatch on a known field becomes ErrMalformed, and unknown field
 * numbers are skipped at every level.
 */
#include "libp2p/protocol/autonat/pb.h"

#include "libp2p/core/protobuf.h"

namespace libp2p::protocol::autonat::pb {

namespace {

using core::PbField;
using core::PbReader;
using core::PbWriter;

// Every Decode error is this error or a message that starts with its text.
const base::Error ErrMalformed = base::New("malformed autonat message");

// Each field of one message; a known field with another wire type makes
// the message malformed.
template <typename F>
base::Error Walk(std::span<const uint8_t> in, F&& f) {
  return core::PbEachField(in, ErrMalformed, std::forward<F>(f));
}
// Wire type 0 is a varint, 2 is length-delimited; any other type on a known field fails with
// ErrMalformed.
base::Error Want(const PbField& f, uint32_t wire) { return core::PbWant(f, wire, ErrMalformed); }

// Accepts exactly the numbers of the Status enum, so the cast below never produces an undeclared
// value.
bool KnownStatus(uint64_t v) {
  switch (v) {
    case 0:
    case 100:
    case 101:
    case 200:
    case 300:
      return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> Encode(const Message& m) {
  PbWriter w;
  // The type is always written, even kDial (0), so Decode's haveType check passes.
  w.Varint(1, static_cast<uint32_t>(m.type));
  if (m.dial) {
    PbWriter peer;
    // An empty peer ID is left out rather than written as empty bytes.
    if (!m.dial->peerId.empty()) peer.Bytes(1, m.dial->peerId);
    for (const auto& a : m.dial->addrs) peer.Bytes(2, a.Bytes());
    PbWriter dial;
    // The peer record is field 1 of the Dial message, which is field 2 of the outer message.
    dial.Bytes(1, peer.Data());
    w.Bytes(2, dial.Data());
  }
  if (m.dialResponse) {
    PbWriter r;
    r.Varint(1, static_cast<uint32_t>(m.dialResponse->status));
    if (!m.dialResponse->statusText.empty()) r.String(2, m.dialResponse->statusText);
    if (m.dialResponse->addr) r.Bytes(3, m.dialResponse->addr->Bytes());
    w.Bytes(3, r.Data());
  }
  return w.Take();
}

base::Result<Message> Decode(std::span<const uint8_t> in) {
  Message m;
  bool haveType = false;
  // haveType tells a missing type apart from kDial, since both leave m.type at 0.
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    switch (f.number) {
      case 1:
        if (auto e = Want(f, 0)) return e;
        // Only 0 (DIAL) and 1 (DIAL_RESPONSE) are defined.
        if (f.varint > 1)
          return base::Errorf("{}: unknown type {}", ErrMalformed.Message(), f.varint);
        m.type = static_cast<MessageType>(f.varint);
        haveType = true;
        return {};
      case 2: {
        if (auto e = Want(f, 2)) return e;
        // A repeated field 2 replaces the earlier dial.
        Dial d;
        auto e = Walk(f.bytes, [&](const PbField& df) -> base::Error {
          // Within the dial only the peer record (field 1) is read.
          if (df.number != 1) return {};
          if (auto e = Want(df, 2)) return e;
          return Walk(df.bytes, [&](const PbField& pf) -> base::Error {
            if (pf.number == 1) {
              if (auto e = Want(pf, 2)) return e;
              d.peerId.assign(pf.bytes.begin(), pf.bytes.end());
            } else if (pf.number == 2) {
              if (auto e = Want(pf, 2)) return e;
              // Past kMaxAddrs, further addresses are skipped without error, so an oversized DIAL
              // is cut short rather than rejected.
              if (d.addrs.size() >= kMaxAddrs) return {};
              // Addresses that do not parse are dropped; the rest keep their order.
              if (auto a = core::Multiaddr::FromBytes(pf.bytes)) d.addrs.push_back(std::move(*a));
            }
            return {};
          });
        });
        if (e) return e;
        m.dial = std::move(d);
        return {};
      }
      case 3: {
        if (auto e = Want(f, 2)) return e;
        DialResponse r;
        bool haveStatus = false;
        auto e = Walk(f.bytes, [&](const PbField& rf) -> base::Error {
          if (rf.number == 1) {
            if (auto e = Want(rf, 0)) return e;
            if (!KnownStatus(rf.varint))
              return base::Errorf("{}: unknown status {}", ErrMalformed.Message(), rf.varint);
            r.status = static_cast<Status>(rf.varint);
            haveStatus = true;
          } else if (rf.number == 2) {
            if (auto e = Want(rf, 2)) return e;
            // Status text is cut to its first 256 characters.
            r.statusText = std::string(rf.Text().substr(0, 256));
          } else if (rf.number == 3) {
            if (auto e = Want(rf, 2)) return e;
            // An unparseable address leaves addr empty instead of failing the message.
            if (auto a = core::Multiaddr::FromBytes(rf.bytes)) r.addr = std::move(*a);
          }
          return {};
        });
        if (e) return e;
        // A response must carry a status, because its default of kOk would otherwise read as
        // success.
        if (!haveStatus) return base::Errorf("{}: response without status", ErrMalformed.Message());
        m.dialResponse = std::move(r);
        return {};
      }
    }
    return {};
  });
  if (err) return err;
  if (!haveType) return base::Errorf("{}: no type", ErrMalformed.Message());
  return m;
}

}  // namespace libp2p::protocol::autonat::pb
