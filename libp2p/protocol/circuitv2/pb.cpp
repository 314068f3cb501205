/*
 * Encodes and decodes circuit relay v2 hop and stop messages as protobuf, using core's PbWriter
 * and field walker. Encoders write only the fields that are set, and encode nested peer,
 * reservation and limit messages first before writing them as bytes fields. Decoders walk the
 * fields, skip unknown numbers and turn a known number with the wrong wire type, or too many
 * addresses, into ErrMalformed. One template pair serves both hop and stop messages, shifting the
 * limit and status numbers by whether the type has a reservation member. ToLimit converts the wire
 * limit into the Limit the rest of the stack uses.
 */
#include "libp2p/protocol/circuitv2/pb.h"

#include "libp2p/core/protobuf.h"

namespace libp2p::protocol::circuitv2::pb {

namespace {

using core::PbField;
using core::PbReader;
using core::PbWriter;

// Addresses a relay may list for one peer; more is a hostile message.
constexpr size_t kMaxAddrs = 64;

// The one error this file produces for bad input; the field walker and Want are both given it as
// the error to return.
const base::Error ErrMalformed = base::New("malformed circuit relay message");

// The id is always written as field 1, even when empty; each address becomes its own field 2, in
// order.
std::vector<uint8_t> EncodePeer(const Peer& p) {
  PbWriter w;
  w.Bytes(1, p.id);
  for (const auto& a : p.addrs) w.Bytes(2, a);
  return w.Take();
}

std::vector<uint8_t> EncodeLimit(const LimitMsg& l) {
  PbWriter w;
  // Presence decides, not value: a duration set to 0 is still written, and decodes back as set.
  if (l.duration) w.Varint(1, *l.duration);
  if (l.data) w.Varint(2, *l.data);
  return w.Take();
}

std::vector<uint8_t> EncodeReservation(const ReservationMsg& r) {
  PbWriter w;
  if (r.expire) w.Varint(1, *r.expire);
  for (const auto& a : r.addrs) w.Bytes(2, a);
  if (r.voucher) w.Bytes(3, *r.voucher);
  return w.Take();
}

// Each field of one message; a known field with another wire type makes
// the message malformed.
template <typename F>
base::Error Walk(std::span<const uint8_t> in, F&& f) {
  return core::PbEachField(in, ErrMalformed, std::forward<F>(f));
}
// Protobuf wire type 0 is a varint and 2 is length-delimited; any other wire type on the field
// fails with ErrMalformed.
base::Error Want(const PbField& f, uint32_t wire) { return core::PbWant(f, wire, ErrMalformed); }

base::Result<Peer> DecodePeer(std::span<const uint8_t> in) {
  Peer p;
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    if (f.number == 1) {
      if (auto e = Want(f, 2)) return e;
      // assign replaces, so when the id field repeats the last one wins.
      p.id.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2) {
      if (auto e = Want(f, 2)) return e;
      // The check comes before the push, so a 65th address fails the whole message rather than
      // being dropped.
      if (p.addrs.size() >= kMaxAddrs) return ErrMalformed;
      p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  if (err) return err;
  return p;
}

base::Result<LimitMsg> DecodeLimit(std::span<const uint8_t> in) {
  LimitMsg l;
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    if (f.number == 1) {
      if (auto e = Want(f, 0)) return e;
      // Narrowed to the 32 bits of LimitMsg::duration.
      l.duration = static_cast<uint32_t>(f.varint);
    } else if (f.number == 2) {
      if (auto e = Want(f, 0)) return e;
      l.data = f.varint;
    }
    return {};
  });
  if (err) return err;
  return l;
}

base::Result<ReservationMsg> DecodeReservation(std::span<const uint8_t> in) {
  ReservationMsg r;
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    if (f.number == 1) {
      if (auto e = Want(f, 0)) return e;
      r.expire = f.varint;
    } else if (f.number == 2) {
      if (auto e = Want(f, 2)) return e;
      if (r.addrs.size() >= kMaxAddrs) return ErrMalformed;
      r.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 3) {
      if (auto e = Want(f, 2)) return e;
      // A repeated voucher replaces the earlier one.
      r.voucher.emplace(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  if (err) return err;
  return r;
}

// Used for type and status, both 32-bit members, so the varint is narrowed the same way.
base::Error TakeVarint(const PbField& f, std::optional<uint32_t>& out) {
  if (auto e = Want(f, 0)) return e;
  out = static_cast<uint32_t>(f.varint);
  return {};
}

// Decodes the bytes with the given nested decoder and passes its error on unchanged; a repeated
// nested field replaces the earlier value.
template <typename T, typename Decode>
base::Error TakeNested(const PbField& f, std::optional<T>& out, Decode decode) {
  if (auto e = Want(f, 2)) return e;
  auto v = decode(f.bytes);
  if (!v.ok()) return v.error();
  out = std::move(*v);
  return {};
}

// Hop and stop messages have one shape: type 1, peer 2, then a reservation
// (hop messages only), the limit and the status, numbered on from 3.
template <typename M>
constexpr bool kHasReservation = requires(M m) { m.reservation; };

// HopMessage puts limit at 4 and status at 5; StopMessage, with no reservation, puts them at 3 and
// 4.
template <typename M>
constexpr uint32_t kLimitField = kHasReservation<M> ? 4 : 3;

template <typename M>
std::vector<uint8_t> EncodeMessage(const M& m) {
  // Fields go out in increasing number order: type, peer, reservation, limit, status.
  PbWriter w;
  if (m.type) w.Varint(1, *m.type);
  if (m.peer) w.Bytes(2, EncodePeer(*m.peer));
  // Must be if constexpr: StopMessage has no reservation member, so the branch may only be
  // compiled for hop messages.
  if constexpr (kHasReservation<M>) {
    if (m.reservation) w.Bytes(3, EncodeReservation(*m.reservation));
  }
  if (m.limit) w.Bytes(kLimitField<M>, EncodeLimit(*m.limit));
  if (m.status) w.Varint(kLimitField<M> + 1, *m.status);
  return w.Take();
}

template <typename M>
base::Result<M> DecodeMessage(std::span<const uint8_t> in) {
  M m;
  // Field 3 means reservation in a hop message and limit in a stop message; numbers matching
  // nothing, such as 6, fall through and are ignored.
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    if (f.number == 1) return TakeVarint(f, m.type);
    if (f.number == 2) return TakeNested(f, m.peer, DecodePeer);
    if constexpr (kHasReservation<M>) {
      if (f.number == 3) return TakeNested(f, m.reservation, DecodeReservation);
    }
    if (f.number == kLimitField<M>) return TakeNested(f, m.limit, DecodeLimit);
    if (f.number == kLimitField<M> + 1) return TakeVarint(f, m.status);
    return {};
  });
  if (err) return err;
  return m;
}

}  // namespace

const char* StatusName(uint32_t s) {
  // Any uint32 may come in; values with no enumerator, such as 300, fall out of the switch to
  // "UNKNOWN".
  switch (static_cast<Status>(s)) {
    case Status::kUnused:
      return "UNUSED";
    case Status::kOk:
      return "OK";
    case Status::kReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Status::kConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::kNoReservation:
      return "NO_RESERVATION";
    case Status::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

std::vector<uint8_t> Encode(const HopMessage& m) { return EncodeMessage(m); }
std::vector<uint8_t> Encode(const StopMessage& m) { return EncodeMessage(m); }
base::Result<HopMessage> DecodeHop(std::span<const uint8_t> in) { return DecodeMessage<HopMessage>(in); }
base::Result<StopMessage> DecodeStop(std::span<const uint8_t> in) { return DecodeMessage<StopMessage>(in); }

// A zero duration or data stays set here; Limit::Limited treats it as no limit.
Limit ToLimit(const LimitMsg& l) {
  Limit out;
  if (l.duration) out.duration = std::chrono::seconds(*l.duration);
  if (l.data) out.data = *l.data;
  return out;
}

}  // namespace libp2p::protocol::circuitv2::pb
