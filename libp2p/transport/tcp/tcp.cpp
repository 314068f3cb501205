#include "libp2p/transport/tcp/tcp.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "base/strand.h"
#include "libp2p/security/noise/noise.h"
#include "libp2p/security/tls/tls.h"

namespace libp2p::transport::tcp {

using namespace asio::experimental::awaitable_operators;
namespace ip = asio::ip;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a left-over dial that connected waits for a dial of ours to
// take it over before it is reset. A hole punch's dials on both ends go out
// within a round trip of each other.
constexpr auto kLeftoverClaimGrace = std::chrono::seconds(1);
// A left-over dial taken over by a new one failed its handshake.
const base::Error ErrLeftoverFailed = base::New("left-over dial failed");

base::Error FromEc(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return core::ErrEOF;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return core::ErrStreamReset;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return core::ErrClosed;
  return base::New(ec.message());
}

void SetReuse(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

void PutAddr(__be32 out[4], const ip::address& a) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

bool SameAddr(const __be32 in[4], const ip::address& a) {
  __be32 want[4];
  PutAddr(want, a);
  return std::memcmp(in, want, a.is_v4() ? 4 : 16) == 0;
}

// Drops the handshake our listener on local port `port` still has open with
// remote when its SYN-ACK has gone unanswered at least once: the kernel
// keeps such a one, retrying, for about a minute, and it holds the 4-tuple
// all that time (a peer in the middle of its handshake answers within a
// round trip, before any retry). Goes through the socket diagnostics
// netlink interface (needs CAP_NET_ADMIN); false when there was none or it
// could not be dropped.
// A dial from a listening port that ended while its SYN was out: the NATs
// on the way keep that 4-tuple half open with our SYN's sequence number (a
// SYN each way is all they saw when the peer dialed us at the same time).
// Were the socket closed, the peer's next SYN on the tuple would meet our
// listener, whose SYN-ACK starts from another sequence number: the NATs
// take that for invalid and the tuple is lost to a hole punch for minutes.
// Left to finish instead (the kernel retries the SYN and keeps the NATs'
// state fresh), the handshake completes by simultaneous open or fails; one
// that completes is reset a moment later, which closes the tuple for them,
// unless a new dial on the tuple took it over meanwhile (through the table).
// At most `life`, or until `end` (a newer leftover pushed it out).
asio::awaitable<void> FinishAbandoned(ip::tcp::socket sock, std::shared_ptr<AbandonedDials> table,
                                      base::Context end, std::chrono::nanoseconds life) {
  asio::steady_timer timer(sock.get_executor(), life);
  auto r = co_await base::OnStrand(sock.async_wait(ip::tcp::socket::wait_write, kTuple) ||
                                   timer.async_wait(kTuple) || end.AsyncWait());
  int err = -1;
  socklen_t len = sizeof err;
  const bool connected = r.index() == 0 &&
                         getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                         err == 0;
  if (connected) {
    // Most likely the peer's SYN of a hole punch met it, and our own dial
    // for that punch is a moment behind: it takes this one over.
    asio::steady_timer grace(sock.get_executor(), kLeftoverClaimGrace);
    (void)co_await base::OnStrand(grace.async_wait(kTuple) || end.AsyncWait());
  }
  boost::system::error_code ec;
  // Closing one still connecting sends nothing; one that connected is reset.
  if (!table->Remove(sock.native_handle()) && connected)
    sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

bool DropHalfOpenHandshake(uint16_t port, const ip::tcp::endpoint& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct Req {
    nlmsghdr nh;
    inet_diag_req_v2 r;
  };
  auto request = [&](uint16_t type, uint16_t flags, const inet_diag_sockid& id) {
    Req q{};
    q.nh.nlmsg_len = sizeof q;
    q.nh.nlmsg_type = type;
    q.nh.nlmsg_flags = NLM_F_REQUEST | flags;
    q.r.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
    q.r.sdiag_protocol = IPPROTO_TCP;
    q.r.idiag_states = 1u << 3;  // TCP_SYN_RECV
    q.r.id = id;
    return ::send(fd, &q, sizeof q, 0) == ssize_t(sizeof q);
  };
  // Find it (its local address is not known here), then destroy exactly it.
  std::optional<inet_diag_sockid> found;
  if (request(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, inet_diag_sockid{})) {
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state == 3 && m->idiag_retrans > 0 && ntohs(m->id.idiag_sport) == port &&
            ntohs(m->id.idiag_dport) == remote.port() && SameAddr(m->id.idiag_dst, remote.address()))
          found = m->id;
      }
    }
  }
  bool dropped = false;
  if (found && request(SOCK_DESTROY, NLM_F_ACK, *found)) {
    alignas(nlmsghdr) char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      dropped = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
  }
  ::close(fd);
  return dropped;
}
}  // namespace

