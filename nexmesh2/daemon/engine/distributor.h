// A peer's send side: the packets the node writer routes to the peer, spread
// over the peer's streams by flow, and bounded.
//
//   node writer ──Admit──▶ tun2str ──Kick (a pass)──▶ lane of the flow's stream
//     ──TakeBatch──▶ the stream's writer ──Sent──▶ gone
//
// Bounds: the peer holds at most kQueueCapacity packets in all (waiting in
// tun2str, in its streams' lanes and backlogs, taken by their writers);
// past that Admit refuses, and the node writer drops. One stream holds at
// most kStreamShare of the new packets: a stalled stream's flows are dropped
// there, and the other streams' flows go on.
//
// Order: a flow keeps to the stream it started on while that stream lives,
// so its packets never overtake each other. Behind a full lane it waits in
// that lane's backlog, holding back nothing of the other streams' flows. A
// stream that ends hands on everything its writer had not begun and its
// lane held, in order and ahead of anything newer; only the packet being
// written when it broke is lost. With no stream left they wait for the next.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "nexmesh2/daemon/engine/codec.h"
#include "nexmesh2/daemon/engine/packet.h"

namespace nexmesh2::daemon::engine {

// Packets handed to one stream's writer and not yet taken.
inline constexpr size_t kLaneCapacity = 512;
// New packets one stream may hold (lane, backlog, taken by its writer).
inline constexpr size_t kStreamShare = kQueueCapacity / 2;
// Packets a pass moves per claim on tun2str.
inline constexpr size_t kPacketBatch = 128;
// Streams of one peer that flows are spread over (a peer settles at six).
inline constexpr size_t kMaxLanes = 16;
// Flow buckets of one peer; a bucket keeps to the stream it was first given
// until that stream ends.
inline constexpr size_t kFlowBuckets = 256;

// A hash of the packet's flow: addresses, protocol and, for TCP, UDP and
// SCTP packets that are not fragments, the ports. Every packet of one
// connection (and every fragment of one datagram) hashes alike.
uint32_t FlowHash(std::span<const uint8_t> pkt);

// The stream (among n) that a flow of this hash is first given to.
inline size_t LaneFor(uint32_t flowHash, size_t n) { return (flowHash / kFlowBuckets) % n; }

// Where a distributor's packets go when it is done with them.
class DistributorEvents {
 public:
  virtual ~DistributorEvents() = default;
  // Sent, or lost as the packet a broken stream was writing.
  virtual void Release(PayloadPtr p) = 0;
  // Refused for want of room in its stream's share (the node writer's own
  // refusals are its to report).
  virtual void Dropped(PayloadPtr p) = 0;
};

// Packets waiting for room, oldest first; a fixed ring made on first use.
class Backlog {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  // The owner keeps at most kQueueCapacity in it.
  void push(PayloadPtr p) {
    if (ring_.empty()) ring_.resize(kQueueCapacity);
    ring_[(head_ + n_++) % ring_.size()] = std::move(p);
  }
  PayloadPtr& front() { return ring_[head_]; }
  PayloadPtr pop() {
    PayloadPtr p = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    n_--;
    return p;
  }

 private:
  std::vector<PayloadPtr> ring_;
  size_t head_ = 0, n_ = 0;
};

class Distributor;

// One stream's send side: what the distributor gave the stream, as its
// writer's packet source.
class Lane final : public PacketSource {
 public:
  // ready wakes the stream's writer; it is called after packets were put in
  // the lane, from any thread, and must not block.
  Lane(Distributor& d, std::function<void()> ready) : d_(d), ready_(std::move(ready)) {}

  size_t TakeBatch(std::span<PayloadPtr> out) override { return q_.TryTakeBatch(out); }
  void Sent(PayloadPtr p) override;
  // Packets of this stream not yet sent.
  size_t Share() const { return share_.load(std::memory_order_relaxed); }
  // Packets in the lane, not yet taken.
  size_t Queued() const { return q_.Size(); }

 private:
  friend class Distributor;
  Distributor& d_;
  std::function<void()> ready_;
  uint64_t id_ = 0;  // set by the distributor, unique among its lanes, never 0
  PacketChan q_{kLaneCapacity};
  // Packets of this stream's flows that found q_ full; only the running
  // pass touches it.
  Backlog backlog_;
  std::atomic<size_t> share_{0};
  // What its writer took and never began, once the stream ended (under the
  // distributor's lock).
  std::vector<PayloadPtr> returned_;
};

class Distributor {
 public:
  explicit Distributor(DistributorEvents& events) : events_(events) {}
  Distributor(const Distributor&) = delete;
  Distributor& operator=(const Distributor&) = delete;

  // The node writer: queues p unless the peer already holds kQueueCapacity
  // packets; false leaves p with the caller.
  bool Admit(PayloadPtr& p) {
    if (held_.fetch_add(1, std::memory_order_acq_rel) >= kQueueCapacity) {
      held_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    if (tun2str_.TryPutOrKeep(p)) return true;
    held_.fetch_sub(1, std::memory_order_acq_rel);  // closed
    return false;
  }
  // Moves what waits to the streams' lanes. Call after admitting (once per
  // batch is enough) and whenever streams come or go; from any thread, never
  // blocks. Concurrent calls fold into one pass that runs until no call is
  // left unserved.
  void Kick();
  // A writer took from its lane: when the distributor holds packets back
  // for want of room, a pass lets them in. Never call with a lock held that
  // a writer takes (a pass wakes writers).
  void Took() {
    if (stalled_.load(std::memory_order_seq_cst)) Kick();
  }
  void AddLane(std::shared_ptr<Lane> l);
  // The lane's stream ended. unsent: what its writer took and never began,
  // oldest first; it and the lane's packets are handed on by the next pass.
  void RemoveLane(const std::shared_ptr<Lane>& l, std::vector<PayloadPtr> unsent);

  // Packets the peer holds.
  size_t Held() const { return held_.load(std::memory_order_acquire); }
  bool Stalled() const { return stalled_.load(std::memory_order_seq_cst); }
  // Where admitted packets wait for a pass.
  PacketChan& Queue() { return tun2str_; }

 private:
  friend class Lane;
  void release(PayloadPtr p) {
    held_.fetch_sub(1, std::memory_order_acq_rel);
    events_.Release(std::move(p));
  }
  void drain();

  DistributorEvents& events_;
  std::atomic<size_t> held_{0};
  PacketChan tun2str_{kQueueCapacity};

  std::mutex mu_;
  // The running streams' lanes, in the order they started.
  std::vector<std::shared_ptr<Lane>> lanes_ BASE_GUARDED_BY(mu_);
  uint64_t nextLaneId_ BASE_GUARDED_BY(mu_) = 1;
  // Lanes whose stream ended, with what they held; the next pass hands it on.
  std::vector<std::shared_ptr<Lane>> retired_ BASE_GUARDED_BY(mu_);
  // Kick calls not yet served; the caller that raises it from zero runs the
  // pass, so one pass runs at a time.
  std::atomic<uint32_t> pumpReq_{0};
  // Only the running pass touches these: the stream (lane id) of each flow
  // bucket (0 while unassigned), its batch taken from tun2str, and what
  // ended streams left while no stream was there to take it.
  std::array<uint64_t, kFlowBuckets> bucketLane_{};
  std::array<PayloadPtr, kPacketBatch> batch_;
  Backlog orphans_;
  // Set while backlogs wait for room, so that writers kick after taking.
  std::atomic<bool> stalled_{false};
};

}  // namespace nexmesh2::daemon::engine
