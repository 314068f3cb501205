#include "libp2p/transport/quic/quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "libp2p/core/async_signal.h"
#include "libp2p/security/tls/tls.h"
#include "libp2p/transport/quic/byte_queue.h"

namespace libp2p::transport::quic {

const base::Error ErrIdleTimeout = base::New("quic: idle timeout");
const base::Error ErrHandshakeTimeout = base::New("quic: handshake timed out");
const base::Error ErrConnClosed = base::New("quic: connection closed");
const base::Error ErrStatelessReset = base::New("quic: connection reset by the peer");

namespace {

namespace tls = security::tls;
using asio::ip::udp;

constexpr size_t kCidLen = 16;
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kMaxVecs = 16;
// Receive slots of one recvmmsg call; with UDP GRO one slot may hold many
// coalesced datagrams of one sender.
constexpr size_t kRecvSlots = 8;
// recvmmsg calls per wake-up before the connections they touched get to
// send.
constexpr int kRecvRounds = 8;
// Packets of one connection built and handed to the kernel at once (one
// sendmsg with UDP GSO, else one sendmmsg). The kernel takes at most 64
// segments and 64 KiB per GSO send.
constexpr size_t kMaxBatch = 64;
constexpr size_t kMaxBatchBytes = 65000;
constexpr size_t kMaxPacket = 1500;
// How late a connection's timer may fire rather than be set again.
constexpr uint64_t kTimerSlack = 500'000;  // ns
// What a stream may always leave pending, whatever the others hold.
constexpr uint64_t kMinStreamRoom = 4 << 10;
// Read bytes after which the reader sends the window update itself.
constexpr size_t kWindowUpdateBytes = 64 << 10;

uint64_t Now() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void Random(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();  // no randomness: nothing is safe
}

// Stateless reset tokens come from this secret and the connection id. It is
// derived from the identity key, so that a node restarted with its key on
// the same port can still reset the connections its old process had.
using ResetSecret = std::array<uint8_t, 32>;
ResetSecret DeriveResetSecret(const core::PrivateKey& identity) {
  static constexpr std::string_view kLabel = "libp2p quic stateless reset key";
  ResetSecret out{};
  auto key = identity.Bytes();
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), kLabel.data(), kLabel.size(),
                       out.data()) != 0) {
    Random(out.data(), out.size());  // still sound, only not stable across restarts
  }
  return out;
}

// Retry tokens are sealed with this key; they only need to outlive the
// round trip of a Retry, so a key per process is enough.
const std::array<uint8_t, 32>& RetrySecret() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    Random(k.data(), k.size());
    return k;
  }();
  return key;
}
constexpr uint64_t kRetryTokenLifetime = 10'000'000'000;  // ns

std::string CidKey(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

SockAddr FromEndpoint(const udp::endpoint& ep) {
  SockAddr a;
  std::memcpy(&a.ss, ep.data(), ep.size());
  a.len = socklen_t(ep.size());
  return a;
}

// What caps count per source: an IPv4 address, or an IPv6 /64 (one
// subscriber's prefix).
std::string SourceKey(const SockAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 8);
}

udp::endpoint ToEndpoint(const SockAddr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &a.ss, a.len);
  ep.resize(a.len);
  return ep;
}

Multiaddr ToMultiaddr(const udp::endpoint& ep) {
  auto ip = ep.address();
  std::string s = ip.is_v4()
                      ? fmt::format("/ip4/{}/udp/{}/quic-v1", ip.to_string(), ep.port())
                      : fmt::format("/ip6/{}/udp/{}/quic-v1", ip.to_v6().to_string(), ep.port());
  return Multiaddr::FromString(s).value();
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

base::Error LibError(int rv, std::string_view what) {
  return base::Errorf("quic: {}: {}", what, ngtcp2_strerror(rv));
}

}  // namespace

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
  void WriteLocked(ConnState& c);
  void CloseLocked(ConnState& c, base::Error why, bool sendClose);
  // Drops a closed connection's ids once its closing period is over.
  void ForgetLocked(ConnState& c);
  void ArmTimerLocked(ConnState& c);
  void RegisterLocked(const std::string& cid, const std::shared_ptr<ConnState>& c) {
    byCid_[cid] = c;
  }
  void UnregisterLocked(const std::string& cid) { byCid_.erase(cid); }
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
  std::unordered_map<std::string, std::shared_ptr<ConnState>> byCid_;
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

namespace {

ConnState& Conn(void* user) { return *static_cast<ConnState*>(user); }

// Callbacks run inside ngtcp2 calls, which are made with the endpoint's
// mutex held.
int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data,
                     size_t len, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  if (!s->readClosed) s->rbuf.Append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rfin = true;
  s->WakeReader();
  return 0;
}

int OnAcked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  // Acknowledgements come in stream order.
  uint64_t end = offset + len;
  if (end > s->sbuf.Head()) s->sbuf.Drop(size_t(end - s->sbuf.Head()));
  return 0;
}

int OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
  ConnState& c = Conn(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // we grant none; ngtcp2 refuses them
  auto s = std::make_shared<StreamState>(id, c.ep->ex_);
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c.streams[id] = s;
  c.incoming.push_back(s);
  c.acceptSig.Notify();
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void* sud) {
  ConnState& c = Conn(user);
  // The peer's stream credit comes back only as its streams end, so the
  // number open at once stays bounded.
  if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (auto* s = static_cast<StreamState*>(sud)) {
    s->gone = true;
    if (!s->rfin && !s->rerr) s->rerr = core::ErrStreamReset;
    if (!s->werr && s->handed < s->written) s->werr = core::ErrStreamReset;
    c.ReleaseUnsentLocked(*s);
    c.WakeWritersLocked();
    // QUIC refers to none of the stream's bytes any more.
    s->sbuf.Clear();
    s->readSig.Notify();
    s->writeSig.Notify();
  }
  c.streams.erase(id);
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void* sud) {
  if (auto* s = static_cast<StreamState*>(sud)) {
    if (!s->rerr) s->rerr = core::ErrStreamReset;
    s->readSig.Notify();
  }
  return 0;
}

int OnStopSending(ngtcp2_conn*, int64_t, uint64_t, void*, void* sud) {
  if (auto* s = static_cast<StreamState*>(sud)) {
    if (!s->werr) s->werr = core::ErrStreamReset;
    s->writeSig.Notify();
  }
  return 0;
}

int OnExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sud) {
  if (auto* s = static_cast<StreamState*>(sud)) {
    s->blocked = false;
    if (s->handed < s->written || (s->finWanted && !s->finSent)) Conn(user).QueueLocked(*s);
  }
  return 0;
}

int OnExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
  Conn(user).WakeOpenersLocked();
  return 0;
}

int OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  Conn(user).handshakeDone = true;
  return 0;
}

void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  ConnState& c = Conn(user);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  c.ep->ResetTokenLocked(token, cid);
  c.ep->RegisterLocked(CidKey(cid->data, cid->datalen), c.shared_from_this());
  return 0;
}

int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn(user).ep->UnregisterLocked(CidKey(cid->data, cid->datalen));
  return 0;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.extend_max_stream_data = OnExtendStreamData;
  cb.extend_max_local_streams_bidi = OnExtendStreams;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  return cb;
}

}  // namespace

// ---- Endpoint ----

base::Error Endpoint::Bind(const udp::endpoint& at) {
  boost::system::error_code ec;
  sock_.open(at.protocol(), ec);
  if (ec) return base::Errorf("quic: socket: {}", ec.message());
  if (at.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
  sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  sock_.bind(at, ec);
  if (ec) return base::Errorf("quic: bind {}: {}", at.address().to_string(), ec.message());
  sock_.non_blocking(true, ec);
  fd_ = sock_.native_handle();
  // Coalesced receive and segmented send where the kernel has them; without
  // them the same batches go through recvmmsg and sendmmsg.
  int on = 1;
  (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
  int segSize = 0;
  socklen_t optLen = sizeof segSize;
  gso_ = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &segSize, &optLen) == 0;
  v6_ = at.address().is_v6();
  auto local = sock_.local_endpoint(ec);
  if (ec) return base::Errorf("quic: local address: {}", ec.message());
  local_ = FromEndpoint(local);
  addr_ = ToMultiaddr(local);
  return {};
}

void Endpoint::StartReceiving() {
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->RecvLoop(); }, asio::detached);
}

asio::awaitable<void> Endpoint::RecvLoop() {
  // Allocated once: the loop runs for the socket's lifetime.
  std::vector<uint8_t> buf(kRecvSlots * kMaxDatagram);
  std::array<mmsghdr, kRecvSlots> msgs{};
  std::array<iovec, kRecvSlots> iov{};
  std::array<SockAddr, kRecvSlots> from{};
  constexpr size_t kCtlLen = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) std::array<std::array<uint8_t, kCtlLen>, kRecvSlots> ctl{};
  std::vector<std::shared_ptr<ConnState>> touched;
  for (;;) {
    boost::system::error_code ec;
    co_await sock_.async_wait(udp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    for (int round = 0; round < kRecvRounds; ++round) {
      for (size_t i = 0; i < kRecvSlots; ++i) {
        iov[i] = {buf.data() + i * kMaxDatagram, kMaxDatagram};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = from[i].sa();
        msgs[i].msg_hdr.msg_namelen = sizeof from[i].ss;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctl[i].data();
        msgs[i].msg_hdr.msg_controllen = kCtlLen;
      }
      int got = ::recvmmsg(fd_, msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        auto& h = msgs[size_t(i)].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we take
        from[size_t(i)].len = h.msg_namelen;
        size_t len = msgs[size_t(i)].msg_len;
        // Datagrams the kernel coalesced (GRO) all have the segment size
        // but the last.
        size_t seg = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(cm), sizeof v);
            if (v > 0) seg = size_t(v);
          }
        }
        const uint8_t* p = static_cast<const uint8_t*>(iov[size_t(i)].iov_base);
        for (size_t off = 0; off < len; off += seg) {
          HandleDatagramLocked(p + off, std::min(seg, len - off), from[size_t(i)], touched);
        }
      }
      if (size_t(got) < kRecvSlots) break;
    }
    for (auto& c : touched) WriteLocked(*c);
    touched.clear();
  }
}

void Endpoint::SendLocked(const SockAddr& to, const uint8_t* data, size_t len) {
  if (fd_ < 0 || closed_) return;
  // A full socket buffer drops the datagram; QUIC's loss recovery resends.
  (void)::sendto(fd_, data, len, MSG_DONTWAIT, to.sa(), to.len);
}

