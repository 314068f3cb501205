// The QUIC transport's inside, shared by its files: the per-socket
// Endpoint (udp_io.cpp: the socket, the datagrams it takes in and sends,
// who may start a handshake), each connection's state and its ngtcp2 side
// (connection.cpp: callbacks, packets in and out, timers, closing), the
// streams and connections as the host sees them (stream.cpp), and the
// transport and its listeners (quic.cpp). Not for use outside this
// directory.
//
// Locking: every field of an Endpoint below mu_, and every ConnState and
// StreamState of it, is guarded by the Endpoint's mu_; functions suffixed
// Locked require it.
#pragma once

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libp2p/core/async_signal.h"
#include "libp2p/security/tls/tls.h"
#include "libp2p/transport/quic/byte_queue.h"
#include "libp2p/transport/quic/quic.h"

namespace libp2p::transport::quic {

namespace tls = security::tls;
using asio::ip::udp;

inline constexpr size_t kCidLen = 16;
// Packets of one connection built and handed to the kernel at once (one
// sendmsg with UDP GSO, else one sendmmsg). The kernel takes at most 64
// segments and 64 KiB per GSO send.
inline constexpr size_t kMaxBatch = 64;
inline constexpr size_t kMaxBatchBytes = 65000;
inline constexpr size_t kMaxPacket = 1500;

inline uint64_t Now() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

inline void Random(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();  // no randomness: nothing is safe
}

using ResetSecret = std::array<uint8_t, 32>;

// A connection id as a map key, held inline: ids are looked up for every
// datagram, and a 16-byte std::string would allocate each time. Longer
// ids than QUIC allows are cut short (they match no connection of ours).
struct CidKey {
  CidKey(const uint8_t* p, size_t n) : len(uint8_t(std::min<size_t>(n, NGTCP2_MAX_CIDLEN))) {
    std::memcpy(b.data(), p, len);
  }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(b.data(), o.b.data(), len) == 0;
  }
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> b;
  uint8_t len;
};
struct CidHash {
  size_t operator()(const CidKey& k) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.b.data()), k.len));
  }
};

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

SockAddr FromEndpoint(const udp::endpoint& ep);
// What caps count per source: an IPv4 address, or an IPv6 /64 (one
// subscriber's prefix).
std::string SourceKey(const SockAddr& a);
udp::endpoint ToEndpoint(const SockAddr& a);
Multiaddr ToMultiaddr(const udp::endpoint& ep);
base::Error LibError(int rv, std::string_view what);

// ngtcp2's view of a path from local to remote (the pointers are kept, not
// what they point to).
inline ngtcp2_path PathOf(const SockAddr& local, const SockAddr& remote) {
  ngtcp2_path p{};
  p.local = {const_cast<sockaddr*>(local.sa()), local.len};
  p.remote = {const_cast<sockaddr*>(remote.sa()), remote.len};
  return p;
}

struct ConnState;

