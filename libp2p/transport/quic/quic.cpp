// The transport: its listeners, the sockets it dials from, and the
// datagram entry point for fuzzing. The rest of the transport is in the
// files named at the head of endpoint.h.
#include "libp2p/transport/quic/quic.h"

#include "libp2p/transport/quic/endpoint.h"

namespace libp2p::transport::quic {

// Listening, dialing and a socket-less datagram entry for the QUIC transport, all built on
// Endpoint objects. Listen binds a new Endpoint per address, records it under the transport mutex
// and wraps it in a QuicListener. Dial gets a socket from EndpointFor, starts the handshake there
// and waits on the connection's handshake signal. Close takes every recorded endpoint out under
// the mutex and shuts them down after releasing it. Stateless reset secrets come from an HMAC of
// the identity key, so they match across processes that use the same key.
const base::Error ErrIdleTimeout = base::New("quic: idle timeout");
const base::Error ErrHandshakeTimeout = base::New("quic: handshake timed out");
const base::Error ErrConnClosed = base::New("quic: connection closed");
const base::Error ErrStatelessReset = base::New("quic: connection reset by the peer");

namespace {

// Stateless reset tokens come from this secret and the connection id. It is
// derived from the identity key, so that a node restarted with its key on
// the same port can still reset the connections its old process had.
ResetSecret DeriveResetSecret(const core::PrivateKey& identity) {
  static constexpr std::string_view kLabel = "libp2p quic stateless reset key";
  ResetSecret out{};
  auto key = identity.Bytes();
  // The identity key bytes are the HMAC key and the label is the message; a nonzero return means
  // failure.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), kLabel.data(), kLabel.size(),
                       out.data()) != 0) {
    Random(out.data(), out.size());  // still sound, only not stable across restarts
  }
  return out;
}

base::Result<udp::endpoint> ParseAddr(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.size() < 3 || cs.size() > 4) return base::New("quic: not a QUIC address");
  if ((cs[0].Code() != core::kIp4 && cs[0].Code() != core::kIp6) || cs[1].Code() != core::kUdp ||
      cs[2].Code() != core::kQuicV1 || (cs.size() == 4 && cs[3].Code() != core::kP2p)) {
    return base::New("quic: not a QUIC address");
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(cs[0].ValueString(), ec);
  if (ec) return base::New("quic: bad address");
  int port = std::stoi(cs[1].ValueString());
  return udp::endpoint(ip, uint16_t(port));
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Endpoint::Accept() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The backlog is drained before the closed check, so connections queued before the listener
      // stopped are still handed out.
      if (!backlog_.empty()) {
        auto c = std::move(backlog_.front());
        backlog_.pop_front();
        co_return NewQuicConn(std::move(c));
      }
      if (!listening_ || closed_) co_return core::ErrClosed;
    }
    // The wait runs without mu_ held; after a wake the loop checks again, because another Accept
    // may have taken the connection. Wait returning false ends the accept.
    if (!co_await acceptSig_.Wait()) co_return core::ErrClosed;
  }
}

// ---- transport ----

namespace {

class QuicListener final : public Listener {
 public:
  QuicListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~QuicListener() override { Stop(); }
  // The accept holds the endpoint itself: the listener may be destroyed
  // while it waits (its destructor wakes it).
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() override {
    return AcceptOn(ep_);
  }
  const Multiaddr& Addr() const override { return ep_->Addr(); }
  asio::awaitable<void> Close() override {
    Stop();
    co_return;
  }

