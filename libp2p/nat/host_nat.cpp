/*
 * Starts a port-mapping manager tied to the host's listen addresses and address-change signal,
 * then wraps the host's address factory.
 */
#include "libp2p/nat/host_nat.h"

namespace libp2p::nat {

std::shared_ptr<Manager> AttachToHost(host::Host& h, Options opts) {
  std::shared_ptr<Manager> m = Manager::New(
      std::move(opts), [&h] { return h.ListenAddresses(); }, [&h] { h.SignalAddressChange(); });
  auto inner = h.GetAddrsFactory();
  h.SetAddrsFactory([m, inner](std::vector<Multiaddr> addrs) {
    auto ext = m->ExternalAddrs(addrs);
    addrs.insert(addrs.end(), ext.begin(), ext.end());
    // Mapped twins are appended first, so any earlier factory sees and may filter them.
    return inner ? inner(std::move(addrs)) : addrs;
  });
  return m;
}

}  // namespace libp2p::nat
