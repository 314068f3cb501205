/*
 * Carries libp2p over WebSocket. Dial opens TCP through an inner TCP transport with port reuse
 * off, wraps the socket in a WsConn, runs the client handshake, then hands the connection to the
 * upgrader. Listen wraps a TCP listener in a RawWsListener, whose Accept only wraps the TCP
 * connection; its Prepare runs the server handshake. Each WsConn moves its descriptor onto a
 * strand-bound socket and runs every Beast operation through co_spawn on that strand. The atomics
 * reset_ and closed_ gate Read, Write and Close, and the destructor closes with linger 0 after a
 * Reset.
 */
#include "libp2p/transport/websocket/websocket.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace libp2p::transport::websocket {

namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ip = asio::ip;

const base::Error ErrTextMessage = base::New("websocket: text message refused");
const base::Error ErrMessageTooLarge = base::New("websocket: message too large");

namespace {

// Awaited operations yield their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const Multiaddr& WsSuffix() {
  // Parsed once on first use; appended to TCP addresses to form the local, remote and listen
  // addresses.
  static const Multiaddr m = Multiaddr::FromString("/ws").value();
  return m;
}

// The Host header's value for the address we dial.
std::string HostHeader(const ip::tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Carries Read's outcome out of the strand coroutine, including whether the message was text.
struct IoResult {
  boost::system::error_code ec;
  size_t n = 0;
  bool text = false;
};

}  // namespace

bool IsWsAddr(const Multiaddr& a) {
  auto cs = a.Components();
  return cs.size() == 3 && cs[2].Code() == core::kWs &&
         tcp::ToEndpoint(a.DecapsulateCode(core::kWs)).ok();
}

// The descriptor leaves the caller's socket and goes into one bound to strand_, so Beast's
// completions run there. If any step fails, fd_ stays -1 and both handshakes return "no socket".
WsConn::WsConn(ip::tcp::socket sock, Multiaddr local, Multiaddr remote)
    : ex_(sock.get_executor()),
      strand_(asio::make_strand(ex_)),
      ws_(ip::tcp::socket(strand_)),
      fd_(-1),
      local_(std::move(local)),
      remote_(std::move(remote)) {
  boost::system::error_code ec;
  auto proto = sock.local_endpoint(ec).protocol();
  if (!ec) {
    int fd = sock.release(ec);
    if (!ec) {
      ws_.next_layer().assign(proto, fd, ec);
      if (!ec) fd_ = fd;
    }
  }
  ws_.binary(true);
  ws_.auto_fragment(false);
  ws_.read_message_max(kMaxMessageSize);
  // The first duration bounds the opening handshake, and true turns on keep-alive pings on idle.
  ws_.set_option(ws::stream_base::timeout{kHandshakeTimeout, kIdleTimeout, true});
}

WsConn::~WsConn() {
  boost::system::error_code ec;
  // Linger 0 makes the close send RST instead of FIN.
  if (reset_) ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
  ws_.next_layer().close(ec);
}

base::Error WsConn::FromEc(const boost::system::error_code& ec) const {
  // Checked first, so any failure after Reset reports a stream reset whatever the error code.
  if (reset_) return core::ErrStreamReset;
  if (ec == ws::error::closed || ec == asio::error::eof) return core::ErrEOF;
  if (ec == ws::error::message_too_big || ec == beast::http::error::body_limit)
    return ErrMessageTooLarge;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return core::ErrStreamReset;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return core::ErrClosed;
  if (ec == beast::error::timeout) return base::New("websocket: i/o timeout");
  return base::Errorf("websocket: {}", ec.message());
}

