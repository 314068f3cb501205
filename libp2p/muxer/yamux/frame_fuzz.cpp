// Hostile bytes from the remote into the frame reader and the session state
// machine, with the application reading, writing and accepting in between.
// Whatever arrives, nothing may crash, and everything we queue for the wire
// must itself parse as valid frames.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "libp2p/muxer/yamux/frame.h"
#include "libp2p/muxer/yamux/session_state.h"

namespace yamux = libp2p::muxer::yamux;

namespace {

struct NoEvents : yamux::Events {
  void StreamChanged(uint32_t) override {}
  void SessionChanged() override {}
  void OutputReady() override {}
};

void CheckOutput(const std::vector<uint8_t>& out) {
  yamux::FrameReader r(out.size() + 1);
  auto w = r.Writable();
  std::copy(out.begin(), out.end(), w.begin());
  r.Commit(out.size());
  for (;;) {
    auto p = r.Next();
    if (!p.ok()) std::abort();  // we produced a malformed frame
    if (!*p) break;
  }
  if (r.Buffered() != 0 || r.InPayload()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: role and piece size; the rest is the remote's byte stream.
  const bool client = data[0] & 1;
  const size_t piece = 1 + (data[0] >> 1);
  data += 1;
  size -= 1;

  NoEvents ev;
  yamux::Config cfg;
  cfg.max_window = 1 << 20;
  cfg.accept_backlog = 8;
  yamux::SessionState st(client ? yamux::Role::kClient : yamux::Role::kServer, cfg, ev);
  yamux::FrameReader reader(64);
  std::vector<uint32_t> streams;
  std::vector<uint8_t> out, buf(4096);
  auto now = yamux::TimePoint{};

  if (size > 0 && (data[0] & 0x80)) {
    auto id = st.Open();
    if (id.ok() && id->has_value()) streams.push_back(**id);
    st.StartPing(now);
  }
  for (size_t at = 0; at < size && !st.IsShutdown();) {
    auto w = reader.Writable();
    size_t n = std::min<size_t>({piece, w.size(), size - at});
    std::copy(data + at, data + at + n, w.begin());
    reader.Commit(n);
    at += n;
    now += std::chrono::milliseconds(1);
    for (;;) {
      auto p = reader.Next();
      if (!p.ok()) {
        st.OnMalformed(p.error());
        break;
      }
      if (!*p) break;
      if (st.OnPiece(**p, now)) break;
    }
    // The application side: accept, read, answer, sometimes close or reset.
    if (auto a = st.Accept(); a.ok() && a->has_value()) streams.push_back(**a);
    for (size_t i = 0; i < streams.size(); ++i) {
      uint32_t id = streams[i];
      (void)st.Read(id, buf, now);
      uint8_t op = data[(at + i) % size];
      if (op % 5 == 0) (void)st.Write(id, std::span<const uint8_t>(data, std::min<size_t>(size, 300)));
      if (op % 11 == 0) (void)st.CloseWrite(id);
      if (op % 13 == 0) st.Reset(id);
      if (op % 17 == 0) {
        st.Release(id);
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
    if (st.TakeOutput(out)) CheckOutput(out);
  }
  for (uint32_t id : streams) st.Release(id);
  if (st.TakeOutput(out)) CheckOutput(out);
  return 0;
}
