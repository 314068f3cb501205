// Streams: the handler table, inbound protocol negotiation, outbound
// streams (dialing the peer first when needed) and ping.
#include "libp2p/host/host.h"

#include "libp2p/host/host_internal.h"
#include "libp2p/multistream/multistream.h"
#include "libp2p/protocol/ping/ping.h"

namespace libp2p::host {

namespace ping = protocol::ping;
using detail::One;

namespace {
// Connections a new stream is tried on when the chosen one turns out to be
// closing.
constexpr int kStreamAttempts = 3;
}  // namespace

void Host::SetStreamHandler(const std::string& protocol, StreamHandler h) {
  std::lock_guard l(mu_);
  handlers_[protocol] = std::move(h);
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard l(mu_);
  handlers_.erase(protocol);
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

asio::awaitable<void> Host::HandleInbound(std::shared_ptr<Conn> c,
                                          std::unique_ptr<core::MuxedStream> s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.negotiationTimeout);
  base::Result<std::string> proto = base::New("unset");
  {
    core::ResetOnDone guard(ctx, *s);
    multistream::Handlers hs{[this](std::string_view p) {
                               std::lock_guard l(mu_);
                               return handlers_.count(std::string(p)) > 0;
                             },
                             [this] { return Protocols(); }};
    proto = co_await multistream::Negotiate(*s, hs);
  }
  cancel();
  if (!proto) {
    s->Reset();
    co_return;
  }
  StreamHandler h;
  {
    std::lock_guard l(mu_);
    auto it = handlers_.find(*proto);
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) {
    s->Reset();
    co_return;
  }
  co_await h(std::make_unique<Stream>(std::move(s), c, *proto));
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> Host::NewStream(
    base::Context ctx, PeerId p, std::vector<std::string> protocols, bool allowLimited) {
  // The connection chosen can end (or its remote begin to go away) before
  // the stream is negotiated, as when two peers dial each other at once and
  // one of them closes a connection the other just took: the stream then
  // goes on the next best connection, or on a new dial.
  for (int attempt = 1;; ++attempt) {
    auto c = BestConn(p, allowLimited);
    if (!c) {
      if (!allowLimited && BestConn(p, true)) co_return ErrLimitedConn;
      AddrInfo known{p, {}};
      if (auto err = co_await Connect(ctx, known)) co_return err;
      c = BestConn(p, allowLimited);
      if (!c) co_return ErrNoConnection;
    }
    auto s = co_await OpenStreamOn(ctx, c, protocols);
    if (s || ctx.Done() || !c->IsClosed() || attempt == kStreamAttempts) co_return s;
    detail::Log().Debugf("stream to {} on a closing connection: {}; trying again", p.ToString(),
                         s.error().Message());
  }
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> Host::OpenStreamOn(
    base::Context ctx, std::shared_ptr<Conn> c, std::vector<std::string> protocols) {
  auto ys = co_await c->mc_->OpenStream(ctx);
  if (!ys) co_return ys.error();
  base::Result<std::string> proto = base::New("unset");
  {
    core::ResetOnDone guard(ctx, **ys);
    proto = co_await multistream::SelectOneOf(**ys, protocols);
  }
  if (!proto) {
    (*ys)->Reset();
    if (ctx.Done()) co_return base::Wrap(ctx.Err(), "failed to negotiate protocol");
    co_return base::Wrap(proto.error(), "failed to negotiate protocol");
  }
  co_return std::make_unique<Stream>(std::move(*ys), c, *proto);
}

asio::awaitable<base::Result<std::chrono::nanoseconds>> Host::Ping(base::Context ctx, PeerId p) {
  auto s = co_await NewStream(ctx, p, One(ping::kProtocolId), true);
  if (!s) co_return s.error();
  base::Result<std::chrono::nanoseconds> rtt = base::New("unset");
  {
    core::ResetOnDone guard(ctx, **s);
    rtt = co_await ping::Ping(**s);
  }
  (void)co_await (*s)->Close();
  co_return rtt;
}
}  // namespace libp2p::host
