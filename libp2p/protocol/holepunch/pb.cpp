/*
 * Turns a hole punch message into protobuf bytes and back: field 1 carries the type as a varint,
 * and field 2 repeats once for each address. Decode reads fields until the reader reports the end
 * of input.
 */
#include "libp2p/protocol/holepunch/pb.h"

#include "libp2p/core/protobuf.h"

namespace libp2p::protocol::holepunch::pb {

namespace {
const base::Error ErrMalformed = base::New("malformed hole punch message");
}

std::vector<uint8_t> Encode(const HolePunch& m) {
  core::PbWriter w;
  w.Varint(1, static_cast<uint32_t>(m.type));
  for (const auto& a : m.obsAddrs) w.Bytes(2, a.Bytes());
  return w.Take();
}

base::Result<HolePunch> Decode(std::span<const uint8_t> in) {
  HolePunch m;
  bool haveType = false;
  size_t addrs = 0;
  core::PbReader r(in);
  for (;;) {
    auto next = r.Next();
    if (!next.ok()) return base::WithCause(ErrMalformed.Message(), next.error());
    // An empty result marks the end of input; fields with other numbers are skipped.
    if (!*next) break;
    const auto& f = **next;
    if (f.number == 1) {
      if (f.wireType != 0) return ErrMalformed;
      if (f.varint != uint64_t(Type::kConnect) && f.varint != uint64_t(Type::kSync))
        return base::Errorf("{}: unknown type {}", ErrMalformed.Message(), f.varint);
      m.type = static_cast<Type>(f.varint);
      haveType = true;
    } else if (f.number == 2) {
      if (f.wireType != 2) return ErrMalformed;
      // The count includes entries that fail to parse below, so 33 field-2 entries fail even if
      // most of them would be dropped.
      if (++addrs > kMaxAddrs)
        return base::Errorf("{}: too many addresses", ErrMalformed.Message());
      if (auto a = core::Multiaddr::FromBytes(f.bytes)) m.obsAddrs.push_back(std::move(*a));
    }
  }
  if (!haveType) return base::Errorf("{}: no type", ErrMalformed.Message());
  return m;
}

}  // namespace libp2p::protocol::holepunch::pb
