/*
 * Tests the circuit v2 hop and stop codec, and the Reserve client against a relay host driven by
 * the test. ReserveTest starts two loopback hosts on a two-thread runtime. The relay's hop handler
 * decodes a RESERVE and replies with the fixture's `answer`, or, when `silent` is set, waits until
 * the client gives up. Each test sets answer or silent before calling Reserve, which blocks on the
 * coroutine's future for up to 30 seconds.
 */
#include "libp2p/protocol/circuitv2/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/runtime.h"
#include "base/testing.h"
#include "libp2p/core/msgio.h"
#include "libp2p/core/peer_testing.h"
#include "libp2p/protocol/circuitv2/pb.h"

namespace libp2p::protocol::circuitv2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::HasMessage;
using core::MA;
using core::Multiaddr;

// Raw address bytes, as the pb structs carry them.
std::vector<uint8_t> B(const Multiaddr& a) { return a.Bytes(); }

TEST(CircuitPb, RoundTripAndHostileInput) {
  pb::HopMessage m;
  m.type = pb::HopMessage::kStatus;
  m.status = 100;
  // Expiry 1234 seconds, one address and a three-byte voucher.
  m.reservation =
      pb::ReservationMsg{1234, {B(MA("/ip4/1.2.3.4/tcp/4001"))}, std::vector<uint8_t>{1, 2, 3}};
  m.limit = pb::LimitMsg{120, 1 << 20};
  m.peer = pb::Peer{{9, 9}, {B(MA("/ip4/5.6.7.8/tcp/1"))}};
  auto back = pb::DecodeHop(pb::Encode(m));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->type, m.type);
  EXPECT_EQ(back->status, m.status);
  EXPECT_EQ(back->reservation->expire, 1234u);
  EXPECT_EQ(back->reservation->addrs, m.reservation->addrs);
  EXPECT_EQ(back->reservation->voucher, m.reservation->voucher);
  EXPECT_EQ(back->limit->duration, 120u);
  EXPECT_EQ(back->limit->data, uint64_t(1) << 20);
  EXPECT_EQ(back->peer->id, m.peer->id);

  pb::StopMessage s;
  s.type = pb::StopMessage::kConnect;
  s.peer = pb::Peer{{1}, {}};
  // Duration is absent and must stay absent after decoding, not become 0.
  s.limit = pb::LimitMsg{std::nullopt, 5};
  auto sb = pb::DecodeStop(pb::Encode(s));
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb->type, s.type);
  EXPECT_FALSE(sb->limit->duration);
  EXPECT_EQ(sb->limit->data, 5u);

  auto full = pb::Encode(m);
  // Drops the last three bytes, so the final field is cut short.
  std::vector<uint8_t> truncated(full.begin(), full.end() - 3);
  pb::HopMessage many;
  // DecodeHop must reject a peer that lists 65 addresses.
  many.peer = pb::Peer{{1}, std::vector<std::vector<uint8_t>>(65, B(MA("/ip4/1.2.3.4/tcp/1")))};
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
  } cases[] = {
      {"truncated", truncated},
      {"type as bytes", {0x0a, 0x01, 0x00}},
      {"reservation as varint", {0x18, 0x01}},
      {"too many addresses", pb::Encode(many)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pb::DecodeHop(c.in).ok());
  }
}

