/*
 * Reads and writes protobuf wire format for small messages. PbWriter appends tagged fields to one
 * growing buffer. PbReader takes one field per call and narrows in_ past it, so the next call
 * starts at the following tag. Varints are read with a local decoder, because protobuf allows
 * ten-byte and non-minimal forms that DecodeUvarint refuses.
 */
#include "libp2p/core/protobuf.h"

#include "libp2p/core/varint.h"

namespace libp2p::core {

namespace {
// Protobuf varints may take 10 bytes and need not be minimal.
base::Result<Uvarint> PbVarint(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    // Example: bytes 0xac 0x02 give 0x2c | (0x02 << 7) = 300, with size 2.
    v |= uint64_t(in[i] & 0x7f) << (7 * i);
    if (in[i] < 0x80) return Uvarint{v, i + 1};
  }
  return base::New("protobuf: bad varint");
}
}  // namespace

void PbWriter::Varint(uint32_t field, uint64_t v) {
  // Wire type 0 sits in the low three bits, so the tag is just the field number shifted left by
  // three.
  AppendUvarint(out_, uint64_t(field) << 3);
  uint8_t buf[10];
  size_t n = 0;
  // Seven bits per byte, low bits first, with the high bit marking that more follow; a uint64
  // needs at most ten bytes, which buf holds.
  while (v >= 0x80) {
    buf[n++] = uint8_t(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = uint8_t(v);
  out_.insert(out_.end(), buf, buf + n);
}

void PbWriter::Bytes(uint32_t field, std::span<const uint8_t> b) {
  AppendUvarint(out_, (uint64_t(field) << 3) | 2);
  AppendUvarint(out_, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

base::Result<std::optional<PbField>> PbReader::Next() {
  if (in_.empty()) return std::optional<PbField>();
  auto tag = PbVarint(in_);
  if (!tag) return tag.error();
  in_ = in_.subspan(tag->size);
  PbField f{};
  f.number = uint32_t(tag->value >> 3);
  f.wireType = uint32_t(tag->value & 7);
  // Field number 0 is reserved in protobuf, so such a tag is rejected.
  if (f.number == 0) return base::New("protobuf: field number 0");
  switch (f.wireType) {
    case 0: {
      auto v = PbVarint(in_);
      if (!v) return v.error();
      f.varint = v->value;
      in_ = in_.subspan(v->size);
      break;
    }
    case 1:
    case 5: {
      size_t n = f.wireType == 1 ? 8 : 4;
      if (in_.size() < n) return base::New("protobuf: truncated fixed field");
      // Fixed fields come back as raw bytes in f.bytes and are not decoded into f.varint.
      f.bytes = in_.first(n);
      in_ = in_.subspan(n);
      break;
    }
    case 2: {
      auto len = PbVarint(in_);
      if (!len) return len.error();
      in_ = in_.subspan(len->size);
      // The length is checked before narrowing, so a length beyond what remains fails instead of
      // reading past the span.
      if (len->value > in_.size()) return base::New("protobuf: truncated length-delimited field");
      f.bytes = in_.first(len->value);
      in_ = in_.subspan(len->value);
      break;
    }
    default:
      return base::Errorf("protobuf: unsupported wire type {}", f.wireType);
  }
  return std::optional<PbField>(f);
}

}  // namespace libp2p::core
