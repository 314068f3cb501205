// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256) secure channel with the libp2p
// handshake payload: each side proves its libp2p identity by signing its
// Noise static key, and a dial that names a peer id refuses any other peer.
//
// After the handshake a NoiseConn is a ByteStream of 2-byte length-prefixed
// ChaCha20-Poly1305 frames. A Write of many small pieces is best given as one
// buffer: it becomes as few frames (up to 65519 bytes of plaintext each) and
// as few writes of the connection below as possible.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "libp2p/core/byte_stream.h"
#include "libp2p/core/inline_io.h"
#include "libp2p/core/key.h"
#include "libp2p/core/peer_id.h"

namespace libp2p::security::noise {

namespace asio = boost::asio;
using core::ByteStream;
using core::PeerId;

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr size_t kMaxFrame = 65535;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPlaintext = kMaxFrame - kTagSize;

extern const base::Error ErrHandshake;       // "noise: handshake failed"
extern const base::Error ErrPeerIdMismatch;  // "noise: peer id mismatch"
extern const base::Error ErrDecrypt;         // "noise: message authentication failed"

// One direction's ChaCha20-Poly1305 state (key + counter nonce).
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void SetKey(const std::array<uint8_t, 32>& key);
  bool HasKey() const { return hasKey_; }
  // out receives ciphertext||tag (pt.size()+16 bytes); out may equal pt.data().
  base::Error Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> pt, uint8_t* out);
  // out receives ct.size()-16 bytes; out may equal ct.data().
  base::Error Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ct, uint8_t* out);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

class NoiseConn final : public ByteStream, public core::SealedWire {
 public:
  ~NoiseConn() override;

  // The muxer's send chain: frames sealed in its own buffer (the 2-byte
  // length in front, the tag behind), sent without a copy. Not to be mixed
  // with Write on one connection.
  size_t FrameHeadroom() const override { return 2; }
  size_t FrameTailroom() const override { return kTagSize; }
  size_t MaxFramePlaintext() const override { return kMaxPlaintext; }
  base::Error SealFrame(std::span<uint8_t> frame) override;
  // Non-blocking only over a connection that can (TCP); otherwise 0.
  base::Result<size_t> TrySendSealed(std::span<const uint8_t> wire) override;
  asio::awaitable<base::Error> SendSealed(std::span<const uint8_t> wire) override {
    return inner_->Write(wire);
  }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<base::Error> Write(std::span<const uint8_t> data) override;
  asio::awaitable<base::Error> CloseWrite() override { return inner_->CloseWrite(); }
  asio::awaitable<base::Error> Close() override { return inner_->Close(); }
  void Reset() override { inner_->Reset(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

  const PeerId& LocalPeer() const { return localPeer_; }
  const PeerId& RemotePeer() const { return remotePeer_; }
  const core::PublicKey& RemotePublicKey() const { return *remoteKey_; }
  // The connection below (for its addresses).
  ByteStream& Inner() { return *inner_; }
  // Stream muxers the remote listed in its handshake payload.
  const std::vector<std::string>& RemoteMuxers() const { return remoteMuxers_; }

  // Runs the handshake over inner. expected: the peer the dial names.
  static asio::awaitable<base::Result<std::unique_ptr<NoiseConn>>> SecureOutbound(
      std::unique_ptr<ByteStream> inner, const core::PrivateKey& identity,
      std::optional<PeerId> expected);
  static asio::awaitable<base::Result<std::unique_ptr<NoiseConn>>> SecureInbound(
      std::unique_ptr<ByteStream> inner, const core::PrivateKey& identity);

 private:
  struct Handshake;
  explicit NoiseConn(std::unique_ptr<ByteStream> inner);
  asio::awaitable<base::Result<std::span<uint8_t>>> ReadFrame();
  std::optional<std::span<uint8_t>> BufferedFrame();
  base::Error DecryptFailed(base::Error err);
  asio::awaitable<base::Error> WriteFrame(std::span<const uint8_t> body);

  std::unique_ptr<ByteStream> inner_;
  PeerId localPeer_, remotePeer_;
  std::optional<core::PublicKey> remoteKey_;
  std::vector<std::string> remoteMuxers_;
  CipherState send_, recv_;
  // Read side: bytes from inner in rbuf_[rpos_, rend_); decrypted plaintext
  // of the current frame in rbuf_[ptPos_, ptEnd_).
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0, ptPos_ = 0, ptEnd_ = 0;
  base::Error readErr_;
  // Write side: framed ciphertext waiting for one write of inner.
  std::vector<uint8_t> wbuf_;
};

}  // namespace libp2p::security::noise
