// TCP transport: listeners on several addresses (port 0 and unspecified
// addresses included), dials with time-outs, and port reuse so outbound
// connections can leave from a listening port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/inline_io.h"
#include "libp2p/core/multiaddr.h"
#include "libp2p/transport/transport.h"
#include "libp2p/upgrader/upgrader.h"

namespace libp2p::transport::tcp {

namespace asio = boost::asio;
using core::Multiaddr;

// TCP keep-alive on every connection: after this long without traffic the
// kernel probes the peer every interval and gives the connection up after
// count unanswered probes (about a minute in all), so a peer that vanished
// without a FIN or RST does not hold the connection for ever.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveCount = 3;

// An inbound connection that has received nothing for this long since it
// was accepted is taken for one its peer left behind when a dial from a
// listening port needs its 4-tuple: a peer whose dial reached our listener
// first speaks within a round trip.
inline constexpr std::chrono::seconds kStaleAfter{1};

class TcpConn;

// The inbound connections of a transport's listeners by 4-tuple.
class InboundTable {
 public:
  enum class Holder { kNone, kSilent, kSpoken };
  void Add(TcpConn* c);
  void Remove(TcpConn* c);
  // The inbound connection from remote on local port port, if any: whether
  // it has received a byte yet.
  Holder Find(uint16_t port, const asio::ip::tcp::endpoint& remote);
  // Resets that connection (the 4-tuple is free on return) when it has not
  // received a byte and was accepted at least minAge ago; true when one was
  // reset.
  bool ResetSilent(uint16_t port, const asio::ip::tcp::endpoint& remote,
                   std::chrono::nanoseconds minAge);

 private:
  TcpConn* FindLocked(uint16_t port, const asio::ip::tcp::endpoint& remote);
  std::mutex mu_;
  std::vector<TcpConn*> conns_;  // guarded by mu_
};

// Dials from a listening port that ended without a connection, left to
// finish (see TcpTransport::Dial), by 4-tuple. Bounded: at most max at once,
// the oldest giving way to a newcomer, each for at most its life.
class AbandonedDials {
 public:
  explicit AbandonedDials(size_t max) : max_(max) {}
  // Lists fd; the leftover ends when the context does (pushed out by a
  // newer one).
  base::Context Add(int fd, uint16_t port, const asio::ip::tcp::endpoint& remote);
  // Unlists fd; true when a new dial took it over meanwhile (Take).
  bool Remove(int fd);
  // The one on that 4-tuple, handed over to a new dial: a duplicate of its
  // descriptor (the same socket, still connecting or connected by now), or
  // -1 when there is none. The leftover then lets go of it without a reset.
  int Take(uint16_t port, const asio::ip::tcp::endpoint& remote);
  size_t Size();

 private:
  struct Entry {
    int fd;
    uint16_t port;
    asio::ip::tcp::endpoint remote;
    base::CancelFunc end;
    bool taken = false;
  };
  const size_t max_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_, oldest first; an fd stays open while listed
};

// A connected TCP socket as a ByteStream.
class TcpConn final : public core::ByteStream, public core::TryWriter {
 public:
  explicit TcpConn(asio::ip::tcp::socket sock, std::shared_ptr<InboundTable> table = nullptr);
  ~TcpConn() override;

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override;
  // One non-blocking send(2); 0 when the socket's buffer is full.
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override;
  asio::awaitable<base::Error> Close() override;
  void Reset() override;
  asio::any_io_executor GetExecutor() override { return sock_.get_executor(); }

  const Multiaddr& LocalMultiaddr() const { return local_; }
  const Multiaddr& RemoteMultiaddr() const { return remote_; }
  int NativeHandle() { return sock_.native_handle(); }
  // The socket itself, for a layer that speaks on it directly (WebSocket);
  // this object is then spent.
  asio::ip::tcp::socket TakeSocket();

 private:
  friend class InboundTable;
  // Sends an RST and drops the 4-tuple at once (the descriptor stays open
  // until the destructor); readers and writers see a reset.
  void Abort();

  // shutdown(2) is safe against a concurrent read or write on the socket;
  // the descriptor itself is closed only by the destructor.
  void Shutdown(int how);

  asio::ip::tcp::socket sock_;
  Multiaddr local_, remote_;
  asio::ip::tcp::endpoint localEp_, remoteEp_;
  std::shared_ptr<InboundTable> table_;
  std::chrono::steady_clock::time_point since_;
  std::atomic<bool> closed_{false}, reset_{false}, writeClosed_{false}, heard_{false};
};

class TcpListener {
 public:
  TcpListener(asio::ip::tcp::acceptor acc, Multiaddr addr,
              std::shared_ptr<InboundTable> table = nullptr)
      : acc_(std::move(acc)), addr_(std::move(addr)), table_(std::move(table)) {}
  // Waits for the next inbound connection; ErrClosed once Close was called.
  asio::awaitable<base::Result<std::unique_ptr<TcpConn>>> Accept();
  // The bound address (with the real port).
  const Multiaddr& Addr() const { return addr_; }
  // Ends a pending Accept.
  void Close();

