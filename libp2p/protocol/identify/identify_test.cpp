/*
 * Checks the identify codec: a full message survives Send and Receive over an in-memory pipe, and
 * Decode drops unparseable addresses and keys but fails on broken protobuf framing.
 */
#include "libp2p/protocol/identify/identify.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libp2p/core/memory_pipe.h"
#include "libp2p/core/protobuf.h"
#include "libp2p/core/run_for_test.h"

namespace libp2p::protocol::identify {
namespace {

TEST(Identify, RoundTripOverAStream) {
  asio::io_context io;
  auto [a, b] = core::MemoryPipe(io.get_executor());
  Message m;
  // Set but empty: it must come back set, because Encode writes any engaged optional.
  m.protocolVersion = "";
  m.agentVersion = "test/1.0";
  m.publicKey = core::GenerateEd25519Key()->GetPublic();
  m.listenAddrs = {core::Multiaddr::FromString("/ip4/127.0.0.1/tcp/4001").value(),
                   core::Multiaddr::FromString("/ip6/::1/tcp/4002").value()};
  m.observedAddr = core::Multiaddr::FromString("/ip4/10.0.0.1/tcp/5555").value();
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  auto got = core::RunUntilDone(io, [&, a = a.get(), b = b.get()]() -> asio::awaitable<base::Result<Message>> {
    // A null base::Error means the write and the close of the write side succeeded.
    EXPECT_FALSE(co_await Send(*a, m));
    co_return co_await Receive(*b);
  }());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->protocolVersion, "");
  EXPECT_EQ(got->agentVersion, "test/1.0");
  EXPECT_EQ(got->publicKey, m.publicKey);
  EXPECT_EQ(got->listenAddrs, m.listenAddrs);
  EXPECT_EQ(got->observedAddr, m.observedAddr);
  EXPECT_EQ(got->protocols, m.protocols);
}

TEST(Identify, DecodeDropsBadAddressesButRejectsBadProtobuf) {
  core::PbWriter w;
  w.Bytes(2, std::vector<uint8_t>{0xff, 0x7f});  // unknown protocol code
  w.Bytes(2, core::Multiaddr::FromString("/ip4/1.2.3.4/tcp/1").value().Bytes());
  w.Bytes(1, std::vector<uint8_t>{1, 2, 3});  // not a key
  w.String(3, "/x");
  auto m = Decode(w.Data());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->listenAddrs.size(), 1u);
  EXPECT_FALSE(m->publicKey);
  EXPECT_EQ(m->protocols, std::vector<std::string>{"/x"});
  // Tag 0x12 is field 2, length-delimited, and it claims five bytes when only one follows, so the
  // reader fails and Decode returns an error instead of a message.
  EXPECT_FALSE(Decode(std::vector<uint8_t>{0x12, 0x05, 1}));
}

}  // namespace
}  // namespace libp2p::protocol::identify