void Endpoint::SendLocked(const ngtcp2_addr& to, const uint8_t* data, size_t len) {
  if (fd_ < 0 || closed_) return;
  (void)::sendto(fd_, data, len, MSG_DONTWAIT, to.addr, to.addrlen);
}

void Endpoint::SendBatchLocked(const ngtcp2_addr& to, const uint8_t* data, size_t len, size_t seg) {
  if (fd_ < 0 || closed_ || len == 0) return;
  if (len <= seg) {
    SendLocked(to, data, len);
    return;
  }
  if (gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = to.addr;
    h.msg_namelen = to.addrlen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl;
    h.msg_controllen = sizeof ctl;
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segSize = uint16_t(seg);
    std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
    if (::sendmsg(fd_, &h, MSG_DONTWAIT) >= 0) return;
    // A device without segmentation offload refuses at send time; such a
    // socket sends datagram by datagram from now on.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) return;
    gso_ = false;
  }
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  size_t n = 0;
  for (size_t off = 0; off < len && n < kMaxBatch; off += seg, ++n) {
    iov[n] = {const_cast<uint8_t*>(data + off), std::min(seg, len - off)};
    msgs[n].msg_hdr.msg_name = to.addr;
    msgs[n].msg_hdr.msg_namelen = to.addrlen;
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
  }
  (void)::sendmmsg(fd_, msgs.data(), unsigned(n), MSG_DONTWAIT);
}

void Endpoint::HandleDatagramLocked(const uint8_t* data, size_t len, const SockAddr& from,
                                    std::vector<std::shared_ptr<ConnState>>& touched) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only for a datagram big enough to be a client's first: an answer to
    // anything smaller would amplify a spoofed sender's traffic.
    if (!listening_ || len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    uint8_t out[256];
    uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused;
    Random(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) SendLocked(from, out, size_t(n));
    return;
  }
  if (rv != 0) return;

  if (auto it = byCid_.find(CidKey(vc.dcid, vc.dcidlen)); it != byCid_.end()) {
    auto c = it->second;
    if (c->closed) {
      if (!c->closePkt.empty() && std::has_single_bit(++c->packetsWhileClosing))
        SendLocked(from, c->closePkt.data(), c->closePkt.size());
      return;
    }
    ReadPacketLocked(*c, data, len, from);
    if (touched.empty() || touched.back() != c) {
      if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    }
    return;
  }

  if (data[0] & 0x80) {
    // A new connection's Initial, or nothing.
    if (listening_) AdmitInitialLocked(data, len, from, touched);
    return;
  }

  // A stateless reset names no id of ours (its id bytes are random): only
  // its last bytes, a token a peer gave us, tell which connection it ends.
  // ngtcp2 knows the tokens, so the connections with that peer are asked.
  if (len >= NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1 + NGTCP2_STATELESS_RESET_TOKENLEN) {
    bool wasReset = false;
    auto candidates = conns_;
    for (auto& c : candidates) {
      if (c->closed || c->remote.len != from.len ||
          std::memcmp(&c->remote.ss, &from.ss, from.len) != 0) {
        continue;
      }
      ngtcp2_path path{{local_.sa(), local_.len}, {const_cast<sockaddr*>(from.sa()), from.len}};
      ngtcp2_pkt_info pi{};
      // Anything but a reset is a packet the connection drops; it must not
      // close it (anyone can send from a peer's address).
      if (ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, Now()) == NGTCP2_ERR_DRAINING) {
        CloseLocked(*c, ErrStatelessReset, false);
        wasReset = true;
      }
    }
    if (wasReset) return;
  }

  // A short header for no connection of ours: the peer lost its state or
  // ours; a stateless reset tells it so. Always smaller than what came in,
  // so two endpoints can never keep resetting each other; small packets
  // (a lone PING or ACK is about 40 bytes) still get one of the 21 bytes or
  // more a peer looks at.
  constexpr size_t kMinReset =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (len < kMinReset + 1) return;
  size_t total = std::min<size_t>(len - 1, 1 + kCidLen + 24);
  size_t randLen = total - NGTCP2_STATELESS_RESET_TOKENLEN;
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  ResetTokenLocked(token, &dcid);
  uint8_t rnd[64];
  Random(rnd, randLen);
  uint8_t out[128];
  auto n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rnd, randLen);
  if (n > 0) SendLocked(from, out, size_t(n));
}

ConnState* Endpoint::OldestHandshakeLocked(const std::string* source) {
  ConnState* oldest = nullptr;
  for (auto& c : conns_) {
    if (!c->countsAsHandshake || (source && c->source != *source)) continue;
    if (!oldest || c->startedAt < oldest->startedAt) oldest = c.get();
  }
  return oldest;
}

void Endpoint::SendRetryLocked(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  ngtcp2_cid retryScid;
  retryScid.datalen = kCidLen;
  Random(retryScid.data, kCidLen);
  const auto& key = RetrySecret();
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenLen = ngtcp2_crypto_generate_retry_token(token, key.data(), key.size(), hd.version,
                                                     from.sa(), from.len, &retryScid, &hd.dcid,
                                                     Now());
  if (tokenLen < 0) return;
  uint8_t out[256];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retryScid, &hd.dcid,
                                     token, size_t(tokenLen));
  if (n > 0) SendLocked(from, out, size_t(n));
}

