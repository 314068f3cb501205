/*
 * Runs libp2p's TLS 1.3 handshake and record layer with GnuTLS over an inner byte stream, inside
 * asio coroutines. Identity loads the generated certificate into shared credentials and installs
 * VerifyPeer. During each handshake VerifyPeer checks the peer's single certificate and, when an
 * expected peer is set, its peer ID, leaving the outcome in the session's SessionUser. TlsConn
 * keeps GnuTLS non-blocking: Push queues outgoing bytes in out_ and Pull serves bytes from in_ or
 * reports EAGAIN. Handshake, Read and Write call GnuTLS under mu_, then move bytes with Flush and
 * Fill, which wait on the inner stream outside the lock.
 */
#include "libp2p/security/tls/tls.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace libp2p::security::tls {

// Sentinels for callers to match; the detailed errors built below carry them as their cause.
const base::Error ErrHandshake = base::New("tls: handshake failed");
const base::Error ErrPeerIdMismatch = base::New("tls: peer id mismatch");
const base::Error ErrHandshakeTimeout = base::New("tls: handshake timed out");

namespace {

// Records are at most 16 KiB; a burst of them goes down in one write.
constexpr size_t kRecordPayload = 16 * 1024;
// A burst is four full records, 4 x 16 KiB = 64 KiB of plaintext per Flush; the read chunk is the
// same size, so one inner read can bring in several records.
constexpr size_t kWriteBurst = 4 * kRecordPayload;
constexpr size_t kReadChunk = 64 * 1024;

// Stream TLS may use the middlebox-compatibility mode; QUIC forbids it.
constexpr const char* kStreamPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// QUIC sessions are also limited to the three AEAD ciphers named here, while stream sessions take
// GnuTLS's NORMAL TLS 1.3 set.
constexpr const char* kQuicPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-"
    "GCM:"
    "+CHACHA20-POLY1305";

// Prefixes GnuTLS's text for rc with the step name and makes ErrHandshake the cause, e.g. a failed
// init gives "tls: init: <GnuTLS message>".
base::Error GnutlsError(int rc, std::string_view what) {
  return base::WithCause(fmt::format("tls: {}: {}", what, gnutls_strerror(rc)), ErrHandshake);
}

// Runs inside gnutls_handshake on the peer's certificate. A nonzero return aborts the handshake,
// so the exact reason is stored in verifyErr for Handshake to return instead of GnuTLS's generic
// error. Success is recorded only by setting remoteKey, which CheckEstablished requires.
int VerifyPeer(gnutls_session_t s) {
  auto* user = static_cast<SessionUser*>(gnutls_session_get_ptr(s));
  // Without a SessionUser nothing could hold the result, so the certificate is refused.
  if (!user) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // A chain or an empty list is refused, because VerifyCertificate checks one self-signed
  // certificate.
  if (!certs || n != 1) {
    user->verifyErr =
        base::WithCause("tls: the peer must send exactly one certificate", ErrBadCertificate);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto pub = VerifyCertificate({certs[0].data, certs[0].size}, std::chrono::system_clock::now());
  if (!pub) {
    user->verifyErr = pub.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // expected is set only by SecureOutbound, so an inbound side accepts any peer whose certificate
  // verifies.
  if (user->expected && !user->expected->MatchesPublicKey(*pub)) {
    user->verifyErr = base::WithCause(
        fmt::format("tls: peer id mismatch: expected {}, got {}", user->expected->ToString(),
                    PeerId::FromPublicKey(*pub).ToString()),
        ErrPeerIdMismatch);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  user->remoteKey = std::move(*pub);
  return 0;
}

}  // namespace

// The certificate is generated once per Identity, and every session shares its credentials through
// the returned shared_ptr. On an error after allocation, id is released and its destructor frees
// cred_.
base::Result<std::shared_ptr<const Identity>> Identity::New(const core::PrivateKey& key) {
  auto cert = GenerateCertificate(key, std::chrono::system_clock::now());
  if (!cert) return cert.error();
  std::shared_ptr<Identity> id(new Identity(key));
  if (int rc = gnutls_certificate_allocate_credentials(&id->cred_); rc < 0)
    return GnutlsError(rc, "credentials");
  gnutls_datum_t c{cert->certDer.data(), unsigned(cert->certDer.size())};
  gnutls_datum_t k{cert->keyDer.data(), unsigned(cert->keyDer.size())};
  if (int rc =
          gnutls_certificate_set_x509_key_mem2(id->cred_, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0);
      rc < 0) {
    return GnutlsError(rc, "loading our certificate");
  }
  // The callback sits on the credentials, so every session using them runs VerifyPeer.
  gnutls_certificate_set_verify_function(id->cred_, VerifyPeer);
  return std::shared_ptr<const Identity>(std::move(id));
}

Identity::~Identity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

base::Result<gnutls_session_t> NewSession(const Identity& id, bool server, SessionKind kind,
                                          SessionUser* user) {
  // Non-blocking makes GnuTLS return GNUTLS_E_AGAIN instead of waiting on I/O; without tickets
  // there is no resumption, so each handshake carries a certificate to verify.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS;
  gnutls_session_t s = nullptr;
  if (int rc = gnutls_init(&s, flags); rc < 0) return GnutlsError(rc, "init");
  // Every failure after gnutls_init goes through fail, which deinitializes the session so it does
  // not leak.
  auto fail = [&](int rc, std::string_view what) -> base::Error {
    gnutls_deinit(s);
    return GnutlsError(rc, what);
  };
  int rc = gnutls_priority_set_direct(
      s, kind == SessionKind::kQuic ? kQuicPriority : kStreamPriority, nullptr);
  if (rc < 0) return fail(rc, "priority");
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.Credentials())) < 0)
    return fail(rc, "credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      unsigned(kAlpn.size())};
  if ((rc = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
    return fail(rc, "alpn");
  // A server requires the client's certificate, so VerifyPeer runs on both sides.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // VerifyPeer reads this pointer back, so user must outlive the session.
  gnutls_session_set_ptr(s, user);
  // No server name: this version of the handshake leaves SNI empty.
  return s;
}

// After a successful handshake, requires the negotiated ALPN to be libp2p, the version to be TLS
// 1.3 and remoteKey to be set, which proves VerifyPeer succeeded.
base::Error CheckEstablished(gnutls_session_t s, const SessionUser& user) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) < 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn) {
    return base::WithCause("tls: the peer did not agree on ALPN \"libp2p\"", ErrHandshake);
  }
  if (gnutls_protocol_get_version(s) != GNUTLS_TLS1_3)
    return base::WithCause("tls: not TLS 1.3", ErrHandshake);
  if (!user.remoteKey)
    return base::WithCause("tls: the peer's certificate was not checked", ErrHandshake);
  return {};
}

