// Addresses: ours (listen, observed, the factory's view, and telling peers
// when they change), the peer book, and identify, which fills both.
#include "libp2p/host/host.h"

#include "libp2p/core/msgio.h"
#include "libp2p/host/host_internal.h"
#include "libp2p/logging/subsystem.h"

namespace libp2p::host {

namespace identify = protocol::identify;
using detail::One;

namespace {

// The identify logger is built once, on first use.
const libp2p::logging::Logger& IdLog() {
  static const auto log = libp2p::logging::Subsystem("net/identify");
  return log;
}

}  // namespace

// Takes mu_ because listeners_ is shared; each listener reports its own address.
std::vector<Multiaddr> Host::ListenAddresses() const {
  std::lock_guard l(mu_);
  std::vector<Multiaddr> out;
  for (const auto& ls : listeners_) out.push_back(ls->Addr());
  return out;
}

std::vector<Multiaddr> Host::AllAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : ListenAddresses()) {
    // Relay addresses are left out. Each address ExpandUnspecified returns for a listen address is
    // added only once.
    if (core::IsRelayAddr(a)) continue;
    for (auto& e : transport::tcp::ExpandUnspecified(a))
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  // Observed addresses from obs_ are added for the current list; addrFilter, when set, runs last,
  // so it can also remove observed ones.
  for (auto& o : obs_.AddrsFor(out))
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  if (opts_.addrFilter)
    std::erase_if(out, [&](const Multiaddr& a) { return !opts_.addrFilter(a); });
  return out;
}

std::vector<Multiaddr> Host::ObservedAddrs() const { return obs_.Addrs(); }

// The factory is copied under mu_ and called after the lock is released, so it never runs with mu_
// held.
std::vector<Multiaddr> Host::Addrs() const {
  AddrsFactory f;
  {
    std::lock_guard l(mu_);
    f = opts_.addrsFactory;
  }
  auto all = AllAddrs();
  return f ? f(std::move(all)) : all;
}

void Host::SetAddrsFactory(AddrsFactory f) {
  std::lock_guard l(mu_);
  opts_.addrsFactory = std::move(f);
}

AddrsFactory Host::GetAddrsFactory() const {
  std::lock_guard l(mu_);
  return opts_.addrsFactory;
}

void Host::SignalAddressChange() {
  // Addrs takes mu_ itself, so it runs before this lock is taken.
  auto now = Addrs();
  std::vector<Multiaddr> removed;
  {
    std::lock_guard l(mu_);
    // Nothing is announced when the list is unchanged, order included, or when the host is closed.
    // Because lastAddrs_ is updated under the lock, a second caller sees the same list and
    // returns.
    if (now == lastAddrs_ || closed_) return;
    for (const auto& a : lastAddrs_)
      if (std::find(now.begin(), now.end(), a) == now.end()) removed.push_back(a);
    lastAddrs_ = now;
  }
  Emit(EvtLocalAddressesUpdated{now, removed});
  // Every current connection gets an identify push with the new list; the pushes are spawned, not
  // awaited.
  for (const auto& c : Conns()) Spawn(PushIdentify(c));
}

// ---- peer book

void Host::AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs,
                    std::chrono::nanoseconds ttl) {
  std::vector<Multiaddr> clean;
  for (const auto& a : addrs) {
    Multiaddr m = a;
    // A /p2p component naming this same peer is cut off by DecapsulateCode. An address naming
    // another peer stays as it is, and one that ends up empty is dropped.
    if (auto id = a.GetPeerId(); id && *id == p) m = a.DecapsulateCode(core::kP2p);
    if (!m.Empty()) clean.push_back(std::move(m));
  }
  ps_.AddAddrs(p, clean, ttl);
}

std::vector<Multiaddr> Host::PeerAddrs(const PeerId& p) const { return ps_.Addrs(p); }

std::vector<std::string> Host::PeerProtocols(const PeerId& p) const { return ps_.GetProtocols(p); }

std::vector<std::string> Host::SupportsProtocols(const PeerId& p,
                                                 const std::vector<std::string>& protocols) const {
  return ps_.SupportsProtocols(p, protocols);
}

std::string Host::AgentVersion(const PeerId& p) const { return ps_.AgentVersion(p); }

std::optional<core::PublicKey> Host::PeerPublicKey(const PeerId& p) const {
  // A key stored in the peerstore wins; otherwise only ids that inline their key can supply one.
  if (auto k = ps_.PubKey(p)) return k;
  return p.ExtractPublicKey();
}

void Host::Protect(const PeerId& p, const std::string& tag) {
  cm_.Protect(p, tag);
  ps_.SetProtected(p, true);
}

bool Host::Unprotect(const PeerId& p, const std::string& tag) {
  bool still = cm_.Unprotect(p, tag);
  // The peerstore flag follows whether any tag still protects the peer, so it is recomputed from
  // cm_ rather than cleared.
  ps_.SetProtected(p, cm_.IsProtected(p));
  return still;
}

bool Host::IsProtected(const PeerId& p, const std::string& tag) const {
  return cm_.IsProtected(p, tag);
}