void Endpoint::AdmitInitialLocked(const uint8_t* data, size_t len, const SockAddr& from,
                                  std::vector<std::shared_ptr<ConnState>>& touched) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // A token we issued with a Retry proves the peer receives at its
  // address; its first id comes back out of the token. Any other token
  // (we hand out none) counts as none.
  bool validated = false;
  ngtcp2_cid odcid = hd.dcid;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 &&
      hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const auto& key = RetrySecret();
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, key.data(),
                                         key.size(), hd.version, from.sa(), from.len, &hd.dcid,
                                         kRetryTokenLifetime, Now()) != 0) {
      return;  // forged, stale or from elsewhere
    }
    validated = true;
  }
  const std::string source = SourceKey(from);
  const SourceCount counts = CountsOfLocked(source);
  const size_t retryAt = std::min(cfg_.retryAbove, cfg_.maxInboundHandshakes);
  const bool loaded = handshaking_ >= retryAt;
  const bool sourceFull = counts.conns >= cfg_.maxConnsPerSource ||
                          counts.handshakes >= cfg_.maxInboundHandshakesPerSource;
  // Only a handshake in progress can give way; established connections stay.
  if (counts.conns >= cfg_.maxConnsPerSource && counts.handshakes == 0) return;
  if (!validated && (loaded || sourceFull)) {
    SendRetryLocked(hd, from);
    return;
  }
  // Beyond a cap, a proven peer takes the place of the oldest stalled
  // handshake: of its own source first, else of anyone.
  if (sourceFull) {
    ConnState* old = OldestHandshakeLocked(&source);
    if (!old) return;  // the source's connections are all established
    CloseLocked(*old, ErrHandshakeTimeout, false);
  }
  if (handshaking_ >= cfg_.maxInboundHandshakes) {
    ConnState* old = OldestHandshakeLocked(nullptr);
    if (!old) return;
    CloseLocked(*old, ErrHandshakeTimeout, false);
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Random(scid.data, kCidLen);
  base::Error err;
  auto c = NewConnLocked(true, hd.scid, scid, from, &hd, &odcid, validated, err);
  if (!c) return;
  ReadPacketLocked(*c, data, len, from);
  touched.push_back(c);
}

std::shared_ptr<ConnState> Endpoint::NewConnLocked(bool server, const ngtcp2_cid& dcid,
                                                   const ngtcp2_cid& scid, const SockAddr& remote,
                                                   const ngtcp2_pkt_hd* initial,
                                                   const ngtcp2_cid* odcid, bool validated,
                                                   base::Error& err) {
  auto c = std::make_shared<ConnState>(shared_from_this(), server);
  c->remote = remote;
  c->localAddr = addr_;
  c->remoteAddr = ToMultiaddr(ToEndpoint(remote));
  c->user.connRef.get_conn = GetConn;
  c->user.connRef.user_data = c.get();

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.max_window = cfg_.maxConnWindow;
  settings.max_stream_window = cfg_.maxStreamWindow;
  settings.handshake_timeout =
      uint64_t((server ? cfg_.inboundHandshakeTimeout : cfg_.handshakeTimeout).count());
  if (validated) settings.token = initial->token;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg_.streamWindow;
  params.initial_max_stream_data_bidi_remote = cfg_.streamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = cfg_.connWindow;
  params.initial_max_streams_bidi = cfg_.maxIncomingStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = uint64_t(cfg_.idleTimeout.count());
  params.active_connection_id_limit = 4;

  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                   {const_cast<sockaddr*>(remote.sa()), remote.len}};
  ngtcp2_callbacks cb = Callbacks(server);
  int rv;
  if (server) {
    params.original_dcid = *odcid;
    if (validated) {
      params.retry_scid = initial->dcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    ResetTokenLocked(params.stateless_reset_token, &scid);
    rv = ngtcp2_conn_server_new(&c->conn, &dcid, &scid, &path, initial->version, &cb, &settings,
                                &params, nullptr, c.get());
  } else {
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, c.get());
  }
  if (rv != 0) {
    err = LibError(rv, "new connection");
    return nullptr;
  }
  auto s = tls::NewSession(*id_, server, tls::SessionKind::kQuic, &c->user);
  if (!s) {
    err = s.error();
    return nullptr;
  }
  c->session = *s;
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c->session)
              : ngtcp2_crypto_gnutls_configure_client_session(c->session);
  if (rv != 0) {
    err = base::New("quic: configuring TLS failed");
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);

  RegisterLocked(CidKey(scid.data, scid.datalen), c);
  if (server) {
    // Until the client switches to our id it repeats its first one.
    RegisterLocked(CidKey(initial->dcid.data, initial->dcid.datalen), c);
    c->countsAsHandshake = true;
    ++handshaking_;
    c->source = SourceKey(remote);
    c->countsForSource = true;
    c->startedAt = Now();
    auto& sc = perSource_[c->source];
    ++sc.handshakes;
    ++sc.conns;
  }
  conns_.push_back(c);
  return c;
}

