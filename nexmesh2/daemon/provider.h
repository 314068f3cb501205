// The client side of the provider rendezvous service: advertise our peer
// address record, look another node's up.
//
//   POST <base>/provider/add   body: {"ID":"<id>","Addrs":[...]}  any answer is success
//   GET  <base>/provider/get?id=<id>  200 {"code":0,"message":"","data":{record}}
//
// Every request uses a fresh connection, verifies HTTPS certificates against
// the system store and is bounded by a time limit; a cancelled context
// aborts it. Safe for concurrent requests. Lookups run as coroutines
// (GetProviderAsync) on libcurl's multi interface, the transfer's sockets
// and timer on the caller's Asio executor: any number at once, no thread
// each.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "libp2p/core/multiaddr.h"
#include "nexmesh2/mlog/mlog.h"

namespace nexmesh2::daemon {

inline constexpr std::chrono::seconds kProviderRequestTimeout{10};
// Lookup replies larger than this are refused: a record is a few hundred bytes.
inline constexpr size_t kMaxProviderReply = 1 << 20;

// The service's reply envelope.
struct StdResponse {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // the "data" member as JSON text
};
base::Result<StdResponse> ParseStdResponse(const std::string& body);

// base joined with path with exactly one "/" between their paths; a base
// without a scheme is taken as a bare host and gets "http://" in front.
base::Result<std::string> JoinURLPath(const std::string& base, const std::string& path);

// url with the query parameter key=value (value escaped): the parameters a
// query there already holds stay, except an earlier key; a fragment stays
// last.
std::string SetQueryParam(const std::string& url, const std::string& key, const std::string& value);

// Requests are HTTP/1.1, over TLS too.
class ProviderClient {
 public:
  explicit ProviderClient(std::chrono::milliseconds timeout = kProviderRequestTimeout);

  struct Reply {
    long status = 0;
    std::string body;
  };
  // One request; a transport failure (connect, TLS, time limit, ctx) is an error.
  base::Result<Reply> Do(const base::Context& ctx, const std::string& method,
                         const std::string& url, const std::string& body, size_t maxBody) const;
  // The same, as a coroutine on the caller's executor that holds no thread
  // while it waits.
  boost::asio::awaitable<base::Result<Reply>> Fetch(base::Context ctx, std::string method,
                                                    std::string url, std::string body,
                                                    size_t maxBody) const;

 private:
  std::chrono::milliseconds timeout_;
};

// Advertises self at the first server that answers at all. No servers:
// success without traffic.
base::Error AddProvider(const ProviderClient& c, const std::vector<std::string>& servers,
                        const base::Context& ctx, const libp2p::core::AddrInfo& self);

// The first record a server gives; no servers: no record and no error.
base::Result<std::optional<libp2p::core::AddrInfo>> GetProvider(
    const ProviderClient& c, const std::vector<std::string>& servers, const base::Context& ctx,
    const libp2p::core::PeerId& id, const mlog::Logger& log);

// GetProvider as a coroutine (Fetch for each server); c and log outlive it.
boost::asio::awaitable<base::Result<std::optional<libp2p::core::AddrInfo>>> GetProviderAsync(
    const ProviderClient* c, std::vector<std::string> servers, base::Context ctx,
    libp2p::core::PeerId id, const mlog::Logger* log);

}  // namespace nexmesh2::daemon
