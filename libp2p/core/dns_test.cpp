/*
 * Exercises ResolveMultiaddr: most cases run against an in-memory DnsLookup whose A/AAAA and TXT
 * answers come from two maps, and the last case runs against the c-ares lookup. The cases cover
 * plain addresses passing through unchanged, dns4 and dns versus family, recursive dnsaddr
 * expansion filtered by peer ID, a lookup error, and a self-referencing dnsaddr record.
 */
#include "libp2p/core/dns.h"

#include <gtest/gtest.h>

#include <map>

namespace libp2p::core {
namespace {

constexpr const char* kA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kB = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// LookupIP ignores the requested IpFamily and returns every address of the host, so any IPv4/IPv6
// filtering in the results below is done by ResolveMultiaddr itself. An unknown host is an error.
// LookupTXT uses operator[], so an unknown name gives an empty record list, not an error.
class FakeDns : public DnsLookup {
 public:
  std::map<std::string, std::vector<std::string>> ips, txts;
  base::Result<std::vector<std::string>> LookupIP(const base::Context&, const std::string& host, IpFamily) override {
    auto it = ips.find(host);
    if (it == ips.end()) return base::Errorf("no such host {}", host);
    return it->second;
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&, const std::string& name) override {
    return txts[name];
  }
};

// Turns results into their text form so EXPECT_EQ can compare them and print them on failure.
std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.ToString());
  return out;
}

TEST(Dns, ResolvesNamesAndRecursiveDnsaddr) {
  FakeDns dns;
  dns.ips["node.example"] = {"192.0.2.1", "2001:db8::1"};
  // Besides two dnsaddr records, the list holds a non-dnsaddr TXT record and a malformed dnsaddr
  // value; the unfiltered size check below shows that both are dropped.
  dns.txts["_dnsaddr.boot.example"] = {std::string("dnsaddr=/dnsaddr/sub.boot.example/p2p/") + kA,
                                       std::string("dnsaddr=/ip4/192.0.2.9/tcp/4001/p2p/") + kB, "v=spf1 -all",
                                       "dnsaddr=/garbage"};
  dns.txts["_dnsaddr.sub.boot.example"] = {std::string("dnsaddr=/dns4/node.example/tcp/4001/p2p/") + kA};
  auto ctx = base::Context::Background();
  auto m = [](const std::string& s) { return Multiaddr::FromString(s).value(); };

  EXPECT_EQ(Texts(ResolveMultiaddr(ctx, dns, m("/ip4/1.2.3.4/tcp/1")).value()),
            std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
  // Only the IPv4 address of node.example survives dns4, and the components after the host
  // (tcp/7/ws) are kept as they were.
  EXPECT_EQ(Texts(ResolveMultiaddr(ctx, dns, m("/dns4/node.example/tcp/7/ws")).value()),
            std::vector<std::string>{"/ip4/192.0.2.1/tcp/7/ws"});
  EXPECT_EQ(Texts(ResolveMultiaddr(ctx, dns, m("/dns/node.example/tcp/7")).value()),
            (std::vector<std::string>{"/ip4/192.0.2.1/tcp/7", "/ip6/2001:db8::1/tcp/7"}));
  // Only the records for the named peer, followed through a second dnsaddr.
  EXPECT_EQ(Texts(ResolveMultiaddr(ctx, dns, m(std::string("/dnsaddr/boot.example/p2p/") + kA)).value()),
            std::vector<std::string>{std::string("/ip4/192.0.2.1/tcp/4001/p2p/") + kA});
  // With no /p2p filter both usable records come back: the one expanded through sub.boot.example
  // and the direct ip4 record for kB.
  EXPECT_EQ(ResolveMultiaddr(ctx, dns, m("/dnsaddr/boot.example")).value().size(), 2u);
  // A failed IP lookup makes the whole resolution fail instead of giving an empty list.
  EXPECT_FALSE(ResolveMultiaddr(ctx, dns, m("/dns4/missing.example/tcp/1")));
}

TEST(Dns, DnsaddrLoopIsBounded) {
  FakeDns dns;
  // The record points back to its own name, so expansion would never end without a bound; the
  // result is success with no addresses.
  dns.txts["_dnsaddr.loop.example"] = {std::string("dnsaddr=/dnsaddr/loop.example/p2p/") + kA};
  auto r = ResolveMultiaddr(base::Context::Background(), dns,
                            Multiaddr::FromString(std::string("/dnsaddr/loop.example/p2p/") + kA).value());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(Dns, CaresResolvesLocalhostFromHostsFile) {
  auto dns = NewCaresLookup();
  auto r = ResolveMultiaddr(base::Context::Background(), *dns, Multiaddr::FromString("/dns4/localhost/tcp/5").value());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->empty());
  EXPECT_EQ((*r)[0].ToString(), "/ip4/127.0.0.1/tcp/5");
}

}  // namespace
}  // namespace libp2p::core
