// Just enough protobuf wire format for the small libp2p messages (keys,
// Noise payload, identify): varint and length-delimited fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace libp2p::core {

class PbWriter {
 public:
  void Varint(uint32_t field, uint64_t v);
  void Bytes(uint32_t field, std::span<const uint8_t> b);
  void String(uint32_t field, std::string_view s) {
    Bytes(field, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  std::vector<uint8_t>& Data() { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

struct PbField {
  uint32_t number;
  uint32_t wireType;  // 0 varint, 1 fixed64, 2 bytes, 5 fixed32
  uint64_t varint;    // for wire type 0
  std::span<const uint8_t> bytes;  // for wire type 2
  std::string_view Text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// Walks the fields of one message; unknown fields can simply be ignored.
class PbReader {
 public:
  explicit PbReader(std::span<const uint8_t> in) : in_(in) {}
  // nullopt at the end; an error for malformed input.
  base::Result<std::optional<PbField>> Next();

 private:
  std::span<const uint8_t> in_;
};

// Calls f for each field of one message until f returns an error; broken
// framing is `malformed`, with the reader's error as its cause.
template <typename F>
base::Error PbEachField(std::span<const uint8_t> in, const base::Error& malformed, F&& f) {
  PbReader r(in);
  for (;;) {
    auto next = r.Next();
    if (!next.ok()) return base::WithCause(malformed.Message(), next.error());
    if (!*next) return {};
    if (auto err = f(**next)) return err;
  }
}

// `malformed` unless the field has the wire type a known field must have.
inline base::Error PbWant(const PbField& f, uint32_t wire, const base::Error& malformed) {
  return f.wireType == wire ? base::Error() : malformed;
}

}  // namespace libp2p::core
