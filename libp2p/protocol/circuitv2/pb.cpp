#include "libp2p/protocol/circuitv2/pb.h"

#include "libp2p/core/protobuf.h"

namespace libp2p::protocol::circuitv2::pb {

namespace {

using core::PbField;
using core::PbReader;
using core::PbWriter;

// Addresses a relay may list for one peer; more is a hostile message.
constexpr size_t kMaxAddrs = 64;

const base::Error ErrMalformed = base::New("malformed circuit relay message");

std::vector<uint8_t> EncodePeer(const Peer& p) {
  PbWriter w;
  w.Bytes(1, p.id);
  for (const auto& a : p.addrs) w.Bytes(2, a);
  return w.Take();
}

std::vector<uint8_t> EncodeLimit(const LimitMsg& l) {
  PbWriter w;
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

// Walks the fields of one message, calling f for each; wire types other
// than the expected one for a known field make the message malformed.
template <typename F>
base::Error Walk(std::span<const uint8_t> in, F&& f) {
  PbReader r(in);
  for (;;) {
    auto next = r.Next();
    if (!next.ok()) return base::WithCause(ErrMalformed.Message(), next.error());
    if (!*next) return {};
    if (auto err = f(**next)) return err;
  }
}

base::Error Want(const PbField& f, uint32_t wire) {
  return f.wireType == wire ? base::Error() : ErrMalformed;
}

base::Result<Peer> DecodePeer(std::span<const uint8_t> in) {
  Peer p;
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    if (f.number == 1) {
      if (auto e = Want(f, 2)) return e;
      p.id.assign(f.bytes.begin(), f.bytes.end());
    } else if (f.number == 2) {
      if (auto e = Want(f, 2)) return e;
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
      r.voucher.emplace(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
  if (err) return err;
  return r;
}

}  // namespace

const char* StatusName(uint32_t s) {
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

std::vector<uint8_t> Encode(const HopMessage& m) {
  PbWriter w;
  if (m.type) w.Varint(1, *m.type);
  if (m.peer) w.Bytes(2, EncodePeer(*m.peer));
  if (m.reservation) w.Bytes(3, EncodeReservation(*m.reservation));
  if (m.limit) w.Bytes(4, EncodeLimit(*m.limit));
  if (m.status) w.Varint(5, *m.status);
  return w.Take();
}

std::vector<uint8_t> Encode(const StopMessage& m) {
  PbWriter w;
  if (m.type) w.Varint(1, *m.type);
  if (m.peer) w.Bytes(2, EncodePeer(*m.peer));
  if (m.limit) w.Bytes(3, EncodeLimit(*m.limit));
  if (m.status) w.Varint(4, *m.status);
  return w.Take();
}

base::Result<HopMessage> DecodeHop(std::span<const uint8_t> in) {
  HopMessage m;
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    switch (f.number) {
      case 1:
        if (auto e = Want(f, 0)) return e;
        m.type = static_cast<uint32_t>(f.varint);
        return {};
      case 2: {
        if (auto e = Want(f, 2)) return e;
        auto p = DecodePeer(f.bytes);
        if (!p.ok()) return p.error();
        m.peer = std::move(*p);
        return {};
      }
      case 3: {
        if (auto e = Want(f, 2)) return e;
        auto r = DecodeReservation(f.bytes);
        if (!r.ok()) return r.error();
        m.reservation = std::move(*r);
        return {};
      }
      case 4: {
        if (auto e = Want(f, 2)) return e;
        auto l = DecodeLimit(f.bytes);
        if (!l.ok()) return l.error();
        m.limit = *l;
        return {};
      }
      case 5:
        if (auto e = Want(f, 0)) return e;
        m.status = static_cast<uint32_t>(f.varint);
        return {};
    }
    return {};
  });
  if (err) return err;
  return m;
}

base::Result<StopMessage> DecodeStop(std::span<const uint8_t> in) {
  StopMessage m;
  auto err = Walk(in, [&](const PbField& f) -> base::Error {
    switch (f.number) {
      case 1:
        if (auto e = Want(f, 0)) return e;
        m.type = static_cast<uint32_t>(f.varint);
        return {};
      case 2: {
        if (auto e = Want(f, 2)) return e;
        auto p = DecodePeer(f.bytes);
        if (!p.ok()) return p.error();
        m.peer = std::move(*p);
        return {};
      }
      case 3: {
        if (auto e = Want(f, 2)) return e;
        auto l = DecodeLimit(f.bytes);
        if (!l.ok()) return l.error();
        m.limit = *l;
        return {};
      }
      case 4:
        if (auto e = Want(f, 0)) return e;
        m.status = static_cast<uint32_t>(f.varint);
        return {};
    }
    return {};
  });
  if (err) return err;
  return m;
}

Limit ToLimit(const LimitMsg& l) {
  Limit out;
  if (l.duration) out.duration = std::chrono::seconds(*l.duration);
  if (l.data) out.data = *l.data;
  return out;
}

}  // namespace libp2p::protocol::circuitv2::pb
