// The test bed the hole punch and AutoNAT tests share: a runtime, the memory
// relay of relay_testing.h, and hosts that listen on an address of their own
// and on that relay. HP_DEBUG in the environment sets every logger to debug.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/runtime.h"
#include "libp2p/host/host.h"
#include "libp2p/logging/subsystem.h"
#include "libp2p/protocol/holepunch/relay_testing.h"

namespace libp2p::protocol::holepunch::testing {

class RelayedHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("HP_DEBUG")) (void)libp2p::logging::SetLogLevel("*", "debug");
  }

  // A host listening at listen and on the relay over TCP and the relay's
  // transport; the rest of o is used as given.
  std::unique_ptr<host::Host> MakeHost(const Multiaddr& listen, host::Options o = {}) {
    o.listenAddrs = {listen, CircuitListenAddr()};
    o.transports = {host::TcpTransport(), relay->Transport()};
    auto h = host::Host::New(rt.Executor(), std::move(o));
    EXPECT_TRUE(h) << h.error().Message();
    return std::move(*h);
  }

  base::Runtime rt{4};
  std::shared_ptr<MemRelay> relay = std::make_shared<MemRelay>();
};

}  // namespace libp2p::protocol::holepunch::testing
