// The client side of circuit relay v2: reserving a slot on a relay
// (the hop RESERVE exchange).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/host/host.h"
#include "libp2p/protocol/circuitv2/reservation.h"

namespace libp2p::protocol::circuitv2 {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

// A reservation exchange never takes longer than this, whatever ctx allows.
inline constexpr std::chrono::seconds kReserveTimeout{60};

// The relay answered with a status other than OK.
struct ReservationError : base::ErrorValue {
  uint32_t status = 0;
  std::string text;
  ReservationError(uint32_t s, std::string t) : status(s), text(std::move(t)) {}
  std::string Message() const override { return text; }
};

// Connects to the relay when needed, asks it for a reservation and checks
// the answer: a status message, status OK, a reservation whose expiry lies
// ahead. Addresses the relay lists that do not parse are left out.
boost::asio::awaitable<base::Result<Reservation>> Reserve(base::Context ctx, host::Host& h,
                                                          core::AddrInfo relay);

}  // namespace libp2p::protocol::circuitv2
