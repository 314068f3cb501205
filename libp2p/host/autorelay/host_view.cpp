/*
 * Adapts the asio-based host to the engine's blocking Host interface. Most calls forward directly.
 * Connect and Reserve are coroutines, which Wait spawns on the host's executor and blocks on
 * through a future. Connectedness and identify come from the host's event subscriptions.
 * NewHostView wraps a host, and StaticRelays turns a function returning a relay list into a
 * PeerSource.
 */
#include "libp2p/host/autorelay/host_view.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>

#include "libp2p/protocol/circuitv2/client.h"

namespace libp2p::host::autorelay {

namespace {

namespace asio = boost::asio;

class View final : public Host {
 public:
  explicit View(host::Host& h) : h_(h) {}

  base::Result<uint64_t> SubscribeConnectedness(std::string name,
                                                ConnectednessHandler fn) override {
    return h_.Subscribe(std::move(name), [fn = std::move(fn)](const host::Event& e) {
      if (auto* ev = std::get_if<host::EvtPeerConnectednessChanged>(&e)) {
        // Only connectedness events are passed on, and the value is mapped through its integer, so
        // both Connectedness enums must list their values in the same order.
        fn(ev->peer, static_cast<Connectedness>(static_cast<int>(ev->connectedness)));
      }
    });
  }
  void Unsubscribe(uint64_t token) override { h_.Unsubscribe(token); }

  base::Error Connect(const base::Context& ctx, const AddrInfo& info) override {
    return Wait<base::Error>(h_.Connect(ctx, info));
  }
  std::vector<ConnInfo> ConnsToPeer(const PeerId& p) override {
    std::vector<ConnInfo> out;
    for (const auto& c : h_.ConnsToPeer(p)) out.push_back(ConnInfo{c->Id(), c->RemoteMultiaddr()});
    return out;
  }
  Connectedness ConnectednessTo(const PeerId& p) override {
    // The same integer mapping as in SubscribeConnectedness.
    return static_cast<Connectedness>(static_cast<int>(h_.ConnectednessTo(p)));
  }
  // The host reports identify per peer: done once it has finished (or
  // failed) after the subscription, or when the peer's protocols are known.
  bool WaitIdentified(const base::Context& ctx, const PeerId& p, uint64_t) override {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto st = std::make_shared<State>();
    // Subscribing before the protocol check means an identify that finishes between the check and
    // the wait is not missed.
    auto token = h_.Subscribe("autorelay (identify wait)", [st, p](const host::Event& e) {
      bool hit = false;
      // A failed identify also counts as done, so the wait then returns true.
      if (auto* ok = std::get_if<host::EvtPeerIdentificationCompleted>(&e)) hit = ok->peer == p;
      if (auto* bad = std::get_if<host::EvtPeerIdentificationFailed>(&e))
        hit = hit || bad->peer == p;
      if (!hit) return;
      std::lock_guard lk(st->mu);
      st->done = true;
      st->cv.notify_all();
    });
    // Wakes the waiter when ctx ends, so the predicate below can see ctx.Done().
    auto sub = ctx.OnDone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    // Known protocols mean identify has already run, so no wait is needed.
    bool done = !h_.PeerProtocols(p).empty();
    if (!done) {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->done || ctx.Done(); });
      // False only when ctx ended before any identify event for p arrived.
      done = st->done;
    }
    // The subscription is dropped on both paths, waited or not.
    h_.Unsubscribe(token);
    return done;
  }
  base::Result<std::vector<std::string>> SupportsProtocols(
      const PeerId& p, const std::vector<std::string>& protos) override {
    return h_.SupportsProtocols(p, protos);
  }
  std::vector<Multiaddr> PeerAddrs(const PeerId& p) override { return h_.PeerAddrs(p); }
  void Protect(const PeerId& p, const std::string& tag) override { h_.Protect(p, tag); }
  bool Unprotect(const PeerId& p, const std::string& tag) override { return h_.Unprotect(p, tag); }
  void SignalAddressChange() override { h_.SignalAddressChange(); }
  base::Result<circuitv2Reservation> Reserve(const base::Context& ctx,
                                             const AddrInfo& relay) override {
    return Wait<base::Result<circuitv2Reservation>>(protocol::circuitv2::Reserve(ctx, h_, relay));
  }
  AddrsFactory GetAddrsFactory() override { return h_.GetAddrsFactory(); }
  void SetAddrsFactory(AddrsFactory f) override { h_.SetAddrsFactory(std::move(f)); }

 private:
  template <typename T>
  T Wait(asio::awaitable<T> a) {
    // co_spawn wants a default-constructible result; Result is not.
    auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    // Runs the coroutine on the host's executor and hands back a future for its result.
    auto fut = asio::co_spawn(h_.GetExecutor(), wrap(std::move(a)), asio::use_future);
    // get() blocks this thread until the coroutine ends, so it must not run on a thread that the
    // executor needs to finish that coroutine.
    return std::move(*fut.get());
  }

  host::Host& h_;
};

}  // namespace

std::unique_ptr<Host> NewHostView(host::Host& h) { return std::make_unique<View>(h); }

PeerSource StaticRelays(std::function<std::vector<AddrInfo>()> list) {
  return [list = std::move(list)](const base::Context&, int num) {
    // The list function is called again on every request, so the relays offered can change between
    // calls.
    auto all = list();
    // k is min(list size, max(num, 0)): with 5 relays and num = 2, only the first 2 are offered.
    size_t k = std::min(all.size(), static_cast<size_t>(std::max(num, 0)));
    auto ch = std::make_unique<base::Chan<AddrInfo>>(std::max<size_t>(k, 1));
    for (size_t i = 0; i < k; ++i) (void)ch->TryPut(all[i]);
    ch->Close();
    return ch;
  };
}

}  // namespace libp2p::host::autorelay
