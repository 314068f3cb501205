/*
 * Sets up a NAT lab for the hole punch tests. New starts a relay on a public host and an observer
 * node on another, then one node behind a router of each given NAT type; each node connects to
 * both, and b takes a reservation on the relay. DialRelayed has a dial b through the relay's
 * circuit and records when; WaitDirect then polls until a holds a non-relay connection to b and
 * returns how long that took. Each LabNode runs its host on its own two-thread runtime, and the
 * test thread drives coroutines there through Await and AwaitVoid, blocking on a future with a
 * time limit.
 */
#include "tests/e2e/holepunch_lab.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>

#include "libp2p/core/byte_stream.h"
#include "libp2p/core/public_ranges_testing.h"
#include "libp2p/protocol/circuitv2/client.h"
#include "libp2p/protocol/circuitv2/transport.h"
#include "nexmesh2/mlog/subsystem.h"

namespace tests::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using libp2p::core::AddrInfo;
using libp2p::core::Multiaddr;
using libp2p::core::PeerId;

namespace {

constexpr char kRelayIP[] = "198.51.100.100";
constexpr char kObserverIP[] = "203.0.113.50";
// Both echo sides give up on more than this many bytes: the server resets and the client returns
// an error.
constexpr size_t kMaxEcho = 64 * 1024;

// Runs a on ex and waits for it, at most limit (nullopt then).
template <typename T>
std::optional<T> Await(asio::any_io_executor ex, asio::awaitable<T> a,
                       std::chrono::nanoseconds limit = 30s) {
  // use_future wants a default-constructible result.
  auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
    // The wrapper turns T into optional<T>, which is default-constructible even when T is not.
    co_return co_await std::move(a);
  };
  auto fut = asio::co_spawn(ex, wrap(std::move(a)), asio::use_future);
  // On a time-out only the wait ends; the spawned coroutine keeps running on ex.
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

bool AwaitVoid(asio::any_io_executor ex, asio::awaitable<void> a,
               std::chrono::nanoseconds limit = 30s) {
  auto fut = asio::co_spawn(ex, std::move(a), asio::use_future);
  return fut.wait_for(limit) == std::future_status::ready;
}

// The error of an awaited call, a time-out included.
base::Error Awaited(std::optional<base::Error> r) { return r ? *r : base::New("timed out"); }

// Polls every 5 ms and checks once more after the limit, so a condition that turns true right at
// the deadline still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::nanoseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Echoes only after the peer half-closes: it reads to EOF, then writes everything back and closes;
// a read error other than EOF, or more than kMaxEcho bytes, resets the stream with nothing
// written.
asio::awaitable<void> ServeEcho(std::unique_ptr<libp2p::host::Stream> s) {
  std::vector<uint8_t> got, buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n && n.error() != libp2p::core::ErrEOF) {
      s->Reset();
      co_return;
    }
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    if (got.size() > kMaxEcho) {
      s->Reset();
      co_return;
    }
  }
  if (co_await s->Write(got)) {
    s->Reset();
    co_return;
  }
  (void)co_await s->Close();
}

asio::awaitable<base::Result<std::pair<Multiaddr, std::string>>> EchoOnce(libp2p::host::Host& h,
                                                                          PeerId p,
                                                                          std::string payload) {
  // The 10 s context covers only opening the stream; cancel runs right after, so the reads and
  // writes below are not bound by it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  std::vector<std::string> protos{std::string(kEchoProtocol)};
  auto s = co_await h.NewStream(ctx, p, std::move(protos));
  cancel();
  if (!s) co_return s.error();
  // The remote address is returned with the echo so callers can tell a relayed stream from a
  // direct one.
  Multiaddr remote = (*s)->RemoteMultiaddr();
  std::vector<uint8_t> out(payload.begin(), payload.end());
  if (auto err = co_await (*s)->Write(out)) co_return err;
  // The half-close is what lets ServeEcho see EOF and reply.
  if (auto err = co_await (*s)->CloseWrite()) co_return err;
  std::string back;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n && n.error() == libp2p::core::ErrEOF) break;
    if (!n) co_return n.error();
    if (*n == 0) break;
    back.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    if (back.size() > kMaxEcho) co_return base::New("echo longer than sent");
  }
  (void)co_await (*s)->Close();
  co_return std::pair{remote, back};
}

asio::awaitable<base::Error> ConnectTo(libp2p::host::Host& h, AddrInfo info) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto err = co_await h.Connect(ctx, std::move(info));
  cancel();
  co_return err;
}

