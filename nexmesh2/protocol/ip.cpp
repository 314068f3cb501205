#include "nexmesh2/protocol/ip.h"

#include <memory>
#include <typeinfo>

#include "nexmesh2/pkgs/xpool/pool.h"

namespace nexmesh2::protocol {

const base::Error ErrInvalidIPPacket = base::New("invalid IP packet");

// Records travel as raw pointers between ParseIP and ReleaseIP and as
// owning pointers inside the pool, so a record the pool drops frees itself.
pkgs::xpool::Pool<std::unique_ptr<IPPacket>> packetPool([] {
  return std::make_unique<IPPacket>();
});

base::Result<IP*> ParseIP(std::span<const uint8_t> b) {
  if (b.size() < 20) return ErrInvalidIPPacket;
  const int version = b[0] >> 4;
  if (version == 6 && b.size() < 40) return ErrInvalidIPPacket;
  if (version != 4 && version != 6) return ErrInvalidIPPacket;
  // Every rejection is decided before a record is taken, so none goes back.
  IPPacket* p = packetPool.Get().release();
  p->version = version;
  if (version == 4) {
    p->src.Set4(b.data() + 12);
    p->dst.Set4(b.data() + 16);
  } else {
    p->src.Set16(b.data() + 8);
    p->dst.Set16(b.data() + 24);
  }
  return static_cast<IP*>(p);
}

void ReleaseIP(IP* ip) {
  // IPPacket is final: an exact type test is all dynamic_cast would do.
  if (ip && typeid(*ip) == typeid(IPPacket))
    packetPool.Put(std::unique_ptr<IPPacket>(static_cast<IPPacket*>(ip)));
}

Addr calculateBroadcastAddress(const Prefix& prefix) {
  if (!prefix.IsValid()) return Addr();
  const Prefix net = prefix.Masked();
  auto b = net.Address().Bytes();
  uint8_t raw[16];
  // Every host bit set: whole bytes past the prefix, and the low bits of
  // the byte the prefix ends in (10.1.2.3/20 gives 10.1.15.255).
  for (size_t i = 0; i < b.size(); ++i) {
    const int netBits = prefix.Bits() - static_cast<int>(i) * 8;
    const uint8_t host = netBits >= 8   ? 0
                         : netBits <= 0 ? 0xff
                                        : static_cast<uint8_t>(0xff >> netBits);
    raw[i] = b[i] | host;
  }
  return b.size() == 4 ? Addr::From4(raw) : Addr::From16(raw);
}

bool IsBroadcastAddress(const Prefix& prefix, const Addr& addr) {
  static const Addr kLimited = Addr::V4(255, 255, 255, 255);
  if (addr == kLimited) return true;
  // An unset prefix gives the zero address, which matches nothing.
  return addr.IsValid() && addr == calculateBroadcastAddress(prefix);
}

}  // namespace nexmesh2::protocol
