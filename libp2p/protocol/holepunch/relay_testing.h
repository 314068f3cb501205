// A stand-in for relayed connections in tests: hosts given MemRelayTransport
// dial each other at "/ip4/.../p2p/<relay>/p2p-circuit" addresses over an
// in-memory pipe (upgraded as any connection is), and listen on
// "/p2p-circuit". The connections carry the circuit address on both ends, so
// the host and the hole punch service treat them as relayed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libp2p/core/async_signal.h"
#include "libp2p/core/memory_pipe.h"
#include "libp2p/host/host.h"

namespace libp2p::protocol::holepunch::testing {

namespace asio = boost::asio;
using core::Multiaddr;
using core::PeerId;

inline const Multiaddr& CircuitListenAddr() {
  static const Multiaddr a = Multiaddr::FromString("/p2p-circuit").value();
  return a;
}

class RelayedConn final : public core::MuxedConn {
 public:
  RelayedConn(std::unique_ptr<core::MuxedConn> c, Multiaddr circuit, bool limited)
      : c_(std::move(c)), circuit_(std::move(circuit)), limited_(limited) {}
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> OpenStream(
      base::Context ctx) override {
    return c_->OpenStream(ctx);
  }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> AcceptStream() override {
    return c_->AcceptStream();
  }
  asio::awaitable<base::Error> Close() override { return c_->Close(); }
  bool IsClosed() const override { return c_->IsClosed(); }
  const PeerId& RemotePeer() const override { return c_->RemotePeer(); }
  const core::PublicKey& RemotePublicKey() const override { return c_->RemotePublicKey(); }
  const Multiaddr& LocalMultiaddr() const override { return circuit_; }
  const Multiaddr& RemoteMultiaddr() const override { return circuit_; }
  std::string_view Security() const override { return c_->Security(); }
  std::string_view Muxer() const override { return c_->Muxer(); }
  bool Limited() const override { return limited_; }

 private:
  std::unique_ptr<core::MuxedConn> c_;
  Multiaddr circuit_;
  bool limited_;
};

// What the dialing end writes reaches the other end this much later: a
// slow path one way only.
class DelayedWrites final : public core::ByteStream {
 public:
  DelayedWrites(std::unique_ptr<core::ByteStream> s, std::chrono::nanoseconds d)
      : s_(std::move(s)), d_(d) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    return s_->Read(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    asio::steady_timer t(s_->GetExecutor(), d_);
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await s_->Write(data);
  }
  asio::awaitable<base::Error> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<base::Error> Close() override { return s_->Close(); }
  void Reset() override { s_->Reset(); }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }

 private:
  std::unique_ptr<core::ByteStream> s_;
  std::chrono::nanoseconds d_;
};

// Connects the hosts that use it, by peer id.
class MemRelay : public std::enable_shared_from_this<MemRelay> {
 public:
  class Listener;
  // Where a listener's relayed connections queue. Shared by the listener,
  // its pending Accept and the dials on their way to it, so none of them
  // needs the listener object; once closed it takes nothing more.
  struct Inbox {
    Inbox(asio::any_io_executor ex, std::shared_ptr<upgrader::Upgrader> up)
        : up(std::move(up)), wake(std::move(ex)) {}
    void Push(std::unique_ptr<core::MuxedConn> c) {
      {
        std::lock_guard g(mu);
        if (closed) return;
        queue.push_back(std::move(c));
      }
      wake.Notify();
    }
    void Close() {
      {
        std::lock_guard g(mu);
        closed = true;
        queue.clear();
      }
      wake.Close();
    }
    const std::shared_ptr<upgrader::Upgrader> up;
    core::AsyncSignal wake;
    std::mutex mu;
    std::deque<std::unique_ptr<core::MuxedConn>> queue;
    bool closed = false;
  };
  explicit MemRelay(bool limited = false, std::chrono::nanoseconds dialerDelay = {})
      : limited_(limited), dialerDelay_(dialerDelay) {}
  std::chrono::nanoseconds dialerDelay() const { return dialerDelay_; }
  // What p writes on any of its connections, dialed or accepted, reaches
  // the other end d later.
  void SlowWritesOf(const PeerId& p, std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    slow_ = p;
    slowDelay_ = d;
  }
  // The delay of p's writes on a connection it dialed (dialer) or accepted.
  std::chrono::nanoseconds WriteDelay(const PeerId& p, bool dialer) {
    std::lock_guard g(mu_);
    if (slow_ == p) return slowDelay_;
    return dialer ? dialerDelay_ : std::chrono::nanoseconds{};
  }

  host::TransportConstructor Transport();