// A relay we script: it answers RESERVE with whatever `answer` gives.
class ReserveTest : public ::testing::Test {
 protected:
  template <typename F>
  auto Run(F f) {
    // The coroutine runs on the runtime's executor; the test thread waits up to 30 s, and get()
    // returns its result.
    auto fut = asio::co_spawn(rt.Executor(), f, asio::use_future);
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }
  void SetUp() override {
    client = Make();
    relay = Make();
    relay->SetStreamHandler(std::string(kHopProtocol),
                            [this](std::unique_ptr<host::Stream> s) -> asio::awaitable<void> {
                              core::MsgReader r(*s, pb::kMaxMessageSize);
                              auto req = co_await r.ReadMsg();
                              if (!req.ok()) co_return;
                              auto m = pb::DecodeHop(*req);
                              if (!m.ok() || m->type != pb::HopMessage::kReserve) co_return;
                              // The second read only ends when the client resets the stream on
                              // timeout.
                              if (silent) {
                                (void)co_await r.ReadMsg();  // until the client gives up
                                co_return;
                              }
                              core::MsgWriter w(*s);
                              (void)co_await w.WriteMsg(pb::Encode(answer));
                              (void)co_await s->Close();
                            });
  }
  void TearDown() override {
    Run([this]() -> asio::awaitable<bool> {
      co_await client->Close();
      co_await relay->Close();
      co_return true;
    });
  }
  std::unique_ptr<host::Host> Make() {
    host::Options o;
    o.listenAddrs = {MA("/ip4/127.0.0.1/tcp/0")};
    // Port 0 gives each host its own free loopback port.
    return std::move(host::Host::New(rt.Executor(), std::move(o)).value());
  }
  base::Result<Reservation> Reserve(base::Context ctx = base::Context::Background()) {
    core::AddrInfo info{relay->ID(), relay->Addrs()};
    return Run([&, ctx]() -> asio::awaitable<std::optional<base::Result<Reservation>>> {
             co_return co_await circuitv2::Reserve(ctx, *client, info);
           })
        .value();
  }
  // A valid grant: expiry, one good address and one entry that is not a valid multiaddr, plus a
  // voucher.
  pb::HopMessage Ok(uint64_t expire) {
    pb::HopMessage m;
    m.type = pb::HopMessage::kStatus;
    m.status = static_cast<uint32_t>(pb::Status::kOk);
    m.reservation = pb::ReservationMsg{
        expire, {B(MA("/ip4/1.2.3.4/tcp/4001")), {0xff, 0xff}}, std::vector<uint8_t>{7}};
    return m;
  }
  // Unix seconds d from now; a negative d gives a time in the past.
  uint64_t In(std::chrono::seconds d) {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() + d).time_since_epoch())
                        .count());
  }

  base::Runtime rt{2};
  std::unique_ptr<host::Host> client, relay;
  pb::HopMessage answer;
  // Atomic because the relay's handler reads it on a runtime thread.
  std::atomic<bool> silent{false};
};

TEST_F(ReserveTest, GrantedReservationWithLimits) {
  // One hour ahead; the 59-minute check leaves margin for the exchange.
  answer = Ok(In(1h));
  answer.limit = pb::LimitMsg{120, 131072};
  auto r = Reserve();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GT(r->expiration, std::chrono::system_clock::now() + 59min);
  EXPECT_THAT(r->addrs,
              ::testing::ElementsAre(MA("/ip4/1.2.3.4/tcp/4001")));  // the bad one left out
  EXPECT_EQ(r->voucher, std::vector<uint8_t>{7});
  ASSERT_TRUE(r->limit);
  EXPECT_TRUE(r->limit->Limited());
  EXPECT_EQ(r->limit->duration, 120s);
  EXPECT_EQ(r->limit->data, 131072u);

  // Without a limit in the answer, the Reservation has none.
  answer = Ok(In(1h));
  r = Reserve();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->limit);
}

TEST_F(ReserveTest, RefusedAndMalformedAnswers) {
  struct Case {
    std::string name;
    std::function<void(pb::HopMessage&)> edit;
    std::string message;
  } cases[] = {
      {"refused", [](auto& m) { m.status = 200; }, "reservation failed: RESERVATION_REFUSED (200)"},
      {"not a status", [](auto& m) { m.type = pb::HopMessage::kConnect; },
       "unexpected relay response: not a status message (1)"},
      {"no reservation", [](auto& m) { m.reservation.reset(); }, "missing reservation info"},
      {"expired", [this](auto& m) { m.reservation->expire = In(-10s); },
       "received reservation with expiration date in the past"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = Ok(In(1h));
    c.edit(answer);
    auto r = Reserve();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasMessage(c.message));
  }
  answer = Ok(In(1h));
  // 201 still fails as a ReservationError that keeps the raw number.
  answer.status = 201;
  auto r = Reserve();
  ASSERT_FALSE(r.ok());
  auto* re = base::As<ReservationError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status, 201u);
}

TEST_F(ReserveTest, SilentRelayEndsWithTheContext) {
  silent = true;
  // The relay never answers, so only the 300 ms context can end the read; finishing well under 5 s
  // shows that the reset came from ctx and not from the 60 s cap.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Reserve(ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace libp2p::protocol::circuitv2
