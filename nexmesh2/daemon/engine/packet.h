// The daemon's packet engine: what moves IP packets between the TUN device
// and the peers' streams, without the host, the device or the daemon's
// wiring (those sit above it and drive it). It stands on base, the IP
// parsing of nexmesh2/protocol and the pools and maps of nexmesh2/pkgs.
//
// This header: one packet in flight, the queues between the routines, and
// the pools every packet comes from and goes back to.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/chan.h"
#include "nexmesh2/pkgs/xpool/buffer_pool.h"
#include "nexmesh2/pkgs/xpool/pool.h"
#include "nexmesh2/protocol/netip.h"

namespace nexmesh2::daemon::engine {

using protocol::Addr;
using protocol::Prefix;

// ---- protocol constants
inline constexpr std::string_view kProtocolID = "/zav2e/vpn/0.0.1";
// Longest message a peer may announce; one byte more ends its stream.
inline constexpr size_t kMaxMessageSize = 4194304;
// Longest IP packet (an IPv6 header and the largest payload it can name):
// a longer message cannot be one and is never buffered.
inline constexpr size_t kMaxPacketSize = 40 + 65535;

// ---- tuning
// Every packet queue holds this many, and so does each peer in all: what
// waits for its streams, what they were given and what their writers took.
inline constexpr size_t kQueueCapacity = 2000;
// Bytes in front of a packet bound for the TUN device (the device writes its
// virtio-net header there).
inline constexpr size_t kHeadroom = 16;

// One IP packet in flight. Toward peers Data is exactly the packet; toward
// the TUN device it has kHeadroom bytes in front of the packet.
struct Payload {
  Addr Src;
  Addr Dst;
  pkgs::xpool::Buffer Data;
};
using PayloadPtr = std::unique_ptr<Payload>;

// A bounded queue of payloads. It owns what it holds: a payload is always
// owned by exactly one queue or one routine, whatever is still queued when
// the queue goes away is freed with it, and a try-put (TryPutOrKeep) that
// finds the queue full leaves the payload with its producer, which returns
// it to the pools.
using PacketChan = base::Chan<PayloadPtr>;

// The records and buffers of one daemon's packets. Safe from any thread.
class Packets {
 public:
  Packets() : records_([] { return std::make_unique<Payload>(); }) {}
  Packets(const Packets&) = delete;
  Packets& operator=(const Packets&) = delete;

  // A record; its Data is empty.
  PayloadPtr Get() { return records_.Get(); }
  // A record with a buffer of n bytes (uninitialised).
  PayloadPtr Get(size_t n) {
    PayloadPtr p = records_.Get();
    p->Data = buffers_.Get(n);
    return p;
  }
  // The record and its buffer back.
  void Release(PayloadPtr p) {
    buffers_.Put(std::move(p->Data));
    records_.Put(std::move(p));
  }
  // The record back, its buffer kept by the caller.
  void PutRecord(PayloadPtr p) { records_.Put(std::move(p)); }
  pkgs::xpool::BufferPool& Buffers() { return buffers_; }

 private:
  pkgs::xpool::BufferPool buffers_;
  pkgs::xpool::Pool<PayloadPtr> records_;
};

}  // namespace nexmesh2::daemon::engine