std::vector<uint8_t> Host::IdentifyMessageFor(const Conn& c) const {
  identify::Message m;
  m.protocolVersion = "";
  m.agentVersion = opts_.agentVersion;
  m.publicKey = opts_.identity.GetPublic();
  m.listenAddrs = Addrs();
  m.protocols = Protocols();
  // The observed address is this connection's remote end and is omitted when unknown.
  if (!c.RemoteMultiaddr().Empty()) m.observedAddr = c.RemoteMultiaddr();
  return identify::Encode(m);
}

void Host::ApplyIdentify(const std::shared_ptr<Conn>& c, const identify::Message& m, bool push,
                         uint64_t askedAt) {
  const PeerId& p = c->RemotePeer();
  // A message whose key hashes to another id than the connection's peer is ignored entirely.
  if (m.publicKey && PeerId::FromPublicKey(*m.publicKey) != p) return;  // not the peer we talk to
  // Addresses change only by push; an answer asked for before the latest
  // push may predate it and must not bring back what the push removed.
  bool staleAddrs = false;
  {
    std::lock_guard l(mu_);
    if (push) {
      // Pushes get rising sequence numbers. Example: askedAt is 4, and then a push sets
      // lastPush_[p] to 5, so the answer arriving later keeps its protocols but not its addresses.
      lastPush_[p] = ++pushesApplied_;
    } else if (auto it = lastPush_.find(p); it != lastPush_.end()) {
      staleAddrs = it->second > askedAt;
    }
  }
  EvtPeerIdentificationCompleted ev{p, m.protocols, m.listenAddrs, m.observedAddr,
                                    m.agentVersion.value_or("")};
  (void)ps_.SetProtocols(p, m.protocols);
  // When obs_.Record returns true, the host recomputes and announces its own addresses.
  if (m.observedAddr && obs_.Record(c->LocalMultiaddr(), c->RemoteMultiaddr(), *m.observedAddr))
    SignalAddressChange();
  if (m.agentVersion) ps_.SetAgentVersion(p, *m.agentVersion);
  if (m.protocolVersion) ps_.Put(p, peerstore::kProtocolVersionKey, *m.protocolVersion);
  if (!staleAddrs) {
    // What the peer says about its addresses replaces what it said before
    // (a push after an address change); they stay while it is connected.
    // Only the first addresses the peerstore keeps per peer count, so the
    // work is bounded whatever the message holds.
    std::span<const Multiaddr> listed(m.listenAddrs);
    listed = listed.first(std::min(listed.size(), peerstore::kMaxAddrsPerPeer));
    if (push) {
      std::vector<Multiaddr> gone;
      for (const auto& old : ps_.Addrs(p)) {
        // On a push, stored addresses that are neither in the new list nor the connection's remote
        // address expire through a zero TTL.
        bool kept = old == c->RemoteMultiaddr() ||
                    std::find(listed.begin(), listed.end(), old) != listed.end();
        if (!kept) gone.push_back(old);
      }
      if (!gone.empty()) ps_.SetAddrs(p, gone, peerstore::Duration(0));
    }
    ps_.SetAddrs(p, listed, peerstore::kConnectedAddrTTL);
  }
  // The event is emitted after the peerstore updates, so subscribers that query it see the new
  // data.
  Emit(ev);
}

asio::awaitable<void> Host::RunIdentify(std::shared_ptr<Conn> c) {
  uint64_t askedAt;
  {
    std::lock_guard l(mu_);
    // The push count at the moment of asking; ApplyIdentify compares it to detect answers that a
    // later push overtook.
    askedAt = pushesApplied_;
  }
  // One timeout covers both opening the stream and receiving the message.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.negotiationTimeout);
  auto s = co_await OpenStreamOn(ctx, c, One(identify::kProtocolId));
  if (!s) {
    cancel();
    IdLog().Debugf("identify {} failed: {}", c->RemotePeer().ToString(), s.error().Message());
    Emit(EvtPeerIdentificationFailed{c->RemotePeer(), s.error()});
    co_return;
  }
  base::Result<identify::Message> m = base::New("unset");
  {
    // ResetOnDone is tied to ctx for the receive only; its scope closes before cancel() runs.
    core::ResetOnDone guard(ctx, **s);
    m = co_await identify::Receive(**s);
  }
  cancel();
  (void)co_await (*s)->Close();
  if (!m) {
    IdLog().Debugf("identify {} failed: {}", c->RemotePeer().ToString(), m.error().Message());
    Emit(EvtPeerIdentificationFailed{c->RemotePeer(), m.error()});
    co_return;
  }
  // false marks an answer rather than a push, so its addresses are checked against askedAt.
  ApplyIdentify(c, *m, false, askedAt);
}

asio::awaitable<void> Host::PushIdentify(std::shared_ptr<Conn> c) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.negotiationTimeout);
  // The results of opening, writing and closing are all discarded; a failed push just ends.
  auto s = co_await OpenStreamOn(ctx, c, One(identify::kPushProtocolId));
  if (s) {
    core::ResetOnDone guard(ctx, **s);
    core::MsgWriter w(**s);
    (void)co_await w.WriteMsg(IdentifyMessageFor(*c));
    (void)co_await (*s)->Close();
  }
  // cancel() runs only after the guard's scope has closed the stream.
  cancel();
}
}  // namespace libp2p::host
