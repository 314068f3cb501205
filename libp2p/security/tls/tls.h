// The libp2p TLS handshake: TLS 1.3 only (GnuTLS), ALPN "libp2p", both
// sides present a certificate from cert.h, and each side derives the other's
// peer id from it. A dial that names a peer refuses any other.
//
// TlsConn runs that handshake over any ByteStream (TCP, WebSocket) and is
// then a ByteStream itself. QUIC reuses Identity and NewSession for its own
// GnuTLS sessions: the checks are the same, only the record layer differs.
//
// GnuTLS runs here over memory buffers, never over a socket: the session is
// driven under a lock from the coroutines that move bytes to and from the
// stream below, so one Read and one Write may run at the same time.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/key.h"
#include "libp2p/core/peer_id.h"
#include "libp2p/security/tls/cert.h"

namespace libp2p::security::tls {

namespace asio = boost::asio;
using core::ByteStream;
using core::PeerId;

inline constexpr std::string_view kProtocolId = "/tls/1.0.0";
inline constexpr std::string_view kAlpn = "libp2p";
// A handshake that has not finished by then is aborted: the stream below is
// reset, so a peer that stalls cannot hold the slot.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

extern const base::Error ErrHandshake;         // "tls: handshake failed"
extern const base::Error ErrPeerIdMismatch;    // "tls: peer id mismatch"
extern const base::Error ErrHandshakeTimeout;  // "tls: handshake timed out"

// Our identity key with the certificate that proves it, and the GnuTLS
// credentials made of them. Immutable once made; shared by every session.
class Identity {
 public:
  static base::Result<std::shared_ptr<const Identity>> New(const core::PrivateKey& key);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const core::PrivateKey& Key() const { return key_; }
  const PeerId& Id() const { return id_; }
  gnutls_certificate_credentials_t Credentials() const { return cred_; }

 private:
  Identity(core::PrivateKey key)
      : key_(std::move(key)), id_(PeerId::FromPublicKey(key_.GetPublic())) {}
  core::PrivateKey key_;
  PeerId id_;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// What a session learns of its peer. gnutls_session_get_ptr of every session
// made by NewSession points here; the QUIC glue of ngtcp2 reads connRef
// through that same pointer, so it stays the first member.
struct SessionUser {
  ngtcp2_crypto_conn_ref connRef{};
  std::optional<PeerId> expected;            // the peer a dial names
  std::optional<core::PublicKey> remoteKey;  // set once the certificate checked out
  base::Error verifyErr;                     // why the certificate was refused
};

enum class SessionKind { kStream, kQuic };

// A GnuTLS session (non-blocking, TLS 1.3 only, ALPN "libp2p" required,
// client certificates required, no tickets or session resumption) whose
// peer certificate is checked as cert.h says. user must outlive it.
base::Result<gnutls_session_t> NewSession(const Identity& id, bool server, SessionKind kind,
                                          SessionUser* user);

// The ALPN the handshake settled on is ours and the peer was verified.
base::Error CheckEstablished(gnutls_session_t s, const SessionUser& user);

class TlsConn final : public ByteStream {
 public:
  ~TlsConn() override;

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override;
  // Sends close_notify: the peer reads end of stream; we may still read.
  asio::awaitable<base::Error> CloseWrite() override;
  asio::awaitable<base::Error> Close() override;
  void Reset() override { inner_->Reset(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

  const PeerId& LocalPeer() const { return localPeer_; }
  const PeerId& RemotePeer() const { return remotePeer_; }
  const core::PublicKey& RemotePublicKey() const { return *user_.remoteKey; }
  ByteStream& Inner() { return *inner_; }

  static asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> SecureOutbound(
      std::unique_ptr<ByteStream> inner, std::shared_ptr<const Identity> id,
      std::optional<PeerId> expected, std::chrono::nanoseconds timeout = kDefaultHandshakeTimeout);
  static asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> SecureInbound(
      std::unique_ptr<ByteStream> inner, std::shared_ptr<const Identity> id,
      std::chrono::nanoseconds timeout = kDefaultHandshakeTimeout);

 private:
  TlsConn(std::unique_ptr<ByteStream> inner, std::shared_ptr<const Identity> id);
  static asio::awaitable<base::Result<std::unique_ptr<TlsConn>>> Secure(
      std::unique_ptr<TlsConn> c, bool server, std::chrono::nanoseconds timeout);
  asio::awaitable<base::Error> Handshake();
  // Reads more from the stream below into in_; ErrEOF is kept as a state
  // the session sees as end of input.
  asio::awaitable<base::Error> Fill();
  // Writes whatever the session produced; concurrent callers share one
  // writer, which keeps going until nothing is left.
  asio::awaitable<base::Error> Flush();

  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t n);
  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t n);

  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<const Identity> id_;
  PeerId localPeer_, remotePeer_;
  SessionUser user_;
  gnutls_session_t s_ = nullptr;

  // Guards s_ and the buffers below. Never held across I/O.
  std::mutex mu_;
  std::vector<uint8_t> in_;  // ciphertext read, from inPos_ on not yet taken by the session
  size_t inPos_ = 0;
  bool inEof_ = false;
  std::vector<uint8_t> out_;  // ciphertext the session produced, not yet written
  bool flushing_ = false;
  base::Error writeErr_;
  bool writeClosed_ = false;

  std::vector<uint8_t> readBuf_;  // only the one reader touches it
};

}  // namespace libp2p::security::tls