 private:
  asio::ip::tcp::acceptor acc_;
  Multiaddr addr_;
  std::shared_ptr<InboundTable> table_;
  std::mutex mu_;
  bool closed_ = false;
};

struct Config {
  static constexpr std::chrono::seconds kDefaultDialTimeout{10};
  // A hole punch's dials on both ends go out within seconds of the plain
  // dial before them (its time-out, an exchange, three attempts at most).
  static constexpr std::chrono::seconds kDefaultParkedLife{20};
  static constexpr size_t kDefaultMaxParked = 16;
  std::chrono::nanoseconds dialTimeout = kDefaultDialTimeout;
  // Bind outbound sockets to a listening port of the same family.
  bool reusePort = true;
  // Dials left to finish (see TcpTransport::Dial): each for at most
  // parkedLife, at most maxParked at once (the oldest gives way).
  std::chrono::nanoseconds parkedLife = kDefaultParkedLife;
  size_t maxParked = kDefaultMaxParked;
};

class TcpTransport {
 public:
  TcpTransport(asio::any_io_executor ex, Config cfg = {});

  // /ip4/<a>/tcp/<p> or /ip6/<a>/tcp/<p>, nothing after.
  static bool CanDial(const Multiaddr& a);
  static bool CanListen(const Multiaddr& a) { return CanDial(a); }

  base::Result<std::unique_ptr<TcpListener>> Listen(const Multiaddr& addr);
  // A dial ends at the first of: connected, ctx done, the dial time-out.
  // A dial that ends without a connection holds no socket on return, except
  // as said for mayPunch and fromListenPort.
  // fromListenPort: the connection must leave from a listening port (a hole
  // punch, where the peer's NAT only lets in what comes from the address it
  // was told); no fallback to an ephemeral port then. When that 4-tuple is
  // held by what a peer left behind (an inbound connection silent for
  // kStaleAfter, or a handshake whose SYN-ACK went unanswered), that is
  // dropped and the dial goes again at once.
  // mayPunch: a plain dial to a peer we may hole punch with next (it is
  // reachable through a relay).
  // A dial from a listening port of either kind that ends without a
  // connection (given up or timed out) is left to finish on its own, within
  // the bounds of Config: the NATs on the way know that 4-tuple by its SYN,
  // and a SYN of the peer's on it must meet that socket, not our listener,
  // whose answer they would take for invalid. It is reset once it connects,
  // unless a new dial from the listening port on that tuple has taken it
  // over (such a dial takes it, connected or not, in place of a new socket).
  // freshPort: always an ephemeral port.
  asio::awaitable<base::Result<std::unique_ptr<TcpConn>>> Dial(base::Context ctx, Multiaddr addr,
                                                               bool fromListenPort = false,
                                                               bool freshPort = false,
                                                               bool mayPunch = false);
  // Dials left to finish now.
  size_t Parked() { return abandoned_->Size(); }
  // Whether local (a connection's own end) is on a port we listen on.
  bool IsListeningPort(const Multiaddr& local);

 private:
  std::optional<asio::ip::tcp::endpoint> ReuseEndpoint(bool v6);
  // Leaves a dial's socket to finish (FinishAbandoned), listed as ours.
  void Abandon(asio::ip::tcp::socket sock, uint16_t port, const asio::ip::tcp::endpoint& remote);
  // Goes on with a dial's socket taken over from the table: the connection
  // once it is there, or ErrLeftoverFailed when its handshake failed.
  asio::awaitable<base::Result<std::unique_ptr<TcpConn>>> Connected(
      base::Context ctx, asio::ip::tcp::socket sock, asio::ip::tcp::endpoint local,
      asio::ip::tcp::endpoint remote, Multiaddr addr);
  // After a dial from port to remote met a taken 4-tuple: true when what
  // held it was left behind by the peer and is gone now.
  bool FreeTuple(uint16_t port, const asio::ip::tcp::endpoint& remote);

  asio::any_io_executor ex_;
  Config cfg_;
  std::shared_ptr<InboundTable> inbound_ = std::make_shared<InboundTable>();
  std::shared_ptr<AbandonedDials> abandoned_;
  std::mutex mu_;
  std::vector<asio::ip::tcp::endpoint> listening_;  // guarded by mu_
};

// TCP as one of the host's transports: raw connections upgraded (security,
// then muxer) by the upgrader it is given.
class Transport final : public transport::Transport {
 public:
  Transport(asio::any_io_executor ex, std::shared_ptr<upgrader::Upgrader> up, Config cfg = {});

  bool CanDial(const Multiaddr& a) const override { return TcpTransport::CanDial(a); }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Dial(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) override;
  base::Result<std::unique_ptr<transport::Listener>> Listen(const Multiaddr& addr) override;
  std::vector<uint32_t> Protocols() const override { return {core::kTcp}; }
  // Leaves from the listening port; the server end runs the inbound upgrade
  // and accepts only the expected peer.
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialSimultaneous(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected, bool client) override;
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialFromFreshPort(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) override;
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialMayPunch(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected) override;
  TcpTransport& Raw() { return raw_; }

 private:
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> DialUpgraded(
      base::Context ctx, Multiaddr addr, const core::PeerId* expected, bool mayPunch);

  asio::any_io_executor ex_;
  std::shared_ptr<upgrader::Upgrader> up_;
  TcpTransport raw_;
};

base::Result<asio::ip::tcp::endpoint> ToEndpoint(const Multiaddr& a);
Multiaddr FromEndpoint(const asio::ip::tcp::endpoint& ep);

// For a listen address on 0.0.0.0 or :: (of any transport), the same
// address on every interface address of that family (IPv6 link-local left
// out); other addresses as they are.
std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listenAddr);

}  // namespace libp2p::transport::tcp
