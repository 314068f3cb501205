#include "nexmesh2/daemon/engine/distributor.h"

#include <algorithm>

namespace nexmesh2::daemon::engine {

uint32_t FlowHash(std::span<const uint8_t> p) {
  // FNV-1a over the flow's fields, then a final mix so that the low bits
  // (which pick the stream) depend on all of them.
  uint32_t h = 2166136261u;
  auto mix = [&](const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  auto ported = [](uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; };
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    mix(&p[9], 1);
    mix(&p[12], 8);
    const size_t ihl = (p[0] & 0x0f) * 4u;
    const bool fragment = (p[6] & 0x3f) != 0 || p[7] != 0;  // MF or an offset
    if (!fragment && ported(p[9]) && ihl >= 20 && p.size() >= ihl + 4) mix(&p[ihl], 4);
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    mix(&p[6], 1);
    mix(&p[8], 32);
    // Extension headers are not walked: such packets hash by addresses.
    if (ported(p[6]) && p.size() >= 44) mix(&p[40], 4);
  } else {
    mix(p.data(), std::min<size_t>(p.size(), 20));
  }
  h ^= h >> 16;
  h *= 0x45d9f3bu;
  h ^= h >> 16;
  return h;
}

void Lane::Sent(PayloadPtr p) {
  share_.fetch_sub(1, std::memory_order_relaxed);
  d_.release(std::move(p));
}

void Distributor::AddLane(std::shared_ptr<Lane> l) {
  {
    std::lock_guard lk(mu_);
    l->id_ = nextLaneId_++;
    lanes_.push_back(std::move(l));
  }
  Kick();  // packets may have waited for a first stream
}

void Distributor::RemoveLane(const std::shared_ptr<Lane>& l, std::vector<PayloadPtr> unsent) {
  {
    std::lock_guard lk(mu_);
    std::erase(lanes_, l);
    for (auto& p : unsent) l->returned_.push_back(std::move(p));
    retired_.push_back(l);
  }
  Kick();  // hands on what the stream did not get to write
}

void Distributor::Kick() {
  if (pumpReq_.fetch_add(1, std::memory_order_acq_rel) != 0) return;  // the running pass serves us
  uint32_t served = 1;
  for (;;) {
    drain();
    const uint32_t left = pumpReq_.fetch_sub(served, std::memory_order_acq_rel) - served;
    if (left == 0) return;
    served = left;
  }
}

void Distributor::drain() {
  std::array<std::shared_ptr<Lane>, kMaxLanes> ls;
  size_t n = 0;
  std::vector<std::shared_ptr<Lane>> ended;
  {
    std::lock_guard lk(mu_);
    for (const auto& l : lanes_) {
      if (n == ls.size()) break;
      ls[n++] = l;
    }
    ended.swap(retired_);
  }
  uint32_t filled = 0;  // lanes that got packets, each woken once below
  // A flow stays on the stream it started on while that stream lives, even
  // as streams come and go: moving it would let its packets overtake each
  // other across streams. fresh: newly taken from tun2str, and so subject
  // to the stream's share; what is handed on was in the peer already.
  auto place = [&](PayloadPtr p, bool fresh) {
    const uint32_t h = FlowHash(p->Data.span());
    uint64_t& owner = bucketLane_[h % kFlowBuckets];
    size_t i = 0;
    while (i < n && ls[i]->id_ != owner) i++;
    if (i == n) {
      i = LaneFor(h, n);
      owner = ls[i]->id_;
    }
    Lane& l = *ls[i];
    if (fresh && l.share_.load(std::memory_order_relaxed) >= kStreamShare) {
      held_.fetch_sub(1, std::memory_order_acq_rel);
      events_.Dropped(std::move(p));
      return;
    }
    l.share_.fetch_add(1, std::memory_order_relaxed);
    if (l.backlog_.empty() && l.q_.TryPutOrKeep(p)) {
      filled |= 1u << i;
      return;
    }
    l.backlog_.push(std::move(p));
  };
  auto handOn = [&](PayloadPtr p) {
    if (n != 0) {
      place(std::move(p), false);
    } else {
      orphans_.push(std::move(p));
    }
  };
  auto flush = [&] {
    bool left = false;
    for (size_t i = 0; i < n; ++i) {
      Lane& l = *ls[i];
      while (!l.backlog_.empty() && l.q_.TryPutOrKeep(l.backlog_.front())) {
        (void)l.backlog_.pop();
        filled |= 1u << i;
      }
      left |= !l.backlog_.empty();
    }
    return left;
  };
  // What an ended stream had not written goes first, oldest first (what its
  // writer had taken, then its lane, then its backlog): newer packets of its
  // flows are still in tun2str.
  for (auto& g : ended) {
    std::vector<PayloadPtr> returned;
    {
      std::lock_guard lk(mu_);
      returned.swap(g->returned_);
    }
    for (auto& p : returned) handOn(std::move(p));
    while (auto p = g->q_.TryTake()) handOn(std::move(*p));
    while (!g->backlog_.empty()) handOn(g->backlog_.pop());
  }
  if (n == 0) return;  // no stream yet: packets wait in tun2str
  while (!orphans_.empty()) place(orphans_.pop(), false);
  (void)flush();
  for (;;) {
    const size_t k = tun2str_.TryTakeBatch(std::span<PayloadPtr>(batch_));
    if (k == 0) break;
    for (size_t j = 0; j < k; ++j) place(std::move(batch_[j]), true);
  }
  bool left = flush();
  if (left) {
    // A full writer kicks once it has taken from its lane. Raise the flag
    // it looks at first, then look once more: a take that came before the
    // flag shows as room now, one after it sees the flag.
    stalled_.store(true, std::memory_order_seq_cst);
    left = flush();
  }
  if (!left) stalled_.store(false, std::memory_order_seq_cst);
  for (size_t i = 0; i < n; ++i)
    if (filled & (1u << i)) ls[i]->ready_();
}

}  // namespace nexmesh2::daemon::engine
