// Hostile stream bytes into the packet protocol's decoder, in pieces of the
// sizes the input picks and with a handler that now and then has no room:
// it must never read or write out of bounds, take bytes after an error, or
// lose or change a message; every message it delivers re-encodes to exactly
// the bytes it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nexmesh2/daemon/engine/codec.h"

namespace {

using namespace nexmesh2::daemon::engine;

class Handler final : public MessageHandler {
 public:
  explicit Handler(Packets& pools) : pools_(pools) {}
  bool OnMessage(PayloadPtr& p) override {
    if (refuse) {
      refuse = false;
      return false;
    }
    if (p->Data.size() < kHeadroom) std::abort();
    const size_t n = p->Data.size() - kHeadroom;
    uint8_t hdr[kMaxVarintLen];
    wire.insert(wire.end(), hdr, hdr + PutUvarint(hdr, n));
    wire.insert(wire.end(), p->Data.data() + kHeadroom, p->Data.data() + p->Data.size());
    pools_.Release(std::move(p));
    return true;
  }
  void OnOversized(std::span<const uint8_t> head, size_t size) override {
    if (size <= kMaxPacketSize || size > kMaxMessageSize || head.size() > size) std::abort();
    oversized = true;
  }
  bool refuse = false;
  bool oversized = false;
  std::vector<uint8_t> wire;  // the delivered messages, encoded again

 private:
  Packets& pools_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte: the piece size, and how often the handler is full.
  const size_t piece = (data[0] & 0x1f) + 1;
  const unsigned refuseEvery = data[0] >> 5;
  std::span<const uint8_t> in(data + 1, size - 1);
  Packets pools;
  Handler h(pools);
  Decoder dec(pools, h);
  size_t taken = 0;
  unsigned round = 0;
  while (taken < in.size()) {
    if (refuseEvery && ++round % refuseEvery == 0) h.refuse = true;
    const size_t k = std::min(piece, in.size() - taken);
    auto t = dec.Push(in.subspan(taken, k));
    if (t.n > k) std::abort();
    taken += t.n;
    if (dec.Err()) {
      if (dec.Push(in.subspan(taken)).n != 0) std::abort();  // nothing after an error
      break;
    }
    if (t.pause) {
      if (!dec.Holding()) std::abort();
      h.refuse = false;
      if (!dec.Retry() || dec.Holding()) std::abort();
    } else if (t.n != k) {
      std::abort();  // without a pause, everything is taken
    }
  }
  // What was delivered is what was taken, up to the message in progress.
  if (!h.oversized && !h.wire.empty() &&
      (h.wire.size() > taken || std::memcmp(h.wire.data(), in.data(), h.wire.size()) != 0))
    std::abort();
  return 0;
}