// One stream's buffers. Guarded by the endpoint's mutex.
struct StreamState {
  StreamState(int64_t id, asio::any_io_executor ex) : id(id), readSig(ex), writeSig(ex) {}
  int64_t id;
  // Receive side: bytes not yet read. The peer can send no more than the
  // window we extend as they are read; consumed counts what was read since
  // the window was last extended.
  ByteQueue rbuf;
  size_t consumed = 0;
  bool rfin = false, readClosed = false;
  base::Error rerr;
  // An inline reader's sink: bytes that come in go to it at once while
  // nothing is buffered ahead of them; a pause disarms it.
  std::shared_ptr<core::ByteSink> sink;
  // Send side: the bytes from the stream offset sbuf.Head() on, kept until
  // acknowledged (stream offsets are the queue's offsets); handed is the
  // offset given to QUIC so far, written the offset after the last byte a
  // Write buffered. A Write waits while written - handed, what QUIC has
  // not taken yet, is at the stream's or the connection's bound.
  ByteQueue sbuf;
  uint64_t handed = 0, written = 0;
  bool finWanted = false, finSent = false, blocked = false, queued = false;
  base::Error werr;
  bool gone = false;  // QUIC has forgotten the stream
  // A reader or writer waits, so new bytes or room should wake it (the
  // flags keep a burst of packets to one wake-up each).
  bool readerWaiting = false, writerWaiting = false, unsentReleased = false;
  core::AsyncSignal readSig, writeSig;
  void WakeReader() {
    if (!readerWaiting) return;
    readerWaiting = false;
    readSig.Notify();
  }
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::any_io_executor ex, std::shared_ptr<const tls::Identity> id, const Config& cfg,
           const ResetSecret& resetSecret)
      : ex_(ex),
        strand_(asio::make_strand(ex)),
        sock_(strand_),
        id_(std::move(id)),
        cfg_(cfg),
        acceptSig_(ex) {
    std::memcpy(resetSecret_, resetSecret.data(), sizeof resetSecret_);
  }

  base::Error Bind(const udp::endpoint& at);
  void StartReceiving();
  // Closes every connection and the socket.
  void Shutdown();
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool IsV6() const { return v6_; }
  const Multiaddr& Addr() const { return addr_; }

  void SetListening(bool on);
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept();
  size_t NumConns() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

  base::Result<std::shared_ptr<ConnState>> StartDial(const udp::endpoint& to,
                                                     std::optional<core::PeerId> expected);

  // Without a socket: datagrams fed by hand, answers dropped.
  void MakeSink() {
    listening_ = true;
    addr_ = Multiaddr::FromString("/ip4/127.0.0.1/udp/1/quic-v1").value();
    local_ = FromEndpoint(udp::endpoint(asio::ip::make_address("127.0.0.1"), 1));
  }
  void FeedForTest(std::span<const uint8_t> d, const SockAddr& from);

  // Everything below requires mu_.
  std::mutex mu_;
  void HandleDatagramLocked(const uint8_t* data, size_t len, const SockAddr& from,
                            std::vector<std::shared_ptr<ConnState>>& touched);
  void SendLocked(const SockAddr& to, const uint8_t* data, size_t len);
  void SendLocked(const ngtcp2_addr& to, const uint8_t* data, size_t len);
  // Datagrams of seg bytes each (the last may be shorter), back to back.
  void SendBatchLocked(const ngtcp2_addr& to, const uint8_t* data, size_t len, size_t seg);
  // Sends what the connection has (handling timers that fall due
  // meanwhile), then sets its timer.
  void WriteLocked(ConnState& c);
  // One round of packets; false once the connection is closed.
  bool WritePacketsLocked(ConnState& c);
  // ngtcp2's timers at now; false when they closed the connection.
  bool HandleExpiryLocked(ConnState& c, uint64_t now);
  void CloseLocked(ConnState& c, base::Error why, bool sendClose);
  // Drops a closed connection's ids once its closing period is over.
  void ForgetLocked(ConnState& c);
  void ArmTimerLocked(ConnState& c);
  void RegisterLocked(const CidKey& cid, const std::shared_ptr<ConnState>& c) { byCid_[cid] = c; }
  void UnregisterLocked(const CidKey& cid) { byCid_.erase(cid); }
  void OnEstablishedLocked(ConnState& c);
  void ResetTokenLocked(uint8_t* token, const ngtcp2_cid* cid) {
    ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_, sizeof resetSecret_, cid);
  }
  // An inbound connection: initial is the client's first Initial, odcid
  // the id it first chose (before a Retry), validated whether its address
  // was proven by a Retry token.
  std::shared_ptr<ConnState> NewConnLocked(bool server, const ngtcp2_cid& dcid,
                                           const ngtcp2_cid& scid, const SockAddr& remote,
                                           const ngtcp2_pkt_hd* initial, const ngtcp2_cid* odcid,
                                           bool validated, base::Error& err);
  // Handshakes in progress with a source, and connections of any state.
  struct SourceCount {
    size_t handshakes = 0, conns = 0;
  };
  SourceCount CountsOfLocked(const std::string& source) const {
    auto it = perSource_.find(source);
    return it == perSource_.end() ? SourceCount{} : it->second;
  }
  // The inbound handshake in progress longest, of one source or of all.
  ConnState* OldestHandshakeLocked(const std::string* source);
  // A new client's Initial: admitted, answered with a Retry, or dropped.
  void AdmitInitialLocked(const uint8_t* data, size_t len, const SockAddr& from,
                          std::vector<std::shared_ptr<ConnState>>& touched);
  void SendRetryLocked(const ngtcp2_pkt_hd& hd, const SockAddr& from);
  size_t HandshakingForTest() {
    std::lock_guard lk(mu_);
    return handshaking_;
  }

  asio::any_io_executor ex_;
  const Config& Cfg() const { return cfg_; }

 private:
  asio::awaitable<void> RecvLoop();
  void ReadPacketLocked(ConnState& c, const uint8_t* data, size_t len, const SockAddr& from);

  asio::strand<asio::any_io_executor> strand_;
  udp::socket sock_;
  int fd_ = -1;
  bool v6_ = false;
  bool gso_ = false;  // the kernel segments our batches (UDP GSO)
  // The packets WriteLocked builds for one batch.
  std::vector<uint8_t> txbuf_ = std::vector<uint8_t>(kMaxBatch * kMaxPacket);
  std::shared_ptr<const tls::Identity> id_;
  Config cfg_;
  Multiaddr addr_;
  SockAddr local_;
  uint8_t resetSecret_[32];

  // Guarded by mu_.
  bool closed_ = false, listening_ = false;
  std::unordered_map<CidKey, std::shared_ptr<ConnState>, CidHash> byCid_;
  std::vector<std::shared_ptr<ConnState>> conns_;
  std::vector<std::shared_ptr<ConnState>> closing_;  // closed, in their closing period
  size_t handshaking_ = 0;
  std::unordered_map<std::string, SourceCount> perSource_;
  std::deque<std::shared_ptr<ConnState>> backlog_;
  core::AsyncSignal acceptSig_;
};