base::Result<ip::tcp::endpoint> ToEndpoint(const Multiaddr& a) {
  auto cs = a.Components();
  if (cs.size() != 2 || (cs[0].Code() != core::kIp4 && cs[0].Code() != core::kIp6) ||
      cs[1].Code() != core::kTcp)
    return base::Errorf("not a TCP address: {}", a.ToString());
  boost::system::error_code ec;
  auto addr = ip::make_address(cs[0].ValueString(), ec);
  if (ec) return base::Errorf("bad IP in {}", a.ToString());
  return ip::tcp::endpoint(addr, uint16_t((cs[1].value[0] << 8) | cs[1].value[1]));
}

Multiaddr FromEndpoint(const ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  std::string text =
      fmt::format("/{}/{}/tcp/{}", addr.is_v4() ? "ip4" : "ip6", addr.to_string(), ep.port());
  auto m = Multiaddr::FromString(text);
  return m ? *m : Multiaddr();
}

std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listenAddr) {
  if (!core::IsUnspecified(listenAddr)) return {listenAddr};
  auto first = listenAddr.First();
  bool v6 = first->Code() == core::kIp6;
  // What follows the IP (/tcp/N, /tcp/N/ws, /udp/N/quic-v1) stays as it is.
  const std::string text = listenAddr.ToString();
  const std::string rest =
      text.substr(fmt::format("/{}/{}", first->protocol->name, first->ValueString()).size());
  std::vector<Multiaddr> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {listenAddr};
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    ip::address a;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      a = ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      ip::address_v6 a6(b);
      if (a6.is_link_local()) continue;
      a = a6;
    } else {
      continue;
    }
    auto parsed =
        Multiaddr::FromString(fmt::format("/{}/{}{}", v6 ? "ip6" : "ip4", a.to_string(), rest));
    if (!parsed) continue;
    Multiaddr m = *parsed;
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  freeifaddrs(ifs);
  return out;
}

base::Context AbandonedDials::Add(int fd, uint16_t port, const ip::tcp::endpoint& remote) {
  auto [ctx, end] = base::WithCancel(base::Context::Background());
  std::lock_guard l(mu_);
  size_t live = 0;
  for (const auto& e : entries_) live += e.end ? 1 : 0;
  // The oldest gives way: a flood of dials that never answer must not keep
  // out the one a hole punch is about to need.
  for (auto& e : entries_) {
    if (live < max_ || live == 0) break;
    if (!e.end) continue;
    std::exchange(e.end, nullptr)();
    --live;
  }
  if (max_ == 0) {
    end();
    end = nullptr;
  }
  entries_.push_back({fd, port, remote, std::move(end)});
  return ctx;
}

size_t AbandonedDials::Size() {
  std::lock_guard l(mu_);
  size_t live = 0;
  for (const auto& e : entries_) live += e.end ? 1 : 0;
  return live;
}

bool AbandonedDials::Remove(int fd) {
  std::lock_guard l(mu_);
  bool taken = false;
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.fd != fd) return false;
    taken = e.taken;
    return true;
  });
  return taken;
}

int AbandonedDials::Take(uint16_t port, const ip::tcp::endpoint& remote) {
  std::lock_guard l(mu_);
  for (auto& e : entries_) {
    if (e.taken || !e.end || e.port != port || e.remote != remote) continue;
    // Listed means open: the leftover closes its descriptor only after
    // Remove, under this lock.
    const int fd = ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    e.taken = true;
    return fd;
  }
  return -1;
}

void InboundTable::Add(TcpConn* c) {
  std::lock_guard l(mu_);
  conns_.push_back(c);
}

void InboundTable::Remove(TcpConn* c) {
  std::lock_guard l(mu_);
  std::erase(conns_, c);
}

TcpConn* InboundTable::FindLocked(uint16_t port, const ip::tcp::endpoint& remote) {
  for (auto* c : conns_)
    if (c->localEp_.port() == port && c->remoteEp_ == remote && !c->reset_) return c;
  return nullptr;
}

