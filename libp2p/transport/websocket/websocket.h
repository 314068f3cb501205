// WebSocket transport ("/ip4/<a>/tcp/<p>/ws", "/ip6/.../ws"): a TCP
// connection, the WebSocket opening handshake (Boost.Beast), then the same
// security and muxer negotiation as plain TCP over binary messages.
//
// What a peer can send is bounded: messages larger than kMaxMessageSize end
// the connection (close code 1009), as do text messages; the opening and
// closing handshakes have a deadline, and an idle connection is pinged and
// dropped when nothing comes back.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/transport/tcp/tcp.h"
#include "libp2p/transport/transport.h"
#include "libp2p/upgrader/upgrader.h"

namespace libp2p::transport::websocket {

namespace asio = boost::asio;
using core::Multiaddr;

// Largest message taken from a peer (ours are at most kMaxWriteMessage).
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;
inline constexpr size_t kMaxWriteMessage = 1024 * 1024;
// The opening handshake, and the closing one (also the one a protocol
// violation starts: the peer gets this long to answer our close frame).
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kCloseTimeout{3};
// Without a byte from the peer for this long (a ping goes out halfway) the
// connection is dropped.
inline constexpr std::chrono::seconds kIdleTimeout{60};

extern const base::Error ErrTextMessage;      // "websocket: text message refused"
extern const base::Error ErrMessageTooLarge;  // "websocket: message too large"

// /ip4|ip6/<a>/tcp/<p>/ws.
bool IsWsAddr(const Multiaddr& a);

// A WebSocket connection as a ByteStream of the binary messages' bytes.
// WebSocket has no half-close: CloseWrite starts the closing handshake,
// which ends both directions, as Close does.
class WsConn final : public core::ByteStream {
 public:
  WsConn(asio::ip::tcp::socket sock, Multiaddr local, Multiaddr remote);
  ~WsConn() override;

  // The opening handshake as client (host: the Host header) or server.
  asio::awaitable<base::Error> HandshakeClient(std::string host);
  asio::awaitable<base::Error> HandshakeServer();

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override { return Close(); }
  asio::awaitable<base::Error> Close() override;
  void Reset() override;
  asio::any_io_executor GetExecutor() override { return ex_; }

  const Multiaddr& LocalMultiaddr() const { return local_; }
  const Multiaddr& RemoteMultiaddr() const { return remote_; }

 private:
  base::Error FromEc(const boost::system::error_code& ec) const;

  asio::any_io_executor ex_;
  // Beast's stream is not thread-safe: every operation on it runs here.
  asio::strand<asio::any_io_executor> strand_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
  int fd_;
  Multiaddr local_, remote_;
  std::atomic<bool> reset_{false}, closed_{false};
};

class Transport final : public transport::Transport {
 public:
  Transport(asio::any_io_executor ex, std::shared_ptr<upgrader::Upgrader> up, tcp::Config cfg = {});

  bool CanDial(const Multiaddr& a) const override { return IsWsAddr(a); }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) override;
  base::Result<std::unique_ptr<transport::Listener>> Listen(const Multiaddr& addr) override;
  std::vector<uint32_t> Protocols() const override { return {core::kTcp, core::kWs}; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<upgrader::Upgrader> up_;
  tcp::TcpTransport tcp_;
};

}  // namespace libp2p::transport::websocket