// One connection. Guarded by its endpoint's mutex.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<Endpoint> ep, bool server)
      : ep(std::move(ep)),
        server(server),
        hsSig(this->ep->ex_),
        acceptSig(this->ep->ex_),
        timer(this->ep->ex_) {}
  ~ConnState() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  std::shared_ptr<Endpoint> ep;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  tls::SessionUser user;
  SockAddr remote;
  Multiaddr localAddr, remoteAddr;
  core::PeerId remotePeer;

  bool handshakeDone = false, established = false, closed = false, countsAsHandshake = false;
  // Inbound: the source the per-source caps count it under, and when its
  // handshake began.
  std::string source;
  bool countsForSource = false;
  uint64_t startedAt = 0;
  base::Error err;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<int64_t> sendable;
  // Bytes Writes left that QUIC has not taken yet, over all streams; and
  // the streams whose Write waits for room.
  uint64_t unsent = 0;
  std::vector<std::shared_ptr<StreamState>> waitingWriters;
  std::vector<std::shared_ptr<core::AsyncSignal>> openWaiters;
  core::AsyncSignal hsSig, acceptSig;
  asio::steady_timer timer;
  uint64_t armedExpiry = 0;
  // Our CONNECTION_CLOSE, sent again during the closing period; and how
  // many packets came in that period (answered at 1, 2, 4, 8, ...).
  std::vector<uint8_t> closePkt;
  uint64_t packetsWhileClosing = 0;
  // Bytes of the packets ngtcp2 took in without an error.
  uint64_t bytesReceived = 0;

  void WakeOpenersLocked() {
    for (auto& w : openWaiters) w->Notify();
    openWaiters.clear();
  }
  // A stream's bytes QUIC will never take stop counting against the
  // connection's bound.
  void ReleaseUnsentLocked(StreamState& s) {
    if (s.unsentReleased) return;
    s.unsentReleased = true;
    unsent -= s.written - s.handed;
  }
  void WakeWritersLocked() {
    for (auto& w : waitingWriters) {
      w->writerWaiting = false;
      w->writeSig.Notify();
    }
    waitingWriters.clear();
  }
  void QueueLocked(StreamState& s) {
    if (s.queued || s.blocked) return;
    s.queued = true;
    sendable.push_back(s.id);
  }
};

// The host's handle on a connection (stream.cpp); closing it closes the
// connection.
std::unique_ptr<core::MuxedConn> NewQuicConn(std::shared_ptr<ConnState> c);

}  // namespace libp2p::transport::quic
