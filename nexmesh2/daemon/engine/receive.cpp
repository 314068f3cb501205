#include "nexmesh2/daemon/engine/receive.h"

#include <algorithm>

#include "nexmesh2/protocol/ip.h"

namespace nexmesh2::daemon::engine {

void Room::Wait(RoomWaiter& w) {
  std::lock_guard lk(mu_);
  if (std::find(waiters_.begin(), waiters_.end(), &w) == waiters_.end()) waiters_.push_back(&w);
  waiting_.store(waiters_.size(), std::memory_order_seq_cst);
}

void Room::Cancel(RoomWaiter& w) {
  std::lock_guard lk(mu_);
  std::erase(waiters_, &w);
  waiting_.store(waiters_.size(), std::memory_order_seq_cst);
}

void Room::wake() {
  std::lock_guard lk(mu_);
  for (RoomWaiter* w : waiters_) w->RoomMade();
  waiters_.clear();
  waiting_.store(0, std::memory_order_seq_cst);
}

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
  return toTUN_.TryPutOrKeep(p);
}

void Receiver::OnOversized(std::span<const uint8_t> head, size_t) {
  events_.Invalid(protocol::ErrInvalidIPPacket, head, true);
}

}  // namespace nexmesh2::daemon::engine
