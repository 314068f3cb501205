// The three packet routines between the TUN device and the peers' queues.
#include <fmt/ranges.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

#include "nexmesh2/daemon/daemon_impl.h"
#include "nexmesh2/device/offload.h"
#include "nexmesh2/protocol/ip.h"

namespace nexmesh2::daemon {

namespace {

bool IsMulticast(const Addr& a) {
  auto b = a.Bytes();
  if (a.Is4()) return (b[0] & 0xf0) == 0xe0;
  if (a.Is6()) return b[0] == 0xff;
  return false;
}

}  // namespace

// Packet bytes as the warning prints them: "[69 0 0 20 ...]".
std::string PacketText(std::span<const uint8_t> b) {
  return fmt::format("[{}]", fmt::join(b, " "));
}

void Daemon::routineReadFromTUN() {
  const int b = dev->BatchSize();
  std::vector<std::vector<uint8_t>> store(b, std::vector<uint8_t>(kReadBufferSize));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& s : store) bufs.emplace_back(s);
  std::vector<int> sizes(b);
  while (true) {
    auto r = dev->Read(bufs, sizes, static_cast<int>(kHeadroom));
    for (int i = 0; i < r.count; ++i) {
      if (sizes[i] <= 0) continue;
      std::span<const uint8_t> pkt(store[i].data() + kHeadroom, static_cast<size_t>(sizes[i]));
      auto ip = protocol::ParseIP(pkt);
      if (!ip.ok()) {
        log.Warnf("[routineReadFromTUN] drop packet, because {}", ip.error().Message());
        log.Warnf("invalid packet: {}", PacketText(pkt));
        continue;
      }
      const Addr dst = (*ip)->Dst();
      protocol::ReleaseIP(*ip);
      PayloadPtr p;
      bool queued;
      if (routeTable.local.Load(dst).second) {
        p = packets.Get(pkt.size() + kHeadroom);
        std::memcpy(p->Data.data() + kHeadroom, pkt.data(), pkt.size());
        p->Src = Addr();
        p->Dst = dst;
        queued = writeToDevChan->TryPut(p);
      } else {
        p = packets.Get(pkt.size());
        std::memcpy(p->Data.data(), pkt.data(), pkt.size());
        p->Src = Addr();
        p->Dst = dst;
        queued = readFromDevChan->TryPutOrKeep(p);
      }
      if (!queued) {
        log.Warnf("[routineReadFromTUN] drop packet: {}, because the sending queue is already full",
                  p->Dst.String());
        releasePayload(std::move(p));
      }
    }
    if (r.err) {
      if (base::Is(r.err, device::ErrTooManySegments)) {
        log.Warnf("Dropped some packets from multi-segment read: {}", r.err.Message());
        continue;
      }
      return;  // the device is closed
    }
  }
}

void Daemon::routineWriteToNode() {
  std::vector<PayloadPtr> got(engine::kPacketBatch);
  // Peers that got packets from this batch; each is kicked once at its end.
  std::vector<std::shared_ptr<Peer>> touched;
  touched.reserve(64);
  auto enqueue = [&](const std::shared_ptr<Peer>& peer, PayloadPtr& p) {
    peer->WriteSignal();
    // At its bound the peer refuses: what it holds stays, the newest goes.
    if (!peer->Admit(p)) {
      log.Warnf("[routineWriteToNode] drop packet: {}, because the sending queue is already full",
                p->Dst.String());
      releasePayload(std::move(p));
      return;
    }
    if (std::find(touched.begin(), touched.end(), peer) != touched.end()) return;
    if (touched.size() == touched.capacity()) {
      for (auto& t : touched) t->Kick();
      touched.clear();
    }
    touched.push_back(peer);
  };
  while (true) {
    auto r = readFromDevChan->TakeBatch(ctx, std::span<PayloadPtr>(got));
    if (!r.ok()) return;
    // A batch is mostly one flow's packets: the peer the previous unicast
    // packet went to takes the next one to the same destination, the answer
    // the cache and the tables gave a moment ago.
    Addr lastDst;
    std::shared_ptr<Peer> lastPeer;
    for (size_t i = 0; i < *r; ++i) {
      PayloadPtr p = std::move(got[i]);
      if (lastPeer && p->Dst == lastDst) {
        enqueue(lastPeer, p);
        continue;
      }
      bool bc = false;
      if (auto cached = broadcastCache->Get(p->Dst); cached && *cached) {
        bc = true;
      } else {
        bc = IsMulticast(p->Dst) || protocol::IsBroadcastAddress(cfg->LocalAddr, p->Dst);
        if (bc) log.Debugf("addr '{}' id added to broadcast cache", p->Dst.String());
        broadcastCache->Add(p->Dst, bc);
      }
      if (bc) {
        if (cfg->EnableBroadcastForward) {
          routeTable.addr.Range([&](const Addr&, const std::shared_ptr<Peer>& peer) {
            PayloadPtr c = packets.Get(p->Data.size());
            c->Src = p->Src;
            c->Dst = p->Dst;
            std::memcpy(c->Data.data(), p->Data.data(), p->Data.size());
            enqueue(peer, c);
            return true;
          });
        }
        releasePayload(std::move(p));
        continue;
      }
      auto [peer, ok] = routeTable.addr.Load(p->Dst);
      if (!ok) {
        auto found = addPeerByDst(p->Dst);
        if (!found.ok()) {
          log.Warnf("[routineWriteToNode] drop packet: {}, because {}", p->Dst.String(),
                    found.error().Message());
          releasePayload(std::move(p));
          continue;
        }
        peer = std::move(*found);
      }
      lastDst = p->Dst;
      lastPeer = peer;
      enqueue(peer, p);
    }
    for (auto& t : touched) t->Kick();
    touched.clear();
  }
}

void Daemon::routineWriteToTUN() {
  // The batch deadline is a timed wait; the kernel's default slack for it
  // (50 us) would be added to every lone packet's 1 ms.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  tunWriter->Run(ctx, [this](const base::Error& err) {
    log.Warnf("Error writing batch to TUN: {}", err.Message());
  });
}

}  // namespace nexmesh2::daemon