void Endpoint::ReadPacketLocked(ConnState& c, const uint8_t* data, size_t len,
                                const SockAddr& from) {
  if (c.closed) return;
  ngtcp2_path path{{local_.sa(), local_.len}, {const_cast<sockaddr*>(from.sa()), from.len}};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, Now());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:  // the peer closed, or reset us
        CloseLocked(c, ErrConnClosed, false);
        return;
      case NGTCP2_ERR_DROP_CONN:
        CloseLocked(c, LibError(rv, "read"), false);
        return;
      case NGTCP2_ERR_CRYPTO:
        CloseLocked(c, c.user.verifyErr ? c.user.verifyErr : LibError(rv, "TLS handshake"), true);
        return;
      default:
        CloseLocked(c, LibError(rv, "read"), true);
        return;
    }
  }
  if (c.handshakeDone && !c.established) OnEstablishedLocked(c);
}

void Endpoint::OnEstablishedLocked(ConnState& c) {
  c.established = true;
  if (c.countsAsHandshake) {
    c.countsAsHandshake = false;
    --handshaking_;
    --perSource_[c.source].handshakes;
  }
  if (base::Error err = tls::CheckEstablished(c.session, c.user)) {
    CloseLocked(c, err, true);
    return;
  }
  c.remotePeer = core::PeerId::FromPublicKey(*c.user.remoteKey);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, uint64_t(cfg_.keepAlive.count()));
  if (c.server) {
    if (!listening_ || backlog_.size() >= cfg_.acceptBacklog) {
      CloseLocked(c, base::New("quic: accept backlog full"), true);
      return;
    }
    backlog_.push_back(c.shared_from_this());
    acceptSig_.Notify();
  } else {
    c.hsSig.Notify();
  }
}

void Endpoint::WriteLocked(ConnState& c) {
  if (c.closed || !c.conn) return;
  const size_t max = std::min(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  // What ngtcp2's pacing lets go out at once, as whole packets.
  const size_t maxPkts = std::clamp(
      std::min(ngtcp2_conn_get_send_quantum(c.conn), kMaxBatchBytes) / max, size_t(1), kMaxBatch);
  uint64_t ts = Now();
  ngtcp2_path_storage ps, batchPath;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batchPath);
  ngtcp2_pkt_info pi{};
  // Packets are built back to back in txbuf_ and leave as one batch of
  // equal-sized datagrams (the last may be shorter) to one address.
  uint8_t* const out = txbuf_.data();
  size_t used = 0, seg = 0, npkts = 0;
  bool tookBytes = false;
  // The peer's connection window is used up: streams wait (still queued)
  // until it grants more; the packets built meanwhile carry the rest.
  bool connBlocked = false;
  auto flush = [&] {
    if (used > 0) SendBatchLocked(batchPath.path.remote, out, used, seg);
    used = seg = npkts = 0;
  };
  for (;;) {
    StreamState* s = nullptr;
    while (!connBlocked && !c.sendable.empty()) {
      auto it = c.streams.find(c.sendable.front());
      if (it != c.streams.end()) {
        StreamState& cand = *it->second;
        if (!cand.blocked && (cand.handed < cand.written || (cand.finWanted && !cand.finSent))) {
          s = &cand;
          break;
        }
        cand.queued = false;
      }
      c.sendable.pop_front();
    }
    ngtcp2_vec vecs[kMaxVecs];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      nvec = s->sbuf.Spans(s->handed, vecs, kMaxVecs);
      uint64_t given = 0;
      for (size_t i = 0; i < nvec; ++i) given += vecs[i].len;
      if (s->finWanted && given == s->written - s->handed) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize pdatalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out + used, max, &pdatalen, flags,
                                       sid, vecs, nvec, ts);
    auto account = [&] {
      if (!s || pdatalen < 0) return;
      s->handed += uint64_t(pdatalen);
      if (!s->unsentReleased) c.unsent -= uint64_t(pdatalen);
      if (pdatalen > 0) tookBytes = true;
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->handed == s->written) s->finSent = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Blocked is either the stream's window or the connection's; only
        // the stream's own has a callback when it opens again.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED &&
            ngtcp2_conn_get_max_stream_data_left(c.conn, s->id) > 0) {
          connBlocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
        s->queued = false;
        c.sendable.pop_front();
        continue;
      }
      CloseLocked(c, LibError(int(n), "write"), true);
      return;
    }
    account();
    if (n == 0) break;
    const size_t len = size_t(n);
    const bool samePath =
        npkts > 0 && ps.path.remote.addrlen == batchPath.path.remote.addrlen &&
        std::memcmp(ps.path.remote.addr, batchPath.path.remote.addr, ps.path.remote.addrlen) == 0;
    if (npkts > 0 && (!samePath || len > seg)) {
      // This packet cannot join the batch: the batch leaves, the packet
      // starts the next one.
      size_t at = used;
      SendBatchLocked(batchPath.path.remote, out, used, seg);
      std::memmove(out, out + at, len);
      used = seg = npkts = 0;
    }
    if (npkts == 0) {
      ngtcp2_path_copy(&batchPath.path, &ps.path);
      seg = len;
    }
    used += len;
    ++npkts;
    if (len < seg || npkts >= maxPkts) {
      flush();
      ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    }
  }
  flush();
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  if (tookBytes && !c.waitingWriters.empty()) c.WakeWritersLocked();
  ArmTimerLocked(c);
}