InboundTable::Holder InboundTable::Find(uint16_t port, const ip::tcp::endpoint& remote) {
  std::lock_guard l(mu_);
  auto* c = FindLocked(port, remote);
  if (!c) return Holder::kNone;
  return c->heard_ ? Holder::kSpoken : Holder::kSilent;
}

bool InboundTable::ResetSilent(uint16_t port, const ip::tcp::endpoint& remote,
                               std::chrono::nanoseconds minAge) {
  // Under mu_: a connection leaves the table before its descriptor closes.
  std::lock_guard l(mu_);
  auto* c = FindLocked(port, remote);
  if (!c || c->heard_ || std::chrono::steady_clock::now() - c->since_ < minAge) return false;
  c->Abort();
  return true;
}

TcpConn::TcpConn(ip::tcp::socket sock, std::shared_ptr<InboundTable> table)
    : sock_(std::move(sock)), since_(std::chrono::steady_clock::now()) {
  boost::system::error_code ec;
  sock_.set_option(ip::tcp::no_delay(true), ec);
  const int fd = sock_.native_handle();
  const int on = 1, idle = static_cast<int>(kKeepAliveIdle.count()),
            intvl = static_cast<int>(kKeepAliveInterval.count()), cnt = kKeepAliveCount;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = FromEndpoint(l);
  if (!ec) localEp_ = l;
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = FromEndpoint(r);
  if (!ec) remoteEp_ = r;
  if (table && !ec) {
    table_ = std::move(table);
    table_->Add(this);
  }
}

TcpConn::~TcpConn() {
  if (table_) table_->Remove(this);
  boost::system::error_code ec;
  if (reset_) sock_.set_option(asio::socket_base::linger(true, 0), ec);
  sock_.close(ec);
}

ip::tcp::socket TcpConn::TakeSocket() {
  if (table_) table_->Remove(this);
  table_.reset();
  return std::move(sock_);
}

void TcpConn::Abort() {
  if (reset_.exchange(true)) return;
  closed_ = true;
  if (!sock_.is_open()) return;
  const int fd = sock_.native_handle();
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Disconnecting a TCP socket (connect to AF_UNSPEC) sends the RST and
  // takes it out of the connection table now.
  sockaddr sa{};
  sa.sa_family = AF_UNSPEC;
  (void)::connect(fd, &sa, sizeof sa);
  ::shutdown(fd, SHUT_RDWR);
}

void TcpConn::Shutdown(int how) {
  if (sock_.is_open()) ::shutdown(sock_.native_handle(), how);
}

asio::awaitable<base::Result<size_t>> TcpConn::Read(std::span<uint8_t> buf) {
  if (reset_) co_return core::ErrStreamReset;
  if (closed_) co_return core::ErrClosed;
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec) {
    if (reset_) co_return core::ErrStreamReset;
    if (closed_) co_return core::ErrClosed;
    co_return FromEc(ec);
  }
  if (n > 0 && !heard_.load(std::memory_order_relaxed)) heard_.store(true);
  co_return n;
}

asio::awaitable<base::Error> TcpConn::Write(std::span<const uint8_t> data) {
  if (reset_) co_return core::ErrStreamReset;
  if (closed_ || writeClosed_) co_return core::ErrClosed;
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  if (ec) {
    if (reset_) co_return core::ErrStreamReset;
    if (closed_) co_return core::ErrClosed;
    co_return FromEc(ec);
  }
  co_return base::Error();
}

