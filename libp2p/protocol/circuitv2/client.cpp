/*
 * Performs the client side of the circuit relay v2 RESERVE exchange. It connects, opens a hop
 * stream, writes RESERVE, reads one reply and validates it into a Reservation. The whole exchange
 * runs under a context capped at kReserveTimeout. The stream is reset when that context ends, so a
 * silent relay cannot stall the read.
 */
#include "libp2p/protocol/circuitv2/client.h"

#include "base/sync.h"
#include "libp2p/core/msgio.h"
#include "libp2p/protocol/circuitv2/pb.h"

namespace libp2p::protocol::circuitv2 {

namespace {
namespace asio = boost::asio;
}  // namespace

asio::awaitable<base::Result<Reservation>> Reserve(base::Context parent, host::Host& h,
                                                   core::AddrInfo relay) {
  // Whichever ends first, the parent or kReserveTimeout, ends ctx.
  auto timed = base::WithTimeout(parent, kReserveTimeout);
  base::Context ctx = timed.first;
  // The cancel function runs on every return path and releases the timeout.
  auto done = base::Defer([c = timed.second] { c(); });
  if (auto err = co_await h.Connect(ctx, relay))
    co_return base::Wrap(err, "error connecting to relay");
  std::vector<std::string> protos(1, std::string(kHopProtocol));
  auto s = co_await h.NewStream(ctx, relay.ID, protos);
  if (!s.ok()) co_return base::Wrap(s.error(), "error opening hop stream to relay");
  auto& stream = **s;
  // A relay that stops answering must not hold the exchange past ctx.
  auto resetOnDone = ctx.OnDone([&stream] { stream.Reset(); });

  pb::HopMessage req;
  req.type = pb::HopMessage::kReserve;
  core::MsgWriter w(stream);
  if (auto err = co_await w.WriteMsg(pb::Encode(req))) {
    stream.Reset();
    co_return base::Wrap(err, "error writing reservation message");
  }
  core::MsgReader r(stream, pb::kMaxMessageSize);
  auto body = co_await r.ReadMsg();
  if (!body.ok()) {
    stream.Reset();
    // If ctx ended, the read failed because OnDone reset the stream, so the context's error is
    // reported instead of the reset.
    co_return base::Wrap(ctx.Done() && ctx.Err() ? ctx.Err() : body.error(),
                         "error reading reservation response message");
  }
  auto msg = pb::DecodeHop(*body);
  (void)co_await stream.Close();
  if (!msg.ok()) co_return base::Wrap(msg.error(), "error reading reservation response message");

  // ~0u stands for a missing type and appears in the message as such.
  if (msg->type.value_or(~0u) != pb::HopMessage::kStatus) {
    co_return base::Errorf("unexpected relay response: not a status message ({})",
                           msg->type.value_or(~0u));
  }
  uint32_t status = msg->status.value_or(0);
  if (status != static_cast<uint32_t>(pb::Status::kOk)) {
    // The typed error keeps the numeric status, so callers can get it back with base::As.
    co_return base::Make<ReservationError>(
        status, fmt::format("reservation failed: {} ({})", pb::StatusName(status), status));
  }
  if (!msg->reservation) co_return base::New("missing reservation info");
  const auto& rsvp = *msg->reservation;
  if (!rsvp.expire) co_return base::New("missing reservation expiration");

  Reservation out;
  // expire counts seconds since the Unix epoch.
  out.expiration = base::TimePoint(std::chrono::seconds(*rsvp.expire));
  if (out.expiration < std::chrono::system_clock::now()) {
    co_return base::New("received reservation with expiration date in the past");
  }
  // Addresses that do not parse are skipped; the reservation still succeeds.
  for (const auto& a : rsvp.addrs) {
    auto ma = core::Multiaddr::FromBytes(a);
    if (ma.ok()) out.addrs.push_back(std::move(*ma));
  }
  if (rsvp.voucher) out.voucher = *rsvp.voucher;
  // limit stays empty when the relay sent none.
  if (msg->limit) out.limit = pb::ToLimit(*msg->limit);
  co_return out;
}

}  // namespace libp2p::protocol::circuitv2
