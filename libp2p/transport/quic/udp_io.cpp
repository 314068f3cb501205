// The socket of an Endpoint: binding, the receive loop, sending single
// datagrams and batches, and what becomes of each datagram that comes in
// (a connection's packet, a new client's Initial, a stateless reset, or an
// answer for a stranger).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/transport/quic/endpoint.h"

namespace libp2p::transport::quic {

namespace {

constexpr size_t kMaxDatagram = 65536;
// Receive slots of one recvmmsg call; with UDP GRO one slot may hold many
// coalesced datagrams of one sender.
constexpr size_t kRecvSlots = 8;
// recvmmsg calls per wake-up before the connections they touched get to
// send.
constexpr int kRecvRounds = 8;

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

}  // namespace

SockAddr FromEndpoint(const udp::endpoint& ep) {
  SockAddr a;
  std::memcpy(&a.ss, ep.data(), ep.size());
  a.len = socklen_t(ep.size());
  return a;
}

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
      ngtcp2_path path = PathOf(local_, from);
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
  auto tokenLen = ngtcp2_crypto_generate_retry_token(
      token, key.data(), key.size(), hd.version, from.sa(), from.len, &retryScid, &hd.dcid, Now());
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

}  // namespace libp2p::transport::quic
