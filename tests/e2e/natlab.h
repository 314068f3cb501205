// The NAT lab: a "public" segment numbered from 198.51.100.0/24 and
// 203.0.113.0/24, hosts on it (relays, STUN, outside nodes), and sites
// behind NAT routers made with nftables, each site a router namespace and a
// host namespace behind it on 10.0.<site>.0/24.
//
//   internet (bridge br0, .254 of both ranges, forwards between them)
//     ├── public host  198.51.100.x / 203.0.113.x
//     └── router wan0  ── NAT ── lan0 10.0.N.1 ── site host 10.0.N.2
//
// Every namespace is unnamed (tools::netlab::Netns) and none has a route
// out of the lab. Tests that treat the lab's ranges as public turn that on
// with libp2p::core::testing::ScopedLabRangesPublic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/interop/jsnode/js_node.h"
#include "tools/netlab/netlab.h"

namespace tests::e2e {

using tools::netlab::Netns;
using tools::netlab::Process;

enum class NatType {
  // Source ports kept (Linux's default NAT): one external port per
  // internal socket whatever the destination, replies only.
  kEndpointIndependent,
  // A fresh random external port per destination: hole punching fails.
  kSymmetric,
};

struct Site {
  Netns* router = nullptr;
  Netns* host = nullptr;
  std::string wanIP;    // the router's public address
  std::string hostIP;   // 10.0.N.2
  std::string gateway;  // 10.0.N.1
};

class NatLab {
 public:
  // Empty when this process may build the lab; otherwise why not.
  static std::string WhyNot();
  static base::Result<std::unique_ptr<NatLab>> New();
  ~NatLab();

  Netns& Internet() { return *internet_; }
  // A host on the public segment with these addresses (first is primary),
  // all from the two public ranges.
  base::Result<Netns*> AddPublicHost(const std::vector<std::string>& ips);
  // A site behind a router at wanIP. The router has the nftables table
  // "inet nat" with chains prerouting and postrouting (and, for
  // miniupnpd, the chains it manages: "inet filter" miniupnpd,
  // "inet nat" prerouting_miniupnpd / postrouting_miniupnpd).
  base::Result<Site> AddSite(NatType type, const std::string& wanIP);

  // Starts a process in ns; it is stopped with the lab. onLine sees every
  // line it prints, on the process's reader thread.
  base::Result<Process*> Spawn(Netns& ns, std::vector<std::string> argv,
                               std::vector<std::string> env = {},
                               Process::LineFunc onLine = nullptr);
  // argv prefixed so that it runs in ns (for runners that fork on their own).
  static std::vector<std::string> InNs(Netns& ns, std::vector<std::string> argv);

  // The lab's relay: js-libp2p's circuit relay v2 server listening on
  // ip:4001 in ns, granting reservations without data or time limits (the
  // network's relays must: packet streams never run over limited
  // connections), and dialing only lab addresses.
  static base::Result<std::unique_ptr<interop::JsNode>> StartRelay(Netns& ns,
                                                                   const std::string& ip);

  void Stop();

 private:
  NatLab() = default;
  base::Result<Netns*> newNs();
  base::Error plug(Netns& ns, const std::string& dev);

  std::unique_ptr<Netns> internet_;
  std::vector<std::unique_ptr<Netns>> ns_;
  std::vector<std::unique_ptr<Process>> procs_;
  int ports_ = 0;
  int sites_ = 0;
};

}  // namespace tests::e2e