 private:
  static asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> AcceptOn(
      std::shared_ptr<Endpoint> ep) {
    co_return co_await ep->Accept();
  }
  void Stop() {
    ep_->SetListening(false);
    // A socket nobody dials from any more goes with its listener.
    if (ep_->NumConns() == 0) ep_->Shutdown();
  }
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace

struct QuicTransport::Impl {
  asio::any_io_executor ex;
  Config cfg;
  std::shared_ptr<const tls::Identity> id;
  ResetSecret resetSecret;
  // Set when the TLS identity could not be built; Listen and Dial return it before doing anything
  // else.
  base::Error idErr;
  std::mutex mu;
  // May hold endpoints that have since closed; Listen prunes them.
  std::vector<std::shared_ptr<Endpoint>> listeners;  // guarded by mu
  std::shared_ptr<Endpoint> dial4, dial6;            // guarded by mu
  bool closed = false;
};

QuicTransport::QuicTransport(asio::any_io_executor ex, core::PrivateKey identity, Config cfg)
    : impl_(std::make_unique<Impl>()) {
  impl_->ex = ex;
  impl_->cfg = cfg;
  impl_->resetSecret = DeriveResetSecret(identity);
  auto id = tls::Identity::New(identity);
  if (id) {
    impl_->id = *id;
  } else {
    impl_->idErr = id.error();
  }
}

QuicTransport::~QuicTransport() { Close(); }

void QuicTransport::Close() {
  std::vector<std::shared_ptr<Endpoint>> all;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    all = impl_->listeners;
    if (impl_->dial4) all.push_back(impl_->dial4);
    if (impl_->dial6) all.push_back(impl_->dial6);
    impl_->listeners.clear();
    impl_->dial4.reset();
    impl_->dial6.reset();
  }
  // Shutdown runs after the transport mutex is released, so that mutex is never held while
  // endpoints shut down.
  for (auto& ep : all) ep->Shutdown();
}

bool IsQuicAddr(const Multiaddr& a) { return ParseAddr(a).ok(); }

bool QuicTransport::CanDial(const Multiaddr& a) const { return IsQuicAddr(a); }

base::Result<std::unique_ptr<Listener>> QuicTransport::Listen(const Multiaddr& addr) {
  if (impl_->idErr) return impl_->idErr;
  auto at = ParseAddr(addr);
  if (!at) return at.error();
  auto ep = std::make_shared<Endpoint>(impl_->ex, impl_->id, impl_->cfg, impl_->resetSecret);
  if (base::Error err = ep->Bind(*at)) return err;
  {
    std::lock_guard lk(impl_->mu);
    // The socket was bound before the lock was taken; if the transport closed meanwhile, dropping
    // ep here releases it.
    if (impl_->closed) return core::ErrClosed;
    // Pruning on each Listen keeps the vector from growing across listeners that have ended.
    std::erase_if(impl_->listeners, [](const std::shared_ptr<Endpoint>& e) { return e->Closed(); });
    impl_->listeners.push_back(ep);
  }
  ep->SetListening(true);
  ep->StartReceiving();
  return std::unique_ptr<Listener>(new QuicListener(ep));
}

base::Result<std::shared_ptr<Endpoint>> QuicTransport::EndpointFor(bool v6) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return core::ErrClosed;
  // A listener of the same family comes first, so the dial leaves from a port peers know; dialing
  // /ip6 with only an ip4 listener falls through to dial6.
  for (auto& ep : impl_->listeners) {
    if (ep->IsV6() == v6 && !ep->Closed()) return ep;
  }
  auto& d = v6 ? impl_->dial6 : impl_->dial4;
  if (d && !d->Closed()) return d;
  d = std::make_shared<Endpoint>(impl_->ex, impl_->id, impl_->cfg, impl_->resetSecret);
  auto any = v6 ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  // Port 0 lets the OS pick an ephemeral port. On failure the slot is cleared, so the next dial
  // tries again.
  if (base::Error err = d->Bind(any)) {
    d.reset();
    return err;
  }
  d->StartReceiving();
  return d;
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> QuicTransport::Dial(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  if (impl_->idErr) co_return impl_->idErr;
  auto to = ParseAddr(addr);
  if (!to) co_return to.error();
  std::optional<core::PeerId> want;
  if (expected) want = *expected;
  // An expected peer and the address's /p2p must agree; either one alone becomes the required
  // peer.
  if (auto inAddr = addr.GetPeerId()) {
    if (want && *want != *inAddr) co_return base::New("quic: the address names another peer");
    want = *inAddr;
  }
  auto ep = EndpointFor(to->address().is_v6());
  if (!ep) co_return ep.error();
  auto c = (*ep)->StartDial(*to, want);
  if (!c) co_return c.error();
  std::shared_ptr<ConnState> conn = *c;
  std::unique_ptr<core::MuxedConn> handle = NewQuicConn(conn);  // closes it on any early return
  // Wakes the wait below when the context ends; sub keeps the hook in place for the rest of the
  // loop.
  auto sub = ctx.OnDone([conn] { conn->hsSig.Notify(); });
  for (;;) {
    {
      // Handshake state changes under the endpoint's mutex, so it is read under that mutex; closed
      // is checked before established.
      std::lock_guard lk((*ep)->mu_);
      if (conn->closed) co_return conn->err;
      if (conn->established) co_return std::move(handle);
      if (ctx.Done()) {
        (*ep)->CloseLocked(*conn, ctx.Err(), true);
        co_return ctx.Err();
      }
    }
    co_await conn->hsSig.Wait();
  }
}

DatagramSink::DatagramSink(asio::any_io_executor ex, core::PrivateKey identity, Config cfg) {
  ep_ = std::make_shared<Endpoint>(ex, tls::Identity::New(identity).value(), cfg,
                                   DeriveResetSecret(identity));
  // MakeSink makes the endpoint's answers go nowhere.
  ep_->MakeSink();
}

DatagramSink::~DatagramSink() { ep_->Shutdown(); }

void DatagramSink::Feed(std::span<const uint8_t> datagram) {
  // Every fed datagram appears to come from this one fixed source.
  SockAddr from = FromEndpoint(udp::endpoint(asio::ip::make_address("127.0.0.2"), 4242));
  ep_->FeedForTest(datagram, from);
}

size_t DatagramSink::Connections() const { return ep_->NumConns(); }

}  // namespace libp2p::transport::quic
