#include "nexmesh2/daemon/engine/receive.h"

#include "nexmesh2/protocol/ip.h"

namespace nexmesh2::daemon::engine {

bool Receiver::OnMessage(PayloadPtr& p) {
  const std::span<const uint8_t> pkt(p->Data.data() + kHeadroom, p->Data.size() - kHeadroom);
  auto ip = protocol::ParseIP(pkt);
  if (!ip.ok()) {
    events_.Invalid(ip.error(), pkt, false);
    pools_.Release(std::move(p));
    return true;
  }
  p->Src = Addr();
  p->Dst = (*ip)->Dst();
  const Addr src = (*ip)->Src();
  protocol::ReleaseIP(*ip);
  // Only what the peer may send from reaches the TUN device: no member
  // speaks for another member, a routed LAN or anyone outside.
  if (!sources_->Contains(src)) {
    events_.Spoofed(src, p->Dst);
    pools_.Release(std::move(p));
    return true;
  }
  return toTUN_.TryPut(p);
}

void Receiver::OnOversized(std::span<const uint8_t> head, size_t) {
  events_.Invalid(protocol::ErrInvalidIPPacket, head, true);
}

}  // namespace nexmesh2::daemon::engine
