// The per-peer state: a small pool of packet-protocol streams to one remote
// node, its connect through the provider service, and its send side (the
// engine's distributor) and receive checks. The packet path itself is the
// engine's; a Peer runs the streams' life cycle around it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/sync.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/host/host.h"
#include "nexmesh2/daemon/engine/distributor.h"
#include "nexmesh2/daemon/engine/packet.h"
#include "nexmesh2/daemon/engine/prefix.h"
#include "nexmesh2/daemon/engine/receive.h"
#include "nexmesh2/daemon/engine/tun_queue.h"
#include "nexmesh2/mlog/mlog.h"
#include "nexmesh2/pkgs/xmap/map.h"

namespace nexmesh2::daemon {

using engine::Addr;
using engine::PacketChan;
using engine::Payload;
using engine::PayloadPtr;
using libp2p::core::PeerId;

inline constexpr int32_t kTargetStreamNum = 5;
// At most one warning per peer this often about packets dropped for a
// source the peer may not send from.
inline constexpr std::chrono::seconds kSpoofWarnInterval{10};

class Daemon;

class Peer : public std::enable_shared_from_this<Peer>,
             private engine::DistributorEvents,
             private engine::ReceiveEvents {
 public:
  Peer(Daemon& d, PeerId id);
  ~Peer() override;

  // Asks for a stream; never blocks.
  void WriteSignal();
  // The node writer's way in: queues p for the peer's streams unless the
  // peer holds its bound of packets already (false: p stays with the
  // caller, who drops it). Kick once per batch afterwards.
  bool Admit(PayloadPtr& p) { return dist.Admit(p); }
  void Kick() { dist.Kick(); }
  // Packets waiting for a stream to take them.
  PacketChan& TUN2StreamCh() { return dist.Queue(); }
  // Packets the peer holds in all (waiting, given to streams, being written).
  size_t Held() const { return dist.Held(); }
  // The send side, where each stream attaches its lane (benchmarks attach
  // a stand-in stream of their own).
  engine::Distributor& Sender() { return dist; }
  const PeerId& ID() const { return id; }
  // True when src is one of the peer's own addresses or inside a prefix it
  // routes: the only sources a packet from this peer may carry. Lock-free.
  bool MaySendFrom(const Addr& src) const { return sources->Contains(src); }
  int32_t StreamNum() const { return streamNum.load(); }
  bool Connected() const { return lastCreateStreamState.load(); }

  // Serves one stream until it fails (inbound streams run it in the
  // handler's task, outbound ones in a task of their own).
  boost::asio::awaitable<void> streamWorker(std::shared_ptr<libp2p::host::Stream> s);

 private:
  friend class Daemon;
  friend struct PeerTestAccess;
  boost::asio::awaitable<void> streamRequest();
  boost::asio::awaitable<void> connect();
  // One tick of the relay-retiring loop: closes at most one relayed stream.
  void retireRelayed();

  // engine::DistributorEvents
  void Release(PayloadPtr p) override;
  void Dropped(PayloadPtr p) override;
  // engine::ReceiveEvents
  void Invalid(const base::Error& why, std::span<const uint8_t> packet, bool truncated) override;
  // Counts a packet dropped for its source; warns at most once per
  // kSpoofWarnInterval, with the number dropped since the last warning.
  void Spoofed(const Addr& src, const Addr& dst) override;

  base::Context ctx;
  Daemon& d;
  PeerId id;
  mlog::Logger log;
  // The daemon's queue toward the TUN device, where what arrives goes.
  engine::TUNQueue& str2tun;
  base::Once backgroundOnce;
  // Set by the first WriteSignal: the daemon's relay-retiring tick serves
  // this peer from then on.
  std::atomic<bool> ticking{false};
  std::atomic<bool> lastCreateStreamState{false};
  int32_t targetStreamNum = kTargetStreamNum;
  std::atomic<int32_t> streamNum{0};
  pkgs::xmap::Map<std::string, std::shared_ptr<libp2p::host::Stream>> streams;
  // One stream request runs at a time; signals that arrive meanwhile are
  // served by the next packet's signal.
  std::atomic<bool> requesting{false};
  // The sources this peer may send from, kept by the route table.
  std::shared_ptr<const engine::PrefixSet> sources;
  std::atomic<uint64_t> spoofed{0}, spoofWarned{0};
  std::atomic<int64_t> nextSpoofWarn{0};  // clock ticks
  // The send side: tun2str, the streams' lanes, the peer's bound.
  engine::Distributor dist{*this};
};

// "<peer.ID 12*abcdef>": the short form peer loggers are named by.
std::string ShortPeerName(const std::string& id);

}  // namespace nexmesh2::daemon