asio::awaitable<base::Error> WsConn::HandshakeClient(std::string host) {
  if (fd_ < 0) co_return base::New("websocket: no socket");
  // The coroutine starts (lazily) on the strand; host lives in its frame.
  auto run = [](WsConn* self, std::string host) -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await self->ws_.async_handshake(host, "/", kTuple);
    // After a successful handshake, the deadline drops to kCloseTimeout for the closing handshake;
    // the idle limit stays.
    if (!ec) self->ws_.set_option(ws::stream_base::timeout{kCloseTimeout, kIdleTimeout, true});
    co_return ec;
  };
  // Runs on strand_ and resumes this coroutine when done.
  auto ec = co_await asio::co_spawn(strand_, run(this, std::move(host)), asio::use_awaitable);
  if (ec) co_return FromEc(ec);
  co_return base::Error();
}

asio::awaitable<base::Error> WsConn::HandshakeServer() {
  if (fd_ < 0) co_return base::New("websocket: no socket");
  auto ec = co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await ws_.async_accept(kTuple);
        if (!ec) ws_.set_option(ws::stream_base::timeout{kCloseTimeout, kIdleTimeout, true});
        co_return ec;
      },
      asio::use_awaitable);
  if (ec) co_return FromEc(ec);
  co_return base::Error();
}

asio::awaitable<base::Result<size_t>> WsConn::Read(std::span<uint8_t> buf) {
  if (reset_) co_return core::ErrStreamReset;
  // An empty buffer returns 0 without touching the stream. Otherwise the loop below returns at
  // least one byte or an error.
  if (buf.empty()) co_return size_t(0);
  auto r = co_await asio::co_spawn(
      strand_,
      [this, buf]() -> asio::awaitable<IoResult> {
        IoResult r;
        // Empty frames and messages carry nothing; wait for a byte.
        while (!r.ec && r.n == 0) {
          auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
          r.ec = ec;
          r.n = n;
          // A text message stops the loop even when bytes arrived; those bytes are dropped.
          if (!ec && ws_.got_text()) {
            r.text = true;
            break;
          }
        }
        co_return r;
      },
      asio::use_awaitable);
  if (r.text) {
    // libp2p speaks binary only; a text message is a peer we cannot trust
    // to frame the rest either.
    Reset();
    co_return ErrTextMessage;
  }
  // Checked after the text case, so a text message always reports ErrTextMessage.
  if (r.ec) co_return FromEc(r.ec);
  co_return r.n;
}

asio::awaitable<base::Error> WsConn::Write(std::span<const uint8_t> data) {
  if (reset_) co_return core::ErrStreamReset;
  if (closed_) co_return core::ErrClosed;
  auto ec = co_await asio::co_spawn(
      strand_,
      [this, data]() -> asio::awaitable<boost::system::error_code> {
        for (size_t off = 0; off < data.size();) {
          // Each message holds at most kMaxWriteMessage bytes, so 2.5 MiB goes out as 1, 1 and 0.5
          // MiB. Empty data sends nothing and succeeds.
          size_t n = std::min(kMaxWriteMessage, data.size() - off);
          auto [ec, w] = co_await ws_.async_write(asio::buffer(data.data() + off, n), kTuple);
          if (ec) co_return ec;
          off += n;
        }
        co_return boost::system::error_code();
      },
      asio::use_awaitable);
  if (ec) co_return FromEc(ec);
  co_return base::Error();
}

asio::awaitable<base::Error> WsConn::Close() {
  // The exchange lets only the first call act. Later calls, calls after Reset, and calls on a
  // connection without a socket succeed at once.
  if (closed_.exchange(true) || reset_ || fd_ < 0) co_return base::Error();
  auto ec = co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        if (ws_.is_open()) std::tie(ec) = co_await ws_.async_close(ws::close_code::normal, kTuple);
        // Whatever the peer did with our close frame, the socket is done.
        ::shutdown(fd_, SHUT_RDWR);
        co_return ec;
      },
      asio::use_awaitable);
  // A peer that closed first, or an aborted operation, still counts as a clean close.
  if (ec && ec != ws::error::closed && ec != asio::error::operation_aborted) co_return FromEc(ec);
  co_return base::Error();
}

