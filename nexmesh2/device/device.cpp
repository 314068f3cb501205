#include "nexmesh2/device/device.h"

namespace nexmesh2::device {

namespace {

// Network address with every host bit set.
protocol::Addr BroadcastOf(const protocol::Prefix& p) {
  const protocol::Prefix net = p.Masked();
  auto b = net.Address().Bytes();
  uint8_t raw[16];
  for (size_t i = 0; i < b.size(); ++i) {
    int netBits = p.Bits() - static_cast<int>(i) * 8;
    uint8_t host = netBits >= 8 ? 0 : netBits <= 0 ? 0xff : static_cast<uint8_t>(0xff >> netBits);
    raw[i] = b[i] | host;
  }
  return b.size() == 4 ? protocol::Addr::From4(raw) : protocol::Addr::From16(raw);
}

}  // namespace

base::Result<std::unique_ptr<NativeTUN>> CreateNativeTUN(const std::string& name, int mtu, TUNOptions opts) {
  auto dev = LinuxTUN::Create(name, mtu, opts);
  if (!dev.ok()) return dev.error();
  auto tun = std::make_unique<NativeTUN>(std::move(*dev));
  auto got = tun->Name();
  if (!got.ok()) {
    (void)tun->Close();
    return got.error();
  }
  return tun;
}

base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  // What the daemon writes is often a member's packet, forwarded by the
  // member as it read it (other implementations of the packet protocol do
  // so with LAN traffic): a segment damaged before it reached the member
  // arrives intact by the stream's integrity check yet with a wrong TCP
  // checksum. Coalesced, the kernel would take it as checked, so the
  // coalescer verifies every segment it merges; a segment that fails goes
  // alone, for the kernel to check and drop.
  auto tun = CreateNativeTUN(name, mtu, TUNOptions{});
  if (!tun.ok()) return tun.error();
  return std::unique_ptr<Device>(std::move(*tun));
}

base::Result<std::string> NativeTUN::Name() {
  auto got = dev->Name();
  if (!got.ok()) return got.error();
  std::lock_guard lk(mu);
  name = *got;
  return *got;
}

base::Result<rtnl::Link> NativeTUN::getLink() {
  {
    std::lock_guard lk(mu);
    if (link) return *link;
    if (!name.empty()) {
      auto l = nl.LinkByName(name);
      if (!l.ok()) return l.error();
      link = *l;
      return *l;
    }
  }
  // Name takes the lock itself; its failure leaves name empty and the
  // lookup below fails on its own.
  (void)Name();
  std::lock_guard lk(mu);
  if (link) return *link;
  auto l = nl.LinkByName(name);
  if (!l.ok()) return l.error();
  link = *l;
  return *l;
}

base::Error NativeTUN::AddAddress(const protocol::Prefix& prefix) {
  auto parsed = protocol::Prefix::Parse(prefix.String());
  if (!parsed.ok()) return base::Errorf("invalid CIDR address: {}", prefix.String());
  auto l = getLink();
  if (!l.ok()) return l.error();
  rtnl::Address a;
  a.ipnet = *parsed;
  if (parsed->Address().Is4() && parsed->Bits() < 31) a.broadcast = BroadcastOf(*parsed);
  if (auto err = nl.AddrAdd(*l, a)) return err;
  addr = a;
  addrs.push_back(prefix);
  return base::Error();
}

base::Error NativeTUN::setLink(bool up) {
  auto l = getLink();
  if (!l.ok()) return l.error();
  if (auto err = nl.LinkSetUp(*l, up)) return err;
  state.store(up);
  return base::Error();
}

base::Error NativeTUN::Up() { return setLink(true); }
base::Error NativeTUN::Down() { return setLink(false); }

base::Error NativeTUN::AddRoute(const protocol::Prefix& prefix, uint32_t metric) {
  auto l = getLink();
  if (!l.ok()) return l.error();
  rtnl::Route r;
  r.linkIndex = l->index;
  r.dst = prefix;
  r.priority = metric;
  return nl.RouteAdd(r);
}

base::Error NativeTUN::DelRoute(const protocol::Prefix& prefix) {
  auto l = getLink();
  if (!l.ok()) return l.error();
  rtnl::Route r;
  r.linkIndex = l->index;
  r.dst = prefix;
  return nl.RouteDel(r);
}

}  // namespace nexmesh2::device