TlsConn::TlsConn(std::unique_ptr<ByteStream> inner, std::shared_ptr<const Identity> id)
    : inner_(std::move(inner)), id_(std::move(id)), localPeer_(id_->Id()) {}

TlsConn::~TlsConn() {
  if (s_) gnutls_deinit(s_);
}

// Does no network I/O: the bytes are appended to out_ and all n are reported written, and Flush
// sends them later.
ssize_t TlsConn::Push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* c = static_cast<TlsConn*>(p);
  auto* b = static_cast<const uint8_t*>(data);
  c->out_.insert(c->out_.end(), b, b + n);
  return ssize_t(n);
}

// Returns 0 (end of stream) only once inEof_ is set. With nothing buffered it otherwise sets
// EAGAIN, so GnuTLS returns GNUTLS_E_AGAIN and the caller runs Fill. E.g. with 100 bytes buffered
// and n = 5, it copies 5 and inPos_ becomes 5.
ssize_t TlsConn::Pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* c = static_cast<TlsConn*>(p);
  size_t avail = c->in_.size() - c->inPos_;
  if (avail == 0) {
    if (c->inEof_) return 0;
    gnutls_transport_set_errno(c->s_, EAGAIN);
    return -1;
  }
  size_t k = std::min(n, avail);
  std::memcpy(data, c->in_.data() + c->inPos_, k);
  c->inPos_ += k;
  // A fully consumed buffer is reset so in_ does not grow across reads.
  if (c->inPos_ == c->in_.size()) {
    c->in_.clear();
    c->inPos_ = 0;
  }
  return ssize_t(k);
}