void WsConn::Reset() {
  // Only the first call acts; setting closed_ makes a later Close return at once.
  if (reset_.exchange(true)) return;
  closed_ = true;
  // shutdown(2) is safe beside the operations in progress on the strand;
  // they fail, and the destructor's close with linger 0 sends the RST.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- the transport

namespace {

// Accept only wraps the TCP connection; the WebSocket handshake waits for Prepare.
class RawWsListener final : public upgrader::RawListener {
 public:
  RawWsListener(std::unique_ptr<tcp::TcpListener> l)
      : l_(std::move(l)), addr_(l_->Addr().Encapsulate(WsSuffix())) {}
  asio::awaitable<base::Result<upgrader::RawConn>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return c.error();
    Multiaddr local = (*c)->LocalMultiaddr().Encapsulate(WsSuffix());
    Multiaddr remote = (*c)->RemoteMultiaddr().Encapsulate(WsSuffix());
    upgrader::RawConn out{std::make_unique<WsConn>((*c)->TakeSocket(), local, remote), local,
                          remote};
    co_return out;
  }
  const Multiaddr& Addr() const override { return addr_; }
  void Close() override { l_->Close(); }
  asio::awaitable<base::Error> Prepare(upgrader::RawConn& c) override {
    // The cast holds because Accept puts a WsConn in every RawConn it makes.
    return static_cast<WsConn&>(*c.stream).HandshakeServer();
  }

 private:
  std::unique_ptr<tcp::TcpListener> l_;
  Multiaddr addr_;
};

}  // namespace

Transport::Transport(asio::any_io_executor ex, std::shared_ptr<upgrader::Upgrader> up,
                     tcp::Config cfg)
    : ex_(ex), up_(std::move(up)), tcp_(ex, [cfg] {
        // WebSocket dials leave from an ephemeral port: port reuse serves
        // hole punching, which goes over TCP and QUIC.
        tcp::Config c = cfg;
        c.reusePort = false;
        return c;
      }()) {}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::Dial(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  if (!IsWsAddr(addr)) co_return base::Errorf("not a WebSocket address: {}", addr.ToString());
  Multiaddr tcpAddr = addr.DecapsulateCode(core::kWs);
  // IsWsAddr already checked that this converts, so the dereference below is valid.
  auto ep = tcp::ToEndpoint(tcpAddr);
  auto raw = co_await tcp_.Dial(ctx, tcpAddr);
  if (!raw) co_return raw.error();
  Multiaddr local = (*raw)->LocalMultiaddr().Encapsulate(WsSuffix());
  Multiaddr remote = (*raw)->RemoteMultiaddr().Encapsulate(WsSuffix());
  auto conn = std::make_unique<WsConn>((*raw)->TakeSocket(), local, remote);
  base::Error err;
  {
    WsConn* c = conn.get();
    // While the handshake runs, ctx ending resets the connection and fails the handshake. The
    // subscription ends at the closing brace, so later cancellation does not reach this hook.
    base::Subscription sub = ctx.OnDone([c] { c->Reset(); });
    err = co_await conn->HandshakeClient(HostHeader(*ep));
  }
  if (err)
    co_return base::Wrapf(ctx.Err() ? ctx.Err() : err, "dial {}: websocket handshake",
                          addr.ToString());
  // Security and muxer negotiation follow over the WebSocket byte stream.
  co_return co_await up_->UpgradeOutbound(ctx, std::move(conn), std::move(local), std::move(remote),
                                          expected);
}

base::Result<std::unique_ptr<transport::Listener>> Transport::Listen(const Multiaddr& addr) {
  if (!IsWsAddr(addr)) return base::Errorf("not a WebSocket address: {}", addr.ToString());
  // Listens on the TCP part; the upgrader wraps the raw listener into a transport::Listener.
  auto l = tcp_.Listen(addr.DecapsulateCode(core::kWs));
  if (!l) return l.error();
  return up_->WrapListener(ex_, std::make_unique<RawWsListener>(std::move(*l)));
}

}  // namespace libp2p::transport::websocket
