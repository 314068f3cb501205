#include "libp2p/protocol/circuitv2/pb.h"

#include <gtest/gtest.h>

#include <vector>

namespace libp2p::protocol::circuitv2::pb {
namespace {

using Bytes = std::vector<uint8_t>;

// Field numbers on the wire: hop messages carry the reservation as field 3,
// so their limit and status are 4 and 5; stop messages have no reservation
// and number them 3 and 4.
TEST(CircuitPbTest, FieldNumbersOfHopAndStopMessages) {
  // A fresh message for each case (reassigning one made GCC 12 warn about
  // the vectors inside its reservation).
  auto hop = [](auto fill) {
    HopMessage m;
    fill(m);
    return Encode(m);
  };
  auto stop = [](auto fill) {
    StopMessage m;
    fill(m);
    return Encode(m);
  };
  EXPECT_EQ(hop([](HopMessage& m) { m.status = 100; }), (Bytes{0x28, 100}));
  EXPECT_EQ(hop([](HopMessage& m) { m.limit.emplace(); }), (Bytes{0x22, 0}));
  EXPECT_EQ(hop([](HopMessage& m) { m.reservation.emplace(); }), (Bytes{0x1a, 0}));

  EXPECT_EQ(stop([](StopMessage& m) { m.status = 100; }), (Bytes{0x20, 100}));
  EXPECT_EQ(stop([](StopMessage& m) { m.limit.emplace(); }), (Bytes{0x1a, 0}));
}

TEST(CircuitPbTest, EveryFieldSurvivesARoundTrip) {
  HopMessage hop;
  hop.type = HopMessage::kStatus;
  hop.peer = Peer{{1, 2, 3}, {{4, 5}, {6}}};
  hop.reservation = ReservationMsg{};
  hop.reservation->expire = 1234567;
  hop.reservation->addrs = {{7, 8}};
  hop.reservation->voucher = Bytes{9, 10};
  hop.limit = LimitMsg{};
  hop.limit->duration = 120;
  hop.limit->data = 1 << 20;
  hop.status = 100;
  auto h = DecodeHop(Encode(hop));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(Encode(*h), Encode(hop));
  ASSERT_TRUE(h->reservation && h->limit && h->peer);
  EXPECT_EQ(h->reservation->voucher, hop.reservation->voucher);
  EXPECT_EQ(h->limit->data, hop.limit->data);
  EXPECT_EQ(h->peer->addrs, hop.peer->addrs);

  StopMessage stop;
  stop.type = StopMessage::kConnect;
  stop.peer = hop.peer;
  stop.limit = hop.limit;
  stop.status = 200;
  auto s = DecodeStop(Encode(stop));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(Encode(*s), Encode(stop));
  EXPECT_EQ(s->type, stop.type);
  EXPECT_EQ(s->status, stop.status);
}

TEST(CircuitPbTest, AFieldOfTheWrongWireTypeIsMalformed) {
  // status (hop field 5) sent as bytes; limit (stop field 3) sent as a varint.
  EXPECT_FALSE(DecodeHop(Bytes{0x2a, 0}).ok());
  EXPECT_FALSE(DecodeStop(Bytes{0x18, 1}).ok());
}

}  // namespace
}  // namespace libp2p::protocol::circuitv2::pb