base::Result<size_t> TcpConn::TryWrite(std::span<const uint8_t> data) {
  if (reset_) return core::ErrStreamReset;
  if (closed_ || writeClosed_) return core::ErrClosed;
  if (data.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::send(sock_.native_handle(), data.data(), data.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (reset_) return core::ErrStreamReset;
    if (closed_) return core::ErrClosed;
    return FromEc(boost::system::error_code(errno, boost::system::system_category()));
  }
}

asio::awaitable<base::Error> TcpConn::CloseWrite() {
  if (!writeClosed_.exchange(true)) Shutdown(SHUT_WR);
  co_return base::Error();
}

asio::awaitable<base::Error> TcpConn::Close() {
  if (!closed_.exchange(true)) Shutdown(SHUT_RDWR);
  co_return base::Error();
}

void TcpConn::Reset() {
  if (reset_.exchange(true)) return;
  closed_ = true;
  // Readers wake up now; the destructor's close with linger 0 sends the RST.
  Shutdown(SHUT_RD);
  boost::system::error_code ec;
  sock_.set_option(asio::socket_base::linger(true, 0), ec);
}

asio::awaitable<base::Result<std::unique_ptr<TcpConn>>> TcpListener::Accept() {
  {
    std::lock_guard l(mu_);
    if (closed_) co_return core::ErrClosed;
  }
  for (;;) {
    auto [ec, sock] = co_await acc_.async_accept(kTuple);
    if (!ec) co_return std::make_unique<TcpConn>(std::move(sock), table_);
    {
      std::lock_guard l(mu_);
      if (closed_) co_return core::ErrClosed;
    }
    // Transient failures (file limit, aborted handshakes) must not end the listener.
    if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
        ec == asio::error::no_buffer_space || ec == asio::error::connection_reset) {
      asio::steady_timer t(acc_.get_executor(), std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      continue;
    }
    co_return FromEc(ec);
  }
}

void TcpListener::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  // Wakes a pending accept; the acceptor is closed in its own destructor.
  ::shutdown(acc_.native_handle(), SHUT_RDWR);
}

TcpTransport::TcpTransport(asio::any_io_executor ex, Config cfg)
    : ex_(std::move(ex)), cfg_(cfg), abandoned_(std::make_shared<AbandonedDials>(cfg.maxParked)) {}

bool TcpTransport::CanDial(const Multiaddr& a) { return ToEndpoint(a).ok(); }

