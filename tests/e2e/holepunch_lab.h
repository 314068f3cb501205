// Two of our nodes in NAT lab sites, relayed through the lab's js relay,
// each running the hole punch service: the fixture of the hole punch
// scenarios and of the repeated-run figures (tools/holepunch_runs).
//
// Each node listens on TCP and on "/p2p-circuit", holds a reservation on
// the relay and learns its router's mapping from identify: the lab has two
// observers per node (the relay and one public node of ours), so the
// observed-address activation threshold is lowered to two.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/runtime.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/holepunch/holepunch.h"
#include "tests/e2e/natlab.h"

namespace tests::e2e {

inline constexpr char kEchoProtocol[] = "/vz-lab/echo/1.0.0";

struct LabNode {
  std::string wan;  // the router's address
  Netns* ns = nullptr;
  std::unique_ptr<base::Runtime> rt;
  std::unique_ptr<libp2p::host::Host> host;
  std::unique_ptr<libp2p::protocol::holepunch::Service> hp;

  bool HasDirectTo(const libp2p::core::PeerId& p) const;
  // Echo round trip on a new stream to p; the stream's remote address.
  base::Result<libp2p::core::Multiaddr> Echo(const libp2p::core::PeerId& p,
                                             const std::string& payload);
  void Close();
};

class HolePunchLab {
 public:
  // Builds the lab: relay, observer, and sites a (dialing) and b
  // (reserving) of the given kinds. Fails with why the lab cannot run.
  static base::Result<std::unique_ptr<HolePunchLab>> New(NatType a, NatType b);
  ~HolePunchLab();

  // a dials b through the relay; returns once the relayed connection
  // stands (or fails).
  base::Error DialRelayed();
  // Waits until a holds a direct connection to b; its time since the
  // relayed connection stood, or an error at the deadline.
  base::Result<std::chrono::nanoseconds> WaitDirect(std::chrono::nanoseconds deadline);

  LabNode& A() { return *a_; }
  LabNode& B() { return *b_; }

 private:
  HolePunchLab() = default;
  base::Result<std::unique_ptr<LabNode>> addNode(NatType type, const std::string& wan);

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<interop::JsNode> relay_;
  libp2p::core::AddrInfo relayInfo_;
  std::unique_ptr<LabNode> observer_;
  libp2p::core::AddrInfo observerInfo_;
  std::unique_ptr<LabNode> a_, b_;
  std::chrono::steady_clock::time_point relayedAt_;
};

}  // namespace tests::e2e