// Reads once from the inner stream without holding mu_, then appends under it. EOF is recorded in
// inEof_ instead of being returned, so GnuTLS sees the end of stream through Pull.
asio::awaitable<base::Error> TlsConn::Fill() {
  if (readBuf_.empty()) readBuf_.resize(kReadChunk);
  auto n = co_await inner_->Read(readBuf_);
  std::lock_guard lk(mu_);
  if (!n) {
    if (base::Is(n.error(), core::ErrEOF)) {
      inEof_ = true;
      co_return base::Error();
    }
    co_return n.error();
  }
  in_.insert(in_.end(), readBuf_.begin(), readBuf_.begin() + ptrdiff_t(*n));
  co_return base::Error();
}

// Only one caller writes at a time: flushing_ marks the active writer, which keeps swapping out_
// for newly queued bytes until it is empty. A write error is kept in writeErr_ and returned by
// every later Flush.
asio::awaitable<base::Error> TlsConn::Flush() {
  std::vector<uint8_t> chunk;
  {
    std::lock_guard lk(mu_);
    if (writeErr_) co_return writeErr_;
    // Another caller is writing: it takes our bytes along before it stops.
    if (flushing_ || out_.empty()) co_return base::Error();
    flushing_ = true;
    chunk.swap(out_);
  }
  for (;;) {
    base::Error err = co_await inner_->Write(chunk);
    chunk.clear();
    std::lock_guard lk(mu_);
    if (err) {
      writeErr_ = err;
      flushing_ = false;
      co_return err;
    }
    if (out_.empty()) {
      flushing_ = false;
      co_return base::Error();
    }
    chunk.swap(out_);
  }
}

// Each round runs one handshake step under mu_ and sends whatever it queued, even when the step
// failed. It then finishes, fails, or reads more input.
asio::awaitable<base::Error> TlsConn::Handshake() {
  for (;;) {
    int rc;
    {
      std::lock_guard lk(mu_);
      rc = gnutls_handshake(s_);
    }
    if (base::Error err = co_await Flush()) co_return err;
    if (rc == GNUTLS_E_SUCCESS) co_return CheckEstablished(s_, user_);
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      // A refusal by VerifyPeer is reported with its stored reason.
      if (user_.verifyErr) co_return user_.verifyErr;
      co_return GnutlsError(rc, "handshake");
    }
    if (base::Error err = co_await Fill()) co_return err;
  }
}

asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> TlsConn::Secure(
    std::unique_ptr<TlsConn> c, bool server, std::chrono::nanoseconds timeout) {
  auto s = NewSession(*c->id_, server, SessionKind::kStream, &c->user_);
  if (!s) co_return s.error();
  c->s_ = *s;
  // Push and Pull cast this pointer back to the TlsConn; the object is heap-owned, so its address
  // stays fixed while the unique_ptr moves.
  gnutls_transport_set_ptr(c->s_, c.get());
  gnutls_transport_set_push_function(c->s_, &TlsConn::Push);
  gnutls_transport_set_pull_function(c->s_, &TlsConn::Pull);

  // The deadline resets the stream below, which ends whatever read or write
  // the handshake waits in. The guard outlives both the timer's handler and
  // the handshake, and says whether the stream may still be touched.
  struct Guard {
    std::mutex mu;
    ByteStream* inner;
    bool done = false, fired = false;
  };
  auto guard = std::make_shared<Guard>();
  guard->inner = c->inner_.get();
  asio::steady_timer timer(c->GetExecutor(), timeout);
  timer.async_wait([guard](const boost::system::error_code& ec) {
    // An error code means the timer was canceled after the handshake; otherwise the stream is
    // reset unless done is already set.
    if (ec) return;
    std::lock_guard lk(guard->mu);
    if (guard->done) return;
    guard->fired = true;
    guard->inner->Reset();
  });
  base::Error err = co_await c->Handshake();
  {
    std::lock_guard lk(guard->mu);
    guard->done = true;
    // When the timer fired, the handshake's error came from the reset, so ErrHandshakeTimeout
    // replaces it.
    if (guard->fired) err = ErrHandshakeTimeout;
  }
  timer.cancel();
  if (err) {
    // Any failed handshake resets the inner stream, so the caller is not left with a stream in a
    // half-negotiated TLS state.
    c->inner_->Reset();
    co_return err;
  }
  // remoteKey is present here because CheckEstablished passed.
  c->remotePeer_ = PeerId::FromPublicKey(*c->user_.remoteKey);
  co_return std::move(c);
}

asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> TlsConn::SecureOutbound(
    std::unique_ptr<ByteStream> inner, std::shared_ptr<const Identity> id,
    std::optional<PeerId> expected, std::chrono::nanoseconds timeout) {
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(inner), std::move(id)));
  // Only outbound connections name the peer they expect, so only here is expected set.
  c->user_.expected = std::move(expected);
  co_return co_await Secure(std::move(c), false, timeout);
}

asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> TlsConn::SecureInbound(
    std::unique_ptr<ByteStream> inner, std::shared_ptr<const Identity> id,
    std::chrono::nanoseconds timeout) {
  std::unique_ptr<TlsConn> c(new TlsConn(std::move(inner), std::move(id)));
  co_return co_await Secure(std::move(c), true, timeout);
}

asio::awaitable<base::Result<size_t>> TlsConn::Read(std::span<uint8_t> buf) {
  // An empty buffer returns 0 at once, since a zero from gnutls_record_recv would be read as end
  // of stream.
  if (buf.empty()) co_return size_t(0);
  for (;;) {
    ssize_t n;
    {
      std::lock_guard lk(mu_);
      n = gnutls_record_recv(s_, buf.data(), buf.size());
    }
    // Reading may answer the peer (a key update): send that on.
    if (base::Error err = co_await Flush()) co_return err;
    if (n > 0) co_return size_t(n);
    if (n == 0) co_return core::ErrEOF;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // With the buffered input used up and the inner stream ended, no close_notify can arrive, so
      // EOF is reported with that reason.
      if (inEof_ && in_.empty())
        co_return base::WithCause("tls: stream ended without close_notify", core::ErrEOF);
      if (base::Error err = co_await Fill()) co_return err;
      continue;
    }
    if (n == GNUTLS_E_PREMATURE_TERMINATION) {
      co_return base::WithCause("tls: stream ended without close_notify", core::ErrEOF);
    }
    co_return base::Errorf("tls: read: {}", gnutls_strerror(int(n)));
  }
}

asio::awaitable<base::Error> TlsConn::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    {
      std::lock_guard lk(mu_);
      if (writeClosed_) co_return core::ErrClosed;
      size_t burst = 0;
      // At most kWriteBurst bytes are encrypted per lock, in records of at most kRecordPayload.
      // E.g. 100 KiB goes out as four 16 KiB records, a Flush, then records of 16, 16 and 4 KiB.
      while (!data.empty() && burst < kWriteBurst) {
        ssize_t n = gnutls_record_send(s_, data.data(), std::min(data.size(), kRecordPayload));
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n < 0) co_return base::Errorf("tls: write: {}", gnutls_strerror(int(n)));
        data = data.subspan(size_t(n));
        burst += size_t(n);
      }
    }
    if (base::Error err = co_await Flush()) co_return err;
  }
  co_return base::Error();
}

// gnutls_bye with GNUTLS_SHUT_WR queues close_notify without waiting for the peer's. writeClosed_
// makes repeat calls no-ops and later Write calls fail with ErrClosed. The inner stream is
// half-closed even if the flush failed, and the flush error is returned first.
asio::awaitable<base::Error> TlsConn::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (writeClosed_) co_return base::Error();
    writeClosed_ = true;
    gnutls_bye(s_, GNUTLS_SHUT_WR);
  }
  base::Error err = co_await Flush();
  base::Error err2 = co_await inner_->CloseWrite();
  co_return err ? err : err2;
}

// close_notify is sent first and its error ignored, then the inner stream is closed.
asio::awaitable<base::Error> TlsConn::Close() {
  (void)co_await CloseWrite();
  co_return co_await inner_->Close();
}

}  // namespace libp2p::security::tls