asio::awaitable<base::Error> ReserveOn(libp2p::host::Host& h, AddrInfo relay) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto r = co_await libp2p::protocol::circuitv2::Reserve(ctx, h, std::move(relay));
  cancel();
  if (!r) co_return r.error();
  // A slot that reports Limited() is treated as a failure.
  if (r->limit && r->limit->Limited()) co_return base::New("the relay granted a limited slot");
  co_return base::Error();
}

// A node of ours whose sockets all live in ns.
base::Result<std::unique_ptr<LabNode>> StartNode(Netns& ns, const std::string& wan,
                                                 const std::string& listen) {
  auto n = std::make_unique<LabNode>();
  n->wan = wan;
  n->ns = &ns;
  // The runtime and host are created inside ns.Run so that the sockets opened here belong to the
  // namespace.
  base::Error err = ns.Run([&]() -> base::Error {
    n->rt = std::make_unique<base::Runtime>(2);
    libp2p::host::Options o;
    // Listening on the circuit address as well lets the node accept connections that come through
    // the relay.
    o.listenAddrs = {*Multiaddr::FromString(listen), libp2p::protocol::circuitv2::CircuitAddr()};
    o.transports = libp2p::host::DefaultTransports();
    o.transports.push_back(libp2p::protocol::circuitv2::RelayTransport());
    // The relay and the observer are the two peers each site node connects to, so a mapping
    // becomes an observed address once both report it.
    o.observedAddrs.activationThreshold = 2;
    auto h = libp2p::host::Host::New(n->rt->Executor(), std::move(o));
    if (!h.ok()) return h.error();
    n->host = std::move(*h);
    return base::Error();
  });
  if (err) return err;
  n->host->SetStreamHandler(kEchoProtocol, ServeEcho);
  n->hp = std::make_unique<libp2p::protocol::holepunch::Service>(*n->host);
  return n;
}

}  // namespace

bool LabNode::HasDirectTo(const PeerId& p) const {
  for (const auto& c : host->ConnsToPeer(p))
    if (!c->IsClosed() && !libp2p::core::IsRelayAddr(c->RemoteMultiaddr())) return true;
  return false;
}

base::Result<Multiaddr> LabNode::Echo(const PeerId& p, const std::string& payload) {
  // Fails on a time-out, on a stream error or when the payload comes back changed; otherwise
  // returns the stream's remote address.
  auto r = Await(rt->Executor(), EchoOnce(*host, p, payload));
  if (!r) return base::New("echo timed out");
  if (!*r) return r->error();
  if ((*r)->second != payload) return base::New("echo came back changed");
  return (*r)->first;
}

// The hole punch service closes before the host, and the runtime goes last because both close on
// its executor; a second call returns at once since host is then null.
void LabNode::Close() {
  if (!host) return;
  if (hp) AwaitVoid(rt->Executor(), hp->Close());
  AwaitVoid(rt->Executor(), host->Close());
  hp.reset();
  host.reset();
  rt.reset();
}

HolePunchLab::~HolePunchLab() {
  for (auto* n : {a_.get(), b_.get(), observer_.get()})
    if (n) n->Close();
  relay_.reset();
  if (lab_) lab_->Stop();
  // Undoes the process-wide switch that New sets.
  libp2p::core::testing::SetLabRangesPublic(false);
}

