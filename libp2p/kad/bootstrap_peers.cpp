/*
 * Parses the default bootstrap addresses into AddrInfo records once, on the first call, and hands
 * every caller the same list. C++ runs a function-local static's initialiser only once, even when
 * first calls are concurrent.
 */
#include "libp2p/kad/dht.h"

namespace libp2p::kad {

const std::vector<core::AddrInfo>& DefaultBootstrapPeers() {
  static const std::vector<core::AddrInfo> peers = [] {
    const char* texts[] = {
        "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
        "/dnsaddr/bootstrap.libp2p.io/p2p/QmQCU2EcMqAqQPR2i9bChDtGNJchTbq5TbXJJ16u19uLTa",
        "/dnsaddr/bootstrap.libp2p.io/p2p/QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb",
        "/dnsaddr/bootstrap.libp2p.io/p2p/QmcZf59bWwK5XFi76CZX8cbJ4BhTzzA3gU1ZjYZcYW3dwt",
        "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ",
    };
    std::vector<core::AddrInfo> out;
    // Each text must parse, since both results are unwrapped with value().
    for (const char* t : texts)
      out.push_back(core::AddrInfoFromP2pAddr(core::Multiaddr::FromString(t).value()).value());
    return out;
  }();
  return peers;
}

}  // namespace libp2p::kad
