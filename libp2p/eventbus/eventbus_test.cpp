/*
 * Tests the event bus through its public calls. They cover delivery by event type to each
 * subscriber, dropping and counting when a bounded buffer is full, and closing a subscription or
 * the whole bus while a reader waits. A cancelled context ending a wait is tested too. Subscribe
 * returns a Result, so each subscription is dereferenced twice.
 */
#include "libp2p/eventbus/eventbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing.h"
#include "libp2p/eventbus/events.h"

namespace libp2p::eventbus {
namespace {

using base::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds an address event whose current list holds the one parsed address and whose removed list
// is empty; the text must parse, or value() fails.
EvtLocalAddressesUpdated Addrs(const char* a) {
  return {{core::Multiaddr::FromString(a).value()}, {}};
}

TEST(EventBus, DeliversByKindToEverySubscriber) {
  Bus bus;
  auto d = bus.Subscribe<EvtLocalAddressesUpdated>("Daemon");
  auto r = bus.Subscribe<EvtLocalAddressesUpdated>("autorelay");
  auto c = bus.Subscribe<EvtPeerConnectednessChanged>("autorelay");
  ASSERT_TRUE(d.ok() && r.ok() && c.ok());
  EXPECT_THAT(bus.Subscribers<EvtLocalAddressesUpdated>(), UnorderedElementsAre("Daemon", "autorelay"));
  bus.Emit(Addrs("/ip4/1.2.3.4/tcp/1"));
  auto ctx = base::Context::Background();
  auto got = (*d)->Next(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->current[0].ToString(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_TRUE((*r)->TryNext().has_value());
  // A subscriber to another event type gets nothing, even under the same name, because the bus
  // keys subscriptions by type.
  EXPECT_FALSE((*c)->TryNext().has_value());  // another kind
}

TEST(EventBus, FullBufferDropsAndCountsInsteadOfBlocking) {
  Bus bus;
  auto s = bus.Subscribe<EvtLocalAddressesUpdated>("slow", 2);
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 5; ++i) bus.Emit(Addrs("/ip4/1.2.3.4/tcp/1"));
  // With a buffer of two, the first two emits fill it and the other three are dropped: 5 - 2 = 3.
  EXPECT_EQ((*s)->Dropped(), 3u);
  EXPECT_TRUE((*s)->TryNext());
  EXPECT_TRUE((*s)->TryNext());
  EXPECT_FALSE((*s)->TryNext());
}

TEST(EventBus, ClosingEndsWaitersAndUnsubscribes) {
  Bus bus;
  auto s = bus.Subscribe<EvtPeerConnectednessChanged>("Daemon");
  ASSERT_TRUE(s.ok());
  bus.Emit(EvtPeerConnectednessChanged{});
  base::Error waited;
  std::thread t([&] {
    auto ctx = base::Context::Background();
    // The event emitted before the thread starts is already queued, so this Next returns it even
    // if Close has run by then.
    EXPECT_TRUE((*s)->Next(ctx).ok());          // the queued event first
    waited = (*s)->Next(ctx).error();           // then the close
  });
  (*s)->Close();
  t.join();
  EXPECT_THAT(waited, ErrorIs(base::ErrChanClosed));
  EXPECT_TRUE(bus.Subscribers<EvtPeerConnectednessChanged>().empty());

  auto other = bus.Subscribe<EvtPeerConnectednessChanged>("x");
  ASSERT_TRUE(other.ok());
  // Closing the bus closes this subscription's channel as well, and from then on Subscribe fails
  // with ErrBusClosed.
  bus.Close();
  EXPECT_THAT((*other)->Next(base::Context::Background()).error(), ErrorIs(base::ErrChanClosed));
  EXPECT_THAT(bus.Subscribe<EvtPeerConnectednessChanged>("late").error(), ErrorIs(ErrBusClosed));
}

TEST(EventBus, ContextEndsAWait) {
  Bus bus;
  auto s = bus.Subscribe<EvtLocalAddressesUpdated>("Daemon");
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled before the call, so Next returns the context's error instead of
  // waiting for an event.
  EXPECT_THAT((*s)->Next(ctx).error(), ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace libp2p::eventbus