base::Result<std::unique_ptr<HolePunchLab>> HolePunchLab::New(NatType a, NatType b) {
  if (auto why = NatLab::WhyNot(); !why.empty()) return base::New(why);
  // The hole punch's course, for a failure's output (the daemon's default).
  (void)nexmesh2::mlog::SetLogLevel("p2p-holepunch", "debug");
  auto l = NatLab::New();
  if (!l.ok()) return l.error();
  auto hl = std::unique_ptr<HolePunchLab>(new HolePunchLab());
  hl->lab_ = std::move(*l);
  // Process-wide setting; the destructor turns it off again.
  libp2p::core::testing::SetLabRangesPublic(true);

  auto relayHost = hl->lab_->AddPublicHost({kRelayIP});
  if (!relayHost.ok()) return relayHost.error();
  auto relay = NatLab::StartRelay(**relayHost, kRelayIP);
  if (!relay.ok()) return relay.error();
  hl->relay_ = std::move(*relay);
  auto rid = PeerId::Decode(hl->relay_->PeerId());
  if (!rid.ok()) return rid.error();
  // DialRelayed builds its circuit address on this same relay address.
  hl->relayInfo_ = {*rid, {*Multiaddr::FromString(std::string("/ip4/") + kRelayIP + "/tcp/4001")}};

  auto obsHost = hl->lab_->AddPublicHost({kObserverIP});
  if (!obsHost.ok()) return obsHost.error();
  auto obs = StartNode(**obsHost, kObserverIP, std::string("/ip4/") + kObserverIP + "/tcp/4002");
  if (!obs.ok()) return obs.error();
  hl->observer_ = std::move(*obs);
  hl->observerInfo_ = {hl->observer_->host->ID(), hl->observer_->host->ListenAddresses()};

  auto na = hl->addNode(a, "198.51.100.10");
  if (!na.ok()) return na.error();
  hl->a_ = std::move(*na);
  auto nb = hl->addNode(b, "203.0.113.20");
  if (!nb.ok()) return nb.error();
  hl->b_ = std::move(*nb);
  // Only b reserves, since b is the target of the circuit dial in DialRelayed.
  if (auto err = Awaited(Await(hl->b_->rt->Executor(), ReserveOn(*hl->b_->host, hl->relayInfo_))))
    return base::Wrap(err, "reservation on the relay");
  return hl;
}

base::Result<std::unique_ptr<LabNode>> HolePunchLab::addNode(NatType type, const std::string& wan) {
  auto site = lab_->AddSite(type, wan);
  if (!site.ok()) return site.error();
  auto n = StartNode(*site->host, wan, "/ip4/0.0.0.0/tcp/0");
  if (!n.ok()) return n.error();
  auto& h = *(*n)->host;
  // Each site node connects to both the relay and the observer, the two peers that report its
  // address.
  for (const auto& info : {relayInfo_, observerInfo_}) {
    if (auto err = Awaited(Await((*n)->rt->Executor(), ConnectTo(h, info))))
      return base::Wrapf(err, "{} connecting to {}", wan, info.ID.ToString());
  }
  // Other NAT types skip this wait and return the node once it is connected.
  if (type == NatType::kEndpointIndependent) {
    // Both observers see the router keep the listen port: the mapping is
    // an observed address once both have told us. (Addrs() would expand
    // the listen address with this thread's interfaces, not the site's.)
    const std::string want = "/ip4/" + wan + "/tcp/";
    bool seen = Eventually(
        [&] {
          for (const auto& a : h.ObservedAddrs())
            if (a.ToString().starts_with(want)) return true;
          return false;
        },
        10s);
    if (!seen) return base::Errorf("{}: the router's mapping was never observed", wan);
  }
  return n;
}

base::Error HolePunchLab::DialRelayed() {
  Multiaddr circuit = *Multiaddr::FromString(std::string("/ip4/") + kRelayIP + "/tcp/4001/p2p/" +
                                             relayInfo_.ID.ToString() + "/p2p-circuit");
  // a dials b's ID at the circuit address: the relay's address followed by /p2p-circuit.
  if (auto err =
          Awaited(Await(a_->rt->Executor(), ConnectTo(*a_->host, {b_->host->ID(), {circuit}}))))
    return base::Wrap(err, "relayed dial");
  relayedAt_ = std::chrono::steady_clock::now();
  bool relayed = false;
  // Passes if any connection to b is relayed, which fails when the dial produced only a direct
  // connection.
  for (const auto& c : a_->host->ConnsToPeer(b_->host->ID()))
    relayed = relayed || libp2p::core::IsRelayAddr(c->RemoteMultiaddr());
  if (!relayed) return base::New("the first connection is not the relayed one");
  return base::Error();
}

base::Result<std::chrono::nanoseconds> HolePunchLab::WaitDirect(std::chrono::nanoseconds deadline) {
  const PeerId bid = b_->host->ID();
  if (!Eventually([&] { return a_->HasDirectTo(bid); }, deadline)) {
    // The sockets of both sites tell a lost SYN from a refused one.
    std::string ss = "a: " + a_->ns->Sh({"ss", "-tan"}) + "b: " + b_->ns->Sh({"ss", "-tan"});
    return base::New("no direct connection by the deadline; sockets:\n" + ss);
  }
  // Measured from relayedAt_, which only DialRelayed sets, so that call must come first.
  return std::chrono::steady_clock::now() - relayedAt_;
}

}  // namespace tests::e2e
