/*
 * Reports whether a multiaddress has a p2p-circuit component, checking every component, not just
 * the last.
 */
#include "nexmesh2/pkgs/util/util.h"

namespace nexmesh2::pkgs::util {

bool IsRelay(const libp2p::core::Multiaddr& addr) {
  for (const auto& c : addr.Components()) {
    if (c.Code() == kP2pCircuitCode) return true;
  }
  return false;
}

}  // namespace nexmesh2::pkgs::util
