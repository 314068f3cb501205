// Any datagram: the DNS parser and the discovery logic over it never crash,
// and what parses can be written out again.
#include <cstdint>
#include <span>

#include "libp2p/mdns/dns.h"
#include "libp2p/mdns/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p::mdns;
  auto m = ParseDns(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)EncodeDns(*m);
  const std::string domain = ServiceDomain("_d2orivi._udp");
  (void)AsksFor(*m, domain);
  PeerTracker t(8);
  for (const auto& p : PeersIn(*m, domain)) (void)t.Seen(p, std::chrono::steady_clock::now());
  return 0;
}