void Endpoint::ArmTimerLocked(ConnState& c) {
  uint64_t expiry = ngtcp2_conn_get_expiry(c.conn);
  // Most packets move the expiry (loss detection, acknowledgement delay,
  // pacing) by a little; setting the timer again costs a system call and a
  // cancelled wait each time. A timer already set is kept when it fires
  // early (that handles nothing and sets it again) or at most kTimerSlack
  // late; so it is set about once per expiry, not once per packet.
  if (expiry == UINT64_MAX) return;
  if (c.armedExpiry != 0 && expiry + kTimerSlack >= c.armedExpiry) return;
  c.armedExpiry = expiry;
  c.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  c.timer.async_wait([self = c.shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    Endpoint& ep = *self->ep;
    std::lock_guard lk(ep.mu_);
    if (self->closed) return;
    self->armedExpiry = 0;
    int rv = ngtcp2_conn_handle_expiry(self->conn, Now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      ep.CloseLocked(*self, ErrIdleTimeout, false);
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      ep.CloseLocked(*self, ErrHandshakeTimeout, false);
      return;
    }
    if (rv != 0) {
      ep.CloseLocked(*self, LibError(rv, "timer"), true);
      return;
    }
    ep.WriteLocked(*self);
  });
}

void Endpoint::ForgetLocked(ConnState& c) {
  for (auto it = byCid_.begin(); it != byCid_.end();) {
    it = it->second.get() == &c ? byCid_.erase(it) : std::next(it);
  }
  std::erase_if(closing_, [&](const std::shared_ptr<ConnState>& p) { return p.get() == &c; });
}

void Endpoint::CloseLocked(ConnState& c, base::Error why, bool sendClose) {
  if (c.closed) return;
  if (sendClose && c.conn && !ngtcp2_conn_is_in_closing_period(c.conn) &&
      !ngtcp2_conn_is_in_draining_period(c.conn)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (base::Is(why, ErrConnClosed)) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    } else if (uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn)) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_INTERNAL_ERROR, nullptr, 0);
    }
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, Now());
    if (n > 0) {
      SendLocked(ps.path.remote, buf, size_t(n));
      c.closePkt.assign(buf, buf + n);
    }
  }
  c.closed = true;
  c.err = why;
  if (c.countsForSource) {
    c.countsForSource = false;
    auto it = perSource_.find(c.source);
    if (c.countsAsHandshake) --it->second.handshakes;
    if (--it->second.conns == 0) perSource_.erase(it);
  }
  if (c.countsAsHandshake) {
    c.countsAsHandshake = false;
    --handshaking_;
  }
  std::erase_if(conns_, [&](const std::shared_ptr<ConnState>& p) { return p.get() == &c; });
  std::erase_if(backlog_, [&](const std::shared_ptr<ConnState>& p) { return p.get() == &c; });
  c.timer.cancel();
  if (c.conn && !closed_) {
    // The closing (or draining) period: for three PTOs the connection's ids
    // stay known, so that a peer that missed our CONNECTION_CLOSE gets it
    // again instead of a stateless reset, and late packets of a peer that
    // closed are dropped quietly. Then the connection is forgotten.
    closing_.push_back(c.shared_from_this());
    c.timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn)));
    c.timer.async_wait([self = c.shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lk(self->ep->mu_);
      self->ep->ForgetLocked(*self);
    });
  } else {
    ForgetLocked(c);
  }
  for (auto& [id, s] : c.streams) {
    if (!s->rerr) s->rerr = why;
    if (!s->werr) s->werr = why;
    s->readSig.Notify();
    s->writeSig.Notify();
  }
  c.hsSig.Notify();
  c.acceptSig.Notify();
  c.WakeOpenersLocked();
  c.WakeWritersLocked();
}

void Endpoint::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto all = conns_;
    for (auto& c : all) CloseLocked(*c, ErrConnClosed, true);
    closed_ = true;
    listening_ = false;
    backlog_.clear();
    byCid_.clear();
    for (auto& c : closing_) c->timer.cancel();
    closing_.clear();
    acceptSig_.Close();
  }
  // The socket belongs to the strand the receive loop runs on.
  asio::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
}

void Endpoint::SetListening(bool on) {
  std::lock_guard lk(mu_);
  listening_ = on && !closed_;
  if (!on) {
    auto waiting = backlog_;
    for (auto& c : waiting) CloseLocked(*c, ErrConnClosed, true);
    acceptSig_.Notify();
  }
}

void Endpoint::FeedForTest(std::span<const uint8_t> d, const SockAddr& from) {
  std::vector<std::shared_ptr<ConnState>> touched;
  std::lock_guard lk(mu_);
  HandleDatagramLocked(d.data(), d.size(), from, touched);
  for (auto& c : touched) WriteLocked(*c);
}

base::Result<std::shared_ptr<ConnState>> Endpoint::StartDial(const udp::endpoint& to,
                                                             std::optional<core::PeerId> expected) {
  std::lock_guard lk(mu_);
  if (closed_) return ErrConnClosed;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Random(scid.data, kCidLen);
  SockAddr remote = FromEndpoint(to);
  base::Error err;
  auto c = NewConnLocked(false, dcid, scid, remote, nullptr, nullptr, false, err);
  if (!c) return err;
  c->user.expected = std::move(expected);
  WriteLocked(*c);
  return c;
}

