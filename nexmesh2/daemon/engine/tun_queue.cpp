/*
 * Keeps the list of readers waiting for room, and stores the list's size in `waiting_` after each
 * change so Notify can skip the lock while it is zero.
 */
#include "nexmesh2/daemon/engine/tun_queue.h"

#include <algorithm>

namespace nexmesh2::daemon::engine {

void Room::Wait(RoomWaiter& w) {
  std::lock_guard lk(mu_);
  // A reader that registers twice is kept once, so it is woken once.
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

}  // namespace nexmesh2::daemon::engine
