// One connection's ngtcp2 side: the callbacks it makes, its creation, the
// packets read into it and built from its streams, its timer, and closing.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "libp2p/transport/quic/endpoint.h"

namespace libp2p::transport::quic {

namespace {

constexpr size_t kMaxVecs = 16;
// How late a connection's timer may fire rather than be set again.
constexpr uint64_t kTimerSlack = 500'000;  // ns
// Rounds of sending and handling what fell due meanwhile, per WriteLocked.
constexpr int kMaxWriteRounds = 4;
// ngtcp2 lets a packet leave up to 1 ms before its pacing time, so an
// expiry that close (most often pacing's, once the data or the congestion
// window ran out) is served by trying again now rather than by the timer.
constexpr uint64_t kDueSoon = 1'000'000;  // ns

}  // namespace

base::Error LibError(int rv, std::string_view what) {
  return base::Errorf("quic: {}: {}", what, ngtcp2_strerror(rv));
}

namespace {

ConnState& Conn(void* user) { return *static_cast<ConnState*>(user); }

// Callbacks run inside ngtcp2 calls, which are made with the endpoint's
// mutex held.
int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void*, void* sud) {
  auto* s = static_cast<StreamState*>(sud);
  if (!s) return 0;
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (fin) s->rfin = true;
  if (s->readClosed) {
    s->WakeReader();
    return 0;
  }
  if (s->sink && s->rbuf.Empty() && len > 0) {
    // The inline reader takes the bytes here, on the receiving thread; its
    // coroutine wakes only when the sink pauses or the stream ends.
    const auto taken = s->sink->Deliver(std::span<const uint8_t>(data, len));
    const size_t n = std::min(taken.n, len);
    if (n > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, n);
      ngtcp2_conn_extend_max_offset(conn, n);
    }
    if (n < len) s->rbuf.Append(data + n, len - n);
    if (taken.pause || n < len) {
      s->sink.reset();
      s->WakeReader();
    } else if (fin) {
      s->WakeReader();
    }
    return 0;
  }
  s->rbuf.Append(data, len);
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

  ngtcp2_path path = PathOf(local_, remote);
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
  ngtcp2_path path = PathOf(local_, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, Now());
  if (rv == 0) c.bytesReceived += len;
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
  // What is due by the time the packets are out (pacing's next send time,
  // mostly, or a loss or acknowledgement timer) is handled here rather
  // than by a timer set for now or just after, which cost a system call
  // and a wake-up per batch. A few rounds at most, so that one connection
  // does not keep the socket from the others; the timer carries the rest.
  uint64_t last = 0;
  for (int round = 1;; ++round) {
    if (!WritePacketsLocked(c)) return;
    const uint64_t now = Now(), expiry = ngtcp2_conn_get_expiry(c.conn);
    // An expiry a round left as it was is a timer not due yet: the timer
    // waits for it.
    if (round >= kMaxWriteRounds || expiry > now + kDueSoon || expiry == last) break;
    last = expiry;
    if (!HandleExpiryLocked(c, now)) return;
  }
  ArmTimerLocked(c);
}

bool Endpoint::HandleExpiryLocked(ConnState& c, uint64_t now) {
  int rv = ngtcp2_conn_handle_expiry(c.conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    CloseLocked(c, ErrIdleTimeout, false);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    CloseLocked(c, ErrHandshakeTimeout, false);
  } else if (rv != 0) {
    CloseLocked(c, LibError(rv, "timer"), true);
  }
  return rv == 0;
}

bool Endpoint::WritePacketsLocked(ConnState& c) {
  if (c.closed || !c.conn) return false;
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
      return false;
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
  return true;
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
    if (ep.HandleExpiryLocked(*self, Now())) ep.WriteLocked(*self);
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

}  // namespace libp2p::transport::quic