// ---- connections and streams as the host sees them ----

class QuicStream final : public core::MuxedStream {
 public:
  QuicStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  ~QuicStream() override {
    std::lock_guard lk(mu());
    // A stream let go before both directions ended is aborted; one closed
    // properly finishes sending on its own.
    bool done = (s_->finWanted || s_->werr) && (s_->rfin || s_->readClosed || s_->rerr);
    if (!done && !s_->gone && !c_->closed) {
      ngtcp2_conn_shutdown_stream(c_->conn, s_->id, 0);
      c_->ep->WriteLocked(*c_);
    }
  }

  uint64_t Id() const override { return uint64_t(s_->id); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t(0);
    for (;;) {
      {
        std::lock_guard lk(mu());
        StreamState& s = *s_;
        if (s.readClosed) co_return core::ErrClosed;
        if (!s.rbuf.Empty()) {
          size_t n = s.rbuf.Read(buf.data(), buf.size());
          if (!c_->closed) {
            // The windows move on at once; the update leaves with the next
            // packet, or now when the reader has caught up or a good part
            // of the window was read (a sender may be waiting for it). The
            // connection's window moves on also for a stream QUIC has
            // already forgotten: its last bytes are read after it ended.
            if (!s.gone) ngtcp2_conn_extend_max_stream_offset(c_->conn, s.id, n);
            ngtcp2_conn_extend_max_offset(c_->conn, n);
            s.consumed += n;
            if (s.rbuf.Empty() || s.consumed >= kWindowUpdateBytes) {
              s.consumed = 0;
              c_->ep->WriteLocked(*c_);
            }
          }
          co_return n;
        }
        if (s.rfin) co_return core::ErrEOF;
        if (s.rerr) co_return s.rerr;
        s.readerWaiting = true;
      }
      co_await s_->readSig.Wait();
    }
  }

  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override {
    const uint64_t streamLimit = c_->ep->Cfg().streamSendBuffer;
    const uint64_t connLimit = c_->ep->Cfg().connSendBuffer;
    while (!data.empty()) {
      {
        std::lock_guard lk(mu());
        StreamState& s = *s_;
        if (s.werr) co_return s.werr;
        if (s.finWanted) co_return core::ErrClosed;
        if (s.gone || c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
        // Bytes are copied only up to the bounds on what QUIC has not taken
        // yet; what it has taken stays until acknowledged, which the
        // congestion window and the peer's flow control bound.
        // A stream with next to nothing pending may always go on, so that
        // streams a peer leaves unread do not hold up the others.
        uint64_t pending = s.written - s.handed;
        uint64_t room = 0;
        if (pending < streamLimit) {
          room = streamLimit - pending;
          if (c_->unsent >= connLimit) {
            room = pending < kMinStreamRoom ? kMinStreamRoom - pending : 0;
          } else {
            room = std::min(room, std::max(connLimit - c_->unsent, kMinStreamRoom));
          }
        }
        if (room > 0) {
          size_t k = size_t(std::min<uint64_t>(data.size(), room));
          s.sbuf.Append(data.data(), k);
          s.written += k;
          c_->unsent += k;
          data = data.subspan(k);
          c_->QueueLocked(s);
          c_->ep->WriteLocked(*c_);
          continue;
        }
        if (!s.writerWaiting) {
          s.writerWaiting = true;
          c_->waitingWriters.push_back(s_);
        }
      }
      co_await s_->writeSig.Wait();
    }
    co_return base::Error();
  }

  asio::awaitable<base::Error> CloseWrite() override {
    std::lock_guard lk(mu());
    StreamState& s = *s_;
    if (s.finWanted) co_return base::Error();
    if (s.werr) co_return s.werr;
    if (s.gone || c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
    s.finWanted = true;
    c_->QueueLocked(s);
    c_->ep->WriteLocked(*c_);
    co_return base::Error();
  }

  void CloseRead() override {
    std::lock_guard lk(mu());
    StreamState& s = *s_;
    if (s.readClosed) return;
    s.readClosed = true;
    s.rbuf.Clear();
    if (!s.rfin && !s.gone && !c_->closed) {
      ngtcp2_conn_shutdown_stream_read(c_->conn, s.id, 0);
      c_->ep->WriteLocked(*c_);
    }
    s.readSig.Notify();
  }

  asio::awaitable<base::Error> Close() override {
    base::Error err = co_await CloseWrite();
    CloseRead();
    co_return err;
  }

  void Reset() override {
    std::lock_guard lk(mu());
    StreamState& s = *s_;
    if (!s.gone && !c_->closed) {
      ngtcp2_conn_shutdown_stream(c_->conn, s.id, 0);
      c_->ep->WriteLocked(*c_);
    }
    if (!s.rerr) s.rerr = core::ErrStreamReset;
    if (!s.werr) s.werr = core::ErrStreamReset;
    c_->ReleaseUnsentLocked(s);
    c_->WakeWritersLocked();
    s.rbuf.Clear();
    s.readSig.Notify();
    s.writeSig.Notify();
  }

  asio::any_io_executor GetExecutor() override { return c_->ep->ex_; }

 private:
  std::mutex& mu() { return c_->ep->mu_; }
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamState> s_;
};

class QuicConn final : public core::MuxedConn {
 public:
  explicit QuicConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  ~QuicConn() override { CloseNow(); }

  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> OpenStream(
      base::Context ctx) override {
    for (;;) {
      auto sig = std::make_shared<core::AsyncSignal>(c_->ep->ex_);
      {
        std::lock_guard lk(c_->ep->mu_);
        if (c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
        if (ctx.Done()) co_return ctx.Err();
        auto s = std::make_shared<StreamState>(0, c_->ep->ex_);
        int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &id, s.get());
        if (rv == 0) {
          s->id = id;
          c_->streams[id] = s;
          co_return std::unique_ptr<core::MuxedStream>(new QuicStream(c_, std::move(s)));
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return LibError(rv, "open stream");
        c_->openWaiters.push_back(sig);
      }
      // The peer's stream limit: wait for it to grant more, or ctx.
      auto sub = ctx.OnDone([sig] { sig->Notify(); });
      co_await sig->Wait();
    }
  }

  asio::awaitable<base::Result<std::unique_ptr<core::MuxedStream>>> AcceptStream() override {
    for (;;) {
      {
        std::lock_guard lk(c_->ep->mu_);
        if (!c_->incoming.empty()) {
          auto s = std::move(c_->incoming.front());
          c_->incoming.pop_front();
          co_return std::unique_ptr<core::MuxedStream>(new QuicStream(c_, std::move(s)));
        }
        if (c_->closed) co_return c_->err ? c_->err : ErrConnClosed;
      }
      co_await c_->acceptSig.Wait();
    }
  }

  asio::awaitable<base::Error> Close() override {
    CloseNow();
    co_return base::Error();
  }

  bool IsClosed() const override {
    std::lock_guard lk(c_->ep->mu_);
    return c_->closed;
  }

  const core::PeerId& RemotePeer() const override { return c_->remotePeer; }
  const core::PublicKey& RemotePublicKey() const override { return *c_->user.remoteKey; }
  const Multiaddr& LocalMultiaddr() const override { return c_->localAddr; }
  const Multiaddr& RemoteMultiaddr() const override { return c_->remoteAddr; }
  std::string_view Security() const override { return kSecurity; }
  std::string_view Muxer() const override { return kMuxer; }
  std::chrono::nanoseconds Rtt() const override {
    std::lock_guard lk(c_->ep->mu_);
    if (c_->closed) return std::chrono::nanoseconds(0);
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c_->conn, &st);
    return std::chrono::nanoseconds(st.smoothed_rtt);
  }

 private:
  void CloseNow() {
    std::lock_guard lk(c_->ep->mu_);
    c_->ep->CloseLocked(*c_, ErrConnClosed, true);
  }
  std::shared_ptr<ConnState> c_;
};

asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Endpoint::Accept() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!backlog_.empty()) {
        auto c = std::move(backlog_.front());
        backlog_.pop_front();
        co_return std::unique_ptr<core::MuxedConn>(new QuicConn(std::move(c)));
      }
      if (!listening_ || closed_) co_return core::ErrClosed;
    }
    if (!co_await acceptSig_.Wait()) co_return core::ErrClosed;
  }
}