  void Register(const PeerId& p, std::shared_ptr<Inbox> in) {
    std::lock_guard g(mu_);
    listeners_[p] = std::move(in);
  }
  // Forgets p's inbox if it is still this one (a newer listener of p stays).
  void Unregister(const PeerId& p, const Inbox* in) {
    std::lock_guard g(mu_);
    if (auto it = listeners_.find(p); it != listeners_.end() && it->second.get() == in)
      listeners_.erase(it);
  }
  std::shared_ptr<Inbox> Find(const PeerId& p) {
    std::lock_guard g(mu_);
    auto it = listeners_.find(p);
    return it == listeners_.end() ? nullptr : it->second;
  }
  bool limited() const { return limited_; }

 private:
  std::mutex mu_;
  std::map<PeerId, std::shared_ptr<Inbox>> listeners_;
  bool limited_;
  std::chrono::nanoseconds dialerDelay_;
  std::optional<PeerId> slow_;
  std::chrono::nanoseconds slowDelay_{};
};

class MemRelay::Listener final : public transport::Listener {
 public:
  Listener(asio::any_io_executor ex, std::shared_ptr<MemRelay> relay, PeerId self,
           std::shared_ptr<upgrader::Upgrader> up)
      : relay_(std::move(relay)),
        self_(self),
        in_(std::make_shared<Inbox>(std::move(ex), std::move(up))) {
    relay_->Register(self_, in_);
  }
  // Going without Close ends a pending Accept as Close does.
  ~Listener() override {
    relay_->Unregister(self_, in_.get());
    in_->Close();
  }
  // The operation holds the inbox from the start, not the listener.
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() override {
    return AcceptFrom(in_);
  }
  const Multiaddr& Addr() const override { return CircuitListenAddr(); }
  asio::awaitable<void> Close() override {
    relay_->Unregister(self_, in_.get());
    in_->Close();
    co_return;
  }

 private:
  static asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> AcceptFrom(
      std::shared_ptr<Inbox> in) {
    for (;;) {
      {
        std::lock_guard g(in->mu);
        if (in->closed) co_return core::ErrClosed;
        if (!in->queue.empty()) {
          auto c = std::move(in->queue.front());
          in->queue.pop_front();
          co_return c;
        }
      }
      if (!co_await in->wake.Wait()) co_return core::ErrClosed;
    }
  }

  std::shared_ptr<MemRelay> relay_;
  PeerId self_;
  std::shared_ptr<Inbox> in_;
};

class MemRelayTransport final : public transport::Transport {
 public:
  MemRelayTransport(const host::TransportEnv& env, std::shared_ptr<MemRelay> relay)
      : ex_(env.ex),
        self_(PeerId::FromPublicKey(env.identity.GetPublic())),
        up_(env.upgrader),
        relay_(std::move(relay)) {}
  bool CanDial(const Multiaddr& a) const override { return core::IsRelayAddr(a); }
  bool CanListen(const Multiaddr& a) const override { return a == CircuitListenAddr(); }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const PeerId* expected) override {
    if (!expected) co_return base::New("relayed dial needs a peer id");
    auto target = relay_->Find(*expected);
    if (!target) co_return base::New("no reservation for that peer");
    auto [mine, theirs] = core::MemoryPipe(ex_);
    bool limited = relay_->limited();
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<MemRelay::Inbox> target, std::unique_ptr<core::ByteStream> end,
           Multiaddr addr, bool limited) -> asio::awaitable<void> {
          auto c = co_await target->up->UpgradeInbound(base::Context::Background(),
                                                       std::move(end), addr, addr);
          // A listener that went while the upgrade ran takes nothing.
          if (c) target->Push(std::make_unique<RelayedConn>(std::move(*c), addr, limited));
        }(target, Slowed(std::move(theirs), *expected, false), addr, limited),
        asio::detached);
    auto out = Slowed(std::move(mine), self_, true);
    auto c = co_await up_->UpgradeOutbound(ctx, std::move(out), addr, addr, expected);
    if (!c) co_return c.error();
    co_return std::make_unique<RelayedConn>(std::move(*c), addr, limited);
  }
  base::Result<std::unique_ptr<transport::Listener>> Listen(const Multiaddr&) override {
    std::unique_ptr<transport::Listener> l =
        std::make_unique<MemRelay::Listener>(ex_, relay_, self_, up_);
    return l;
  }
  std::vector<uint32_t> Protocols() const override { return {core::kP2pCircuit}; }

 private:
  std::unique_ptr<core::ByteStream> Slowed(std::unique_ptr<core::ByteStream> s, const PeerId& writer,
                                           bool dialer) {
    const auto d = relay_->WriteDelay(writer, dialer);
    if (d.count() > 0) s = std::make_unique<DelayedWrites>(std::move(s), d);
    return s;
  }

  asio::any_io_executor ex_;
  PeerId self_;
  std::shared_ptr<upgrader::Upgrader> up_;
  std::shared_ptr<MemRelay> relay_;
};

inline host::TransportConstructor MemRelay::Transport() {
  auto self = shared_from_this();
  return [self](const host::TransportEnv& env) -> std::unique_ptr<transport::Transport> {
    return std::make_unique<MemRelayTransport>(env, self);
  };
}

}  // namespace libp2p::protocol::holepunch::testing