base::Result<std::unique_ptr<TcpListener>> TcpTransport::Listen(const Multiaddr& addr) {
  auto ep = ToEndpoint(addr);
  if (!ep) return ep.error();
  ip::tcp::acceptor acc(ex_);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) {
    SetReuse(acc.native_handle());
    if (ep->address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
    acc.bind(*ep, ec);
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen {}: {}", addr.ToString(), ec.message());
  auto bound = acc.local_endpoint(ec);
  if (ec) return base::Errorf("listen {}: {}", addr.ToString(), ec.message());
  {
    std::lock_guard l(mu_);
    listening_.push_back(bound);
  }
  return std::make_unique<TcpListener>(std::move(acc), FromEndpoint(bound), inbound_);
}

bool TcpTransport::IsListeningPort(const Multiaddr& local) {
  auto ep = ToEndpoint(local);
  if (!ep) return false;
  std::lock_guard l(mu_);
  for (const auto& e : listening_)
    if (e.port() == ep->port() && e.address().is_v6() == ep->address().is_v6()) return true;
  return false;
}

std::optional<ip::tcp::endpoint> TcpTransport::ReuseEndpoint(bool v6) {
  if (!cfg_.reusePort) return std::nullopt;
  std::lock_guard l(mu_);
  for (const auto& e : listening_) {
    if (e.address().is_v6() != v6) continue;
    // Leave from the listening port; a specific listen IP is kept, an
    // unspecified one lets the kernel pick the source address.
    return e;
  }
  return std::nullopt;
}

void TcpTransport::Abandon(ip::tcp::socket sock, uint16_t port, const ip::tcp::endpoint& remote) {
  auto end = abandoned_->Add(sock.native_handle(), port, remote);
  asio::co_spawn(ex_, FinishAbandoned(std::move(sock), abandoned_, end, cfg_.parkedLife),
                 asio::detached);
}

asio::awaitable<base::Result<std::unique_ptr<TcpConn>>> TcpTransport::Connected(
    base::Context ctx, ip::tcp::socket sock, ip::tcp::endpoint local, ip::tcp::endpoint remote,
    Multiaddr addr) {
  asio::steady_timer timer(ex_, cfg_.dialTimeout);
  auto result = co_await base::OnStrand(sock.async_wait(ip::tcp::socket::wait_write, kTuple) ||
                                        timer.async_wait(kTuple) || ctx.AsyncWait());
  if (result.index() != 0) {
    Abandon(std::move(sock), local.port(), remote);
    if (result.index() == 1) co_return base::Errorf("dial {}: i/o timeout", addr.ToString());
    co_return base::Wrapf(ctx.Err(), "dial {}", addr.ToString());
  }
  int err = -1;
  socklen_t len = sizeof err;
  if (getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    co_return ErrLeftoverFailed;  // a fresh socket then
  co_return std::make_unique<TcpConn>(std::move(sock));
}

bool TcpTransport::FreeTuple(uint16_t port, const ip::tcp::endpoint& remote) {
  switch (inbound_->Find(port, remote)) {
    case InboundTable::Holder::kSpoken:
      return false;
    case InboundTable::Holder::kSilent:
      return inbound_->ResetSilent(port, remote, kStaleAfter);
    case InboundTable::Holder::kNone:
      // Not accepted yet: a handshake whose peer never answered our SYN-ACK.
      return DropHalfOpenHandshake(port, remote);
  }
  return false;
}

asio::awaitable<base::Result<std::unique_ptr<TcpConn>>> TcpTransport::Dial(
    base::Context ctx, Multiaddr addr, bool fromListenPort, bool freshPort, bool mayPunch) {
  auto ep = ToEndpoint(addr);
  if (!ep) co_return ep.error();
  if (ctx.Done()) co_return ctx.Err();
  auto reuse = ReuseEndpoint(ep->address().is_v6());
  if (freshPort && !fromListenPort) reuse.reset();
  // Leaving from the port we dial would connect the socket to itself.
  if (reuse && reuse->port() == ep->port() &&
      (reuse->address() == ep->address() || reuse->address().is_unspecified()))
    reuse.reset();
  if (fromListenPort && !reuse)
    co_return base::Errorf("dial {}: no listening port to dial from", addr.ToString());
  // With a reused port, a second connection to the same remote endpoint
  // cannot share the 4-tuple; retry from an ephemeral port then.
  // What a peer left behind on this very 4-tuple (its end gone) would make
  // our SYN fail here and the peer's meet it there: gone before we dial,
  // which is before the peer's SYN of a hole punch arrives.
  // A dial of ours that ended on this very 4-tuple and is still out there
  // is the socket the NATs know it by: this dial goes on with it.
  if (fromListenPort) {
    if (const int fd = abandoned_->Take(reuse->port(), *ep); fd >= 0) {
      ip::tcp::socket sock(ex_);
      boost::system::error_code ec;
      sock.assign(ep->protocol(), fd, ec);
      if (ec) {
        ::close(fd);
      } else {
        auto r = co_await Connected(ctx, std::move(sock), *reuse, *ep, addr);
        if (r || r.error() != ErrLeftoverFailed) co_return r;
      }
    }
  }
  bool freed = fromListenPort && FreeTuple(reuse->port(), *ep);
  for (int attempt = 0; attempt < (fromListenPort ? 1 : 2); ++attempt) {
    bool bindReuse = reuse && attempt == 0;
    ip::tcp::socket sock(ex_);
    boost::system::error_code ec;
    sock.open(ep->protocol(), ec);
    if (ec) co_return base::Errorf("dial {}: {}", addr.ToString(), ec.message());
    if (bindReuse) {
      SetReuse(sock.native_handle());
      ip::tcp::endpoint local = *reuse;
      if (ep->address().is_loopback() != local.address().is_loopback() &&
          !local.address().is_unspecified())
        local.address(ep->address().is_v6() ? ip::address(ip::address_v6::any())
                                            : ip::address(ip::address_v4::any()));
      sock.bind(local, ec);
      if (ec && fromListenPort)
        co_return base::Errorf("dial {}: bind {}: {}", addr.ToString(),
                               FromEndpoint(local).ToString(), ec.message());
      if (ec) continue;
    }
    asio::steady_timer timer(ex_, cfg_.dialTimeout);
    auto result = co_await base::OnStrand(sock.async_connect(*ep, kTuple) ||
                                          timer.async_wait(kTuple) || ctx.AsyncWait());
    if (result.index() != 0) {
      if (bindReuse && (fromListenPort || mayPunch)) Abandon(std::move(sock), reuse->port(), *ep);
      if (result.index() == 1) co_return base::Errorf("dial {}: i/o timeout", addr.ToString());
      co_return base::Wrapf(ctx.Err(), "dial {}", addr.ToString());
    }
    auto [cec] = std::get<0>(result);
    if (cec) {
      const bool taken = cec == asio::error::address_in_use ||
                         cec == boost::system::errc::address_not_available;
      if (bindReuse && !fromListenPort && taken) continue;
      if (fromListenPort && taken && !freed && FreeTuple(reuse->port(), *ep)) {
        freed = true;
        --attempt;
        continue;
      }
      co_return base::Errorf("dial {}: {}", addr.ToString(), cec.message());
    }
    co_return std::make_unique<TcpConn>(std::move(sock));
  }
  co_return base::Errorf("dial {}: no usable local port", addr.ToString());
}

// ---- the host transport

namespace {
class RawTcpListener final : public upgrader::RawListener {
 public:
  explicit RawTcpListener(std::unique_ptr<TcpListener> l) : l_(std::move(l)) {}
  asio::awaitable<base::Result<upgrader::RawConn>> Accept() override {
    auto c = co_await l_->Accept();
    if (!c) co_return c.error();
    upgrader::RawConn out{nullptr, (*c)->LocalMultiaddr(), (*c)->RemoteMultiaddr()};
    out.stream = std::move(*c);
    co_return out;
  }
  const Multiaddr& Addr() const override { return l_->Addr(); }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<TcpListener> l_;
};
}  // namespace

Transport::Transport(asio::any_io_executor ex, std::shared_ptr<upgrader::Upgrader> up, Config cfg)
    : ex_(ex), up_(std::move(up)), raw_(ex, cfg) {}

namespace {
// Whether a failed upgrade of a dial from the listening port may come from
// a simultaneous open: the peer dialed us from its listening port at that
// moment, both SYNs crossed into one connection and both ends spoke as the
// dialer. A peer that completed the handshake as someone else (an address
// a stale record still lists) or a time-out is no such thing.
bool SimultaneousOpenMayExplain(const base::Error& err) {
  return !base::Is(err, security::noise::ErrPeerIdMismatch) &&
         !base::Is(err, security::tls::ErrPeerIdMismatch);
}
}  // namespace

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::Dial(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  co_return co_await DialUpgraded(std::move(ctx), std::move(addr), expected, false);
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialMayPunch(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  co_return co_await DialUpgraded(std::move(ctx), std::move(addr), expected, true);
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialUpgraded(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected, bool mayPunch) {
  auto raw = co_await raw_.Dial(ctx, addr, false, false, mayPunch);
  if (!raw) co_return raw.error();
  const bool fromListenPort = raw_.IsListeningPort((*raw)->LocalMultiaddr());
  Multiaddr local = (*raw)->LocalMultiaddr(), remote = (*raw)->RemoteMultiaddr();
  auto mc = co_await up_->UpgradeOutbound(ctx, std::move(*raw), std::move(local),
                                          std::move(remote), expected);
  if (mc || !fromListenPort || ctx.Done() || !SimultaneousOpenMayExplain(mc.error())) co_return mc;
  // Two hosts that dial each other from their listening ports at the same
  // moment can meet in one TCP connection (their SYNs cross: a simultaneous
  // open), on which both speak as the dialer and both handshakes fail. A
  // connection from a fresh port is ours alone.
  co_return co_await DialFromFreshPort(ctx, addr, expected);
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialFromFreshPort(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected) {
  auto raw = co_await raw_.Dial(ctx, addr, false, true);
  if (!raw) co_return raw.error();
  Multiaddr local = (*raw)->LocalMultiaddr(), remote = (*raw)->RemoteMultiaddr();
  co_return co_await up_->UpgradeOutbound(ctx, std::move(*raw), std::move(local), std::move(remote),
                                          expected);
}

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Transport::DialSimultaneous(
    base::Context ctx, Multiaddr addr, const core::PeerId* expected, bool client) {
  auto raw = co_await raw_.Dial(ctx, addr, true);
  if (!raw) co_return raw.error();
  Multiaddr local = (*raw)->LocalMultiaddr(), remote = (*raw)->RemoteMultiaddr();
  if (client)
    co_return co_await up_->UpgradeOutbound(ctx, std::move(*raw), std::move(local),
                                            std::move(remote), expected);
  auto mc = co_await up_->UpgradeInbound(ctx, std::move(*raw), std::move(local), std::move(remote));
  if (mc && expected && (*mc)->RemotePeer() != *expected) {
    core::PeerId got = (*mc)->RemotePeer();
    (void)co_await (*mc)->Close();
    co_return base::Errorf("dial {}: peer id mismatch: expected {}, got {}", addr.ToString(),
                           expected->ToString(), got.ToString());
  }
  co_return mc;
}

base::Result<std::unique_ptr<transport::Listener>> Transport::Listen(const Multiaddr& addr) {
  auto l = raw_.Listen(addr);
  if (!l) return l.error();
  return up_->WrapListener(ex_, std::make_unique<RawTcpListener>(std::move(*l)));
}

}  // namespace libp2p::transport::tcp