// ---- transport ----

namespace {

class QuicListener final : public Listener {
 public:
  QuicListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~QuicListener() override { Stop(); }
  asio::awaitable<base::Result<std::unique_ptr<core::MuxedConn>>> Accept() override {
    return ep_->Accept();
  }
  const Multiaddr& Addr() const override { return ep_->Addr(); }
  asio::awaitable<void> Close() override {
    Stop();
    co_return;
  }

 private:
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
  base::Error idErr;
  std::mutex mu;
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
    if (impl_->closed) return core::ErrClosed;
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
  for (auto& ep : impl_->listeners) {
    if (ep->IsV6() == v6 && !ep->Closed()) return ep;
  }
  auto& d = v6 ? impl_->dial6 : impl_->dial4;
  if (d && !d->Closed()) return d;
  d = std::make_shared<Endpoint>(impl_->ex, impl_->id, impl_->cfg, impl_->resetSecret);
  auto any = v6 ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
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
  if (auto inAddr = addr.GetPeerId()) {
    if (want && *want != *inAddr) co_return base::New("quic: the address names another peer");
    want = *inAddr;
  }
  auto ep = EndpointFor(to->address().is_v6());
  if (!ep) co_return ep.error();
  auto c = (*ep)->StartDial(*to, want);
  if (!c) co_return c.error();
  std::shared_ptr<ConnState> conn = *c;
  std::unique_ptr<core::MuxedConn> handle(
      new QuicConn(conn));  // closes the connection on any early return
  auto sub = ctx.OnDone([conn] { conn->hsSig.Notify(); });
  for (;;) {
    {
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
  ep_->MakeSink();
}

DatagramSink::~DatagramSink() { ep_->Shutdown(); }

void DatagramSink::Feed(std::span<const uint8_t> datagram) {
  SockAddr from = FromEndpoint(udp::endpoint(asio::ip::make_address("127.0.0.2"), 4242));
  ep_->FeedForTest(datagram, from);
}

size_t DatagramSink::Connections() const { return ep_->NumConns(); }

}  // namespace libp2p::transport::quic
