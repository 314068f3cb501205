/*
 * Secures an inner ByteStream with the Noise XX handshake over X25519, ChaCha20-Poly1305 and
 * SHA-256, using OpenSSL. SecureOutbound and SecureInbound run the three handshake messages
 * through a temporary Handshake state. They verify the remote's payload, whose signature ties its
 * identity key to its Noise static key, then split the result into the send_ and recv_
 * CipherStates. After that, Read and Write exchange frames with a two-byte big-endian length. The
 * frames are buffered in rbuf_, where [rpos_, rend_) is unread wire data and [ptPos_, ptEnd_) is
 * plaintext left from an in-place decrypt. SealFrame and TrySendSealed share send_'s nonce counter
 * with Write.
 */
#include "libp2p/security/noise/noise.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "libp2p/core/protobuf.h"

namespace libp2p::security::noise {

const base::Error ErrHandshake = base::New("noise: handshake failed");
const base::Error ErrPeerIdMismatch = base::New("noise: peer id mismatch");
const base::Error ErrDecrypt = base::New("noise: message authentication failed");

namespace {

// Exactly 32 bytes long, so Init copies it into h directly instead of hashing it, as Noise does
// for names no longer than the hash.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSigPrefix = "noise-libp2p-static-key:";
// Room for several frames, so that one read of the connection brings more
// than one and a Read can decrypt them all into its caller's buffer; only
// the pages that traffic reaches become resident.
constexpr size_t kReadBuf = 4 * (kMaxFrame + 2);
// Plaintext gathered into one write of the connection below.
constexpr size_t kWriteBatch = 4 * kMaxPlaintext;

using Hash = std::array<uint8_t, 32>;

// Returns HMAC-SHA256 under key over the concatenation of a and b.
Hash Hmac(std::span<const uint8_t> key, std::span<const uint8_t> a,
          std::span<const uint8_t> b = {}) {
  Hash out{};
  unsigned len = 0;
  // One-shot HMAC over a||b (inputs here are at most 64 bytes).
  uint8_t msg[128];
  size_t n = std::min(a.size(), sizeof msg);
  if (n) std::memcpy(msg, a.data(), n);
  size_t m = std::min(b.size(), sizeof msg - n);
  if (m) std::memcpy(msg + n, b.data(), m);
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg, n + m, out.data(), &len);
  return out;
}

// HKDF as Noise defines it: two outputs.
std::pair<Hash, Hash> Hkdf2(const Hash& ck, std::span<const uint8_t> ikm) {
  // temp is HMAC(ck, ikm). The first output is HMAC(temp, 0x01) and the second is HMAC(temp, first
  // || 0x02), so each output chains on the one before.
  Hash temp = Hmac(ck, ikm);
  const uint8_t one = 1;
  Hash o1 = Hmac(temp, std::span(&one, 1));
  const uint8_t two = 2;
  Hash o2 = Hmac(temp, o1, std::span(&two, 1));
  return {o1, o2};
}

// Owns one X25519 key and is not copyable, because the destructor frees key. pub holds the 32 raw
// public bytes that go on the wire.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  std::array<uint8_t, 32> pub{};
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  ~KeyPair() { EVP_PKEY_free(key); }
  // False if generation failed or the public key is not 32 bytes. key may still be set in that
  // case, and the destructor frees it.
  bool Generate() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t n = pub.size();
    return key && EVP_PKEY_get_raw_public_key(key, pub.data(), &n) == 1 && n == 32;
  }
};

// Derives the 32-byte X25519 shared secret from our private key and their raw public key. A wrong
// size or any OpenSSL failure becomes ErrHandshake, and both temporary OpenSSL objects are freed
// on either path.
base::Result<Hash> Dh(const KeyPair& mine, std::span<const uint8_t> theirs) {
  if (theirs.size() != 32) return base::Wrap(ErrHandshake, "bad public key size");
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirs.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.key, nullptr);
  Hash out{};
  size_t n = out.size();
  bool ok = peer && ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out.data(), &n) == 1 &&
            n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return base::Wrap(ErrHandshake, "X25519 failed");
  return out;
}

}  // namespace

CipherState::CipherState() : ctx_(EVP_CIPHER_CTX_new()) {}
CipherState::~CipherState() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Binds the cipher and key once, so Encrypt and Decrypt only have to supply the nonce. Resetting
// n_ to 0 gives each new key its own counter starting from zero.
void CipherState::SetKey(const std::array<uint8_t, 32>& key) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, -1);
  hasKey_ = true;
  n_ = 0;
}

namespace {
// The 96-bit nonce is four zero bytes followed by the 64-bit counter, little-endian, so n = 1
// gives 00 00 00 00 01 followed by seven zero bytes.
void Nonce(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(n >> (8 * i));
}
}  // namespace

base::Error CipherState::Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> pt,
                                 uint8_t* out) {
  // The counter value UINT64_MAX is never used. Each call past this check consumes one counter
  // value, even if a later step fails.
  if (n_ == UINT64_MAX) return base::New("noise: nonce exhausted");
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t nonce[12];
  Nonce(n_++, nonce);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 1) != 1)
    return base::New("noise: cipher init");
  // Associated data is fed with a null output. The handshake passes h here, and transport frames
  // pass nothing.
  if (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return base::New("noise: encrypt");
  if (!pt.empty() && EVP_CipherUpdate(c, out, &len, pt.data(), int(pt.size())) != 1)
    return base::New("noise: encrypt");
  // The tag goes right after the pt.size() ciphertext bytes, so out must have room for pt.size() +
  // kTagSize bytes.
  if (EVP_CipherFinal_ex(c, out + pt.size(), &len) != 1) return base::New("noise: encrypt");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + pt.size()) != 1)
    return base::New("noise: encrypt tag");
  return {};
}

base::Error CipherState::Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ct,
                                 uint8_t* out) {
  // ct is the ciphertext followed by the tag, so anything shorter than a tag cannot authenticate.
  if (ct.size() < kTagSize) return ErrDecrypt;
  if (n_ == UINT64_MAX) return base::New("noise: nonce exhausted");
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t nonce[12];
  Nonce(n_++, nonce);
  size_t body = ct.size() - kTagSize;
  uint8_t tag[kTagSize];
  // The tag is copied out first because out may alias ct, as it does when Read decrypts a frame in
  // place.
  std::memcpy(tag, ct.data() + body, kTagSize);
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, 0) != 1)
    return base::New("noise: cipher init");
  if (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1)
    return ErrDecrypt;
  if (body && EVP_CipherUpdate(c, out, &len, ct.data(), int(body)) != 1) return ErrDecrypt;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) != 1) return ErrDecrypt;
  // Authentication is only checked here. On failure, out already holds unverified plaintext, and
  // every caller here returns the error without using it.
  if (EVP_CipherFinal_ex(c, out + body, &len) != 1) return ErrDecrypt;
  return {};
}

// The symmetric and handshake state of one XX handshake.
struct NoiseConn::Handshake {
  // ck is the chaining key and h the handshake hash, and cs encrypts handshake payloads once a DH
  // result has been mixed in. e.pub goes out in the first message of each side and s.pub in its
  // later message, while re and rs hold the same keys received from the remote.
  Hash ck{}, h{};
  CipherState cs;
  KeyPair s, e;
  std::vector<uint8_t> re, rs;

  // Both key pairs are generated fresh for each handshake, so no static key is kept between
  // connections.
  base::Error Init() {
    std::memcpy(h.data(), kProtocolName.data(), 32);
    ck = h;
    // Mixing the empty prologue still changes h, and both sides must do it for their hashes to
    // agree.
    MixHash({});  // empty prologue
    if (!s.Generate() || !e.Generate())
      return base::Wrap(ErrHandshake, "X25519 key generation failed");
    return {};
  }
  // Sets h to SHA-256(h || data).
  void MixHash(std::span<const uint8_t> data) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    EVP_DigestUpdate(c, h.data(), h.size());
    EVP_DigestUpdate(c, data.data(), data.size());
    unsigned n = 0;
    EVP_DigestFinal_ex(c, h.data(), &n);
    EVP_MD_CTX_free(c);
  }
  // Each DH output replaces ck and installs a new cipher key, with its nonce back at zero.
  void MixKey(const Hash& ikm) {
    auto [nck, k] = Hkdf2(ck, ikm);
    ck = nck;
    cs.SetKey(k);
  }
  base::Error MixDh(const KeyPair& mine, std::span<const uint8_t> theirs) {
    auto d = Dh(mine, theirs);
    if (!d) return d.error();
    MixKey(*d);
    return {};
  }
  // Before any key exists, the bytes go out in the clear but are still hashed, so later encrypted
  // messages authenticate them. Once keyed, h is the associated data, which binds the ciphertext
  // to the transcript so far.
  base::Error EncryptAndHash(std::span<const uint8_t> pt, std::vector<uint8_t>& out) {
    size_t off = out.size();
    if (!cs.HasKey()) {
      out.insert(out.end(), pt.begin(), pt.end());
    } else {
      out.resize(off + pt.size() + kTagSize);
      if (auto err = cs.Encrypt(h, pt, out.data() + off)) return err;
    }
    // The hash covers what was sent, the ciphertext with its tag, not the plaintext.
    MixHash(std::span(out).subspan(off));
    return {};
  }
  base::Result<std::vector<uint8_t>> DecryptAndHash(std::span<const uint8_t> ct) {
    std::vector<uint8_t> pt;
    if (!cs.HasKey()) {
      pt.assign(ct.begin(), ct.end());
    } else {
      if (ct.size() < kTagSize) return base::Wrap(ErrHandshake, "short message");
      pt.resize(ct.size() - kTagSize);
      if (auto err = cs.Decrypt(h, ct, pt.data())) return base::Wrap(err, "noise handshake");
    }
    // Hashes the received bytes as they arrived, matching the sender's hash of its output.
    MixHash(ct);
    return pt;
  }
  // c1 gets the first output and c2 the second. The initiator passes its sender first and the
  // responder its receiver first, so each direction uses the same key at both ends.
  void Split(CipherState& c1, CipherState& c2) {
    auto [k1, k2] = Hkdf2(ck, {});
    c1.SetKey(k1);
    c2.SetKey(k2);
  }
};

namespace {

// Signs the prefix followed by our Noise static public key with our identity key, which ties the
// two together. Protobuf field 1 carries the identity key and field 2 the signature.
base::Result<std::vector<uint8_t>> MakePayload(const core::PrivateKey& id,
                                               std::span<const uint8_t> staticPub) {
  std::vector<uint8_t> msg(kSigPrefix.begin(), kSigPrefix.end());
  msg.insert(msg.end(), staticPub.begin(), staticPub.end());
  auto sig = id.Sign(msg);
  if (!sig) return sig.error();
  // No extensions: the muxer is negotiated with multistream-select.
  core::PbWriter w;
  w.Bytes(1, id.GetPublic().Bytes());
  w.Bytes(2, *sig);
  return w.Take();
}

// key and id describe the remote. muxers holds names found in the payload's extensions and is
// empty when there are none.
struct RemoteIdentity {
  core::PublicKey key;
  PeerId id;
  std::vector<std::string> muxers;
};

// Fields 1 and 2 take their last occurrence, and field 4 is searched for muxer names in its own
// field 2. The signature must cover the prefix plus the static key the remote actually used in
// this handshake. The peer id is derived from the verified key.
base::Result<RemoteIdentity> VerifyPayload(std::span<const uint8_t> payload,
                                           std::span<const uint8_t> remoteStatic) {
  core::PbReader r(payload);
  std::span<const uint8_t> keyBytes, sig;
  std::vector<std::string> muxers;
  for (;;) {
    auto f = r.Next();
    if (!f) return base::Wrap(f.error(), "noise: handshake payload");
    if (!f->has_value()) break;
    const auto& fld = **f;
    if (fld.wireType != 2) continue;
    if (fld.number == 1) keyBytes = fld.bytes;
    if (fld.number == 2) sig = fld.bytes;
    if (fld.number == 4) {
      core::PbReader er(fld.bytes);
      for (;;) {
        auto ef = er.Next();
        if (!ef) return base::Wrap(ef.error(), "noise: handshake extensions");
        if (!ef->has_value()) break;
        if ((*ef)->number == 2 && (*ef)->wireType == 2) muxers.emplace_back((*ef)->Text());
      }
    }
  }
  if (keyBytes.empty() || sig.empty())
    return base::Wrap(ErrHandshake, "payload lacks identity key or signature");
  auto key = core::UnmarshalPublicKey(keyBytes);
  if (!key) return base::Wrap(key.error(), "noise: remote identity key");
  std::vector<uint8_t> msg(kSigPrefix.begin(), kSigPrefix.end());
  msg.insert(msg.end(), remoteStatic.begin(), remoteStatic.end());
  if (!key->Verify(msg, sig))
    return base::Wrap(ErrHandshake, "invalid signature of the remote static key");
  PeerId id = PeerId::FromPublicKey(*key);
  return RemoteIdentity{*key, id, std::move(muxers)};
}

}  // namespace

// The read buffer is left uninitialised; only bytes in [rpos_, rend_) are ever interpreted.
NoiseConn::NoiseConn(std::unique_ptr<ByteStream> inner)
    : inner_(std::move(inner)),
      rbuf_(std::make_unique_for_overwrite<uint8_t[]>(kReadBuf)) {}
NoiseConn::~NoiseConn() = default;

// The returned span points into rbuf_, and rpos_ is already past it. A later call may move the
// buffered bytes, so the span is valid only until then.
asio::awaitable<base::Result<std::span<uint8_t>>> NoiseConn::ReadFrame() {
  for (;;) {
    if (auto frame = BufferedFrame()) {
      rpos_ += 2 + frame->size();
      co_return *frame;
    }
    // With nothing buffered, both offsets go back to zero. Otherwise the unread tail moves to the
    // front only when less than one maximum frame fits after rend_, so most reads copy nothing.
    size_t avail = rend_ - rpos_;
    // Make room for one whole frame after what we have.
    if (avail == 0) {
      rpos_ = rend_ = 0;
    } else if (kReadBuf - rend_ < kMaxFrame + 2) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, avail);
      rpos_ = 0;
      rend_ = avail;
    }
    auto n = co_await inner_->Read(std::span<uint8_t>(rbuf_.get() + rend_, kReadBuf - rend_));
    if (!n) {
      // End of stream between frames is returned as is, while end of stream with part of a frame
      // buffered is reported as truncation.
      if (base::Is(n.error(), core::ErrEOF) && rend_ != rpos_)
        co_return base::Wrap(n.error(), "noise: truncated frame");
      co_return n.error();
    }
    rend_ += *n;
  }
}

// Used for handshake messages: a two-byte big-endian length, then the body, sent with one inner
// Write.
asio::awaitable<base::Error> NoiseConn::WriteFrame(std::span<const uint8_t> body) {
  std::vector<uint8_t> out(2 + body.size());
  out[0] = uint8_t(body.size() >> 8);
  out[1] = uint8_t(body.size());
  std::memcpy(out.data() + 2, body.data(), body.size());
  co_return co_await inner_->Write(out);
}

// The complete frame at rbuf_[rpos_], if one has arrived.
std::optional<std::span<uint8_t>> NoiseConn::BufferedFrame() {
  size_t avail = rend_ - rpos_;
  if (avail < 2) return std::nullopt;
  // The length is big-endian, so the bytes 0x01 0x00 mean a 256-byte body, and the frame is
  // complete once 258 bytes are buffered.
  size_t len = (size_t(rbuf_[rpos_]) << 8) | rbuf_[rpos_ + 1];
  if (avail < 2 + len) return std::nullopt;
  return std::span<uint8_t>(rbuf_.get() + rpos_ + 2, len);
}

// The error is stored in readErr_ so that every later Read returns it, and the inner stream is
// reset.
base::Error NoiseConn::DecryptFailed(base::Error err) {
  readErr_ = err;
  inner_->Reset();
  return err;
}

// There are three paths. Plaintext left over from an in-place decrypt is copied out first.
// Otherwise a frame whose plaintext is larger than buf is decrypted in place and handed out over
// several calls. Otherwise frames are decrypted straight into buf, taking as many buffered whole
// frames as fit.
asio::awaitable<base::Result<size_t>> NoiseConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t(0);
  while (ptPos_ == ptEnd_) {
    // A failed read or decrypt is sticky: every later call returns the same error.
    if (readErr_) co_return readErr_;
    auto f = co_await ReadFrame();
    if (!f) {
      readErr_ = f.error();
      co_return readErr_;
    }
    // For example, a frame carrying 1000 plaintext bytes read into a 600-byte buf is decrypted in
    // place. This call returns 600, and the next returns the remaining 400 without reading the
    // connection.
    if (f->size() >= kTagSize && f->size() - kTagSize > buf.size()) {
      // The caller takes less than a frame: decrypt in place and hand the
      // plaintext out in parts.
      if (auto err = recv_.Decrypt({}, *f, f->data())) co_return DecryptFailed(err);
      ptPos_ = size_t(f->data() - rbuf_.get());
      ptEnd_ = ptPos_ + f->size() - kTagSize;
      break;
    }
    // Straight into the caller's buffer, with every further frame that has
    // already arrived and fits: no copy of the plaintext, and one Read for
    // what one read of the connection brought.
    size_t n = 0;
    for (std::span<uint8_t> frame = *f;;) {
      if (auto err = recv_.Decrypt({}, frame, buf.data() + n)) co_return DecryptFailed(err);
      n += frame.size() - kTagSize;
      auto next = BufferedFrame();
      // Stops at the first buffered frame that is incomplete, shorter than a tag, or larger than
      // the room left in buf. rpos_ is not advanced past it, so the next call takes it.
      if (!next || next->size() < kTagSize || next->size() - kTagSize > buf.size() - n) break;
      rpos_ += 2 + next->size();
      frame = *next;
    }
    if (n > 0) co_return n;
    // Only empty frames: wait for data.
  }
  size_t n = std::min(buf.size(), ptEnd_ - ptPos_);
  std::memcpy(buf.data(), rbuf_.get() + ptPos_, n);
  ptPos_ += n;
  co_return n;
}

asio::awaitable<base::Error> NoiseConn::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t batch = std::min(data.size(), kWriteBatch);
    size_t frames = (batch + kMaxPlaintext - 1) / kMaxPlaintext;
    // Room for each frame's two length bytes and tag on top of the plaintext.
    wbuf_.resize(batch + frames * (2 + kTagSize));
    uint8_t* out = wbuf_.data();
    for (size_t off = 0; off < batch;) {
      size_t len = std::min(batch - off, kMaxPlaintext);
      size_t ctLen = len + kTagSize;
      out[0] = uint8_t(ctLen >> 8);
      out[1] = uint8_t(ctLen);
      if (auto err = send_.Encrypt({}, data.subspan(off, len), out + 2)) co_return err;
      out += 2 + ctLen;
      off += len;
    }
    if (auto err = co_await inner_->Write(
            std::span<const uint8_t>(wbuf_.data(), size_t(out - wbuf_.data()))))
      co_return err;
    data = data.subspan(batch);
  }
  co_return base::Error();
}

// frame is two length bytes, then the plaintext, then kTagSize spare bytes. The plaintext is
// encrypted in place and the tag fills the spare bytes. Sealing advances send_'s counter, so
// sealed frames must reach the wire in the order they were sealed, and a Write must not overtake
// them.
base::Error NoiseConn::SealFrame(std::span<uint8_t> frame) {
  if (frame.size() < 2 + kTagSize || frame.size() - 2 > kMaxFrame)
    return base::New("noise: bad frame to seal");
  const size_t ctLen = frame.size() - 2;
  frame[0] = uint8_t(ctLen >> 8);
  frame[1] = uint8_t(ctLen);
  uint8_t* pt = frame.data() + 2;
  return send_.Encrypt({}, std::span<const uint8_t>(pt, ctLen - kTagSize), pt);
}

// Hands already sealed bytes to the inner stream without suspending. It returns how many bytes
// were taken, so after a partial write the caller keeps the rest.
base::Result<size_t> NoiseConn::TrySendSealed(std::span<const uint8_t> wire) {
  return inner_->TryWrite(wire);
}

// Initiator side. It sends e, then reads the responder's e, static key and payload, and checks the
// peer id when one is expected. Then it sends its own static key and payload. Each DH result is
// mixed in before the bytes it protects are encrypted or decrypted.
asio::awaitable<base::Result<std::unique_ptr<NoiseConn>>> NoiseConn::SecureOutbound(
    std::unique_ptr<ByteStream> inner, const core::PrivateKey& identity,
    std::optional<PeerId> expected) {
  std::unique_ptr<NoiseConn> c(new NoiseConn(std::move(inner)));
  Handshake hs;
  if (auto err = hs.Init()) co_return err;
  c->localPeer_ = PeerId::FromPublicKey(identity.GetPublic());

  // -> e
  std::vector<uint8_t> msg(hs.e.pub.begin(), hs.e.pub.end());
  hs.MixHash(hs.e.pub);
  // No key exists yet, so this only mixes the empty payload into h, which the responder mirrors on
  // its side.
  if (auto err = hs.EncryptAndHash({}, msg)) co_return err;
  if (auto err = co_await c->WriteFrame(msg))
    co_return base::Wrap(err, "noise: write handshake message 1");

  // <- e, ee, s, es, payload
  auto m2 = co_await c->ReadFrame();
  if (!m2) co_return base::Wrap(m2.error(), "noise: read handshake message 2");
  // Needs the responder's ephemeral key, its encrypted static key with tag, and at least a tag for
  // the payload.
  if (m2->size() < 32 + 32 + kTagSize + kTagSize)
    co_return base::Wrap(ErrHandshake, "handshake message 2 too short");
  hs.re.assign(m2->begin(), m2->begin() + 32);
  hs.MixHash(hs.re);
  if (auto err = hs.MixDh(hs.e, hs.re)) co_return err;
  // The ee result keys this decryption of the remote static key. es, our e with their s, then keys
  // the payload.
  auto rs = hs.DecryptAndHash(m2->subspan(32, 32 + kTagSize));
  if (!rs) co_return rs.error();
  hs.rs = *rs;
  if (auto err = hs.MixDh(hs.e, hs.rs)) co_return err;
  auto payload = hs.DecryptAndHash(m2->subspan(32 + 32 + kTagSize));
  if (!payload) co_return payload.error();
  auto remote = VerifyPayload(*payload, hs.rs);
  if (!remote) co_return remote.error();
  // An empty expected id accepts any peer. On a mismatch, the connection is reset before our own
  // static key and payload are sent.
  if (expected && !expected->Empty() && remote->id != *expected) {
    c->inner_->Reset();
    co_return base::WithCause(
        fmt::format("peer id mismatch: expected {}, but remote key matches {}",
                    expected->ToString(), remote->id.ToString()),
        ErrPeerIdMismatch);
  }

  // -> s, se, payload
  msg.clear();
  // se, our static key with their ephemeral key, is mixed in after s is sent, so the payload is
  // encrypted under it.
  if (auto err = hs.EncryptAndHash(hs.s.pub, msg)) co_return err;
  if (auto err = hs.MixDh(hs.s, hs.re)) co_return err;
  auto ours = MakePayload(identity, hs.s.pub);
  if (!ours) co_return ours.error();
  if (auto err = hs.EncryptAndHash(*ours, msg)) co_return err;
  if (auto err = co_await c->WriteFrame(msg))
    co_return base::Wrap(err, "noise: write handshake message 3");

  // send_ gets the first split key, the one for initiator-to-responder traffic.
  hs.Split(c->send_, c->recv_);
  c->remoteKey_ = remote->key;
  c->remotePeer_ = remote->id;
  c->remoteMuxers_ = std::move(remote->muxers);
  co_return std::move(c);
}

// Responder side, the mirror of SecureOutbound with each DH taken from the other end: ee, then es
// as our s with their e, then se as our e with their s.
asio::awaitable<base::Result<std::unique_ptr<NoiseConn>>> NoiseConn::SecureInbound(
    std::unique_ptr<ByteStream> inner, const core::PrivateKey& identity) {
  std::unique_ptr<NoiseConn> c(new NoiseConn(std::move(inner)));
  Handshake hs;
  if (auto err = hs.Init()) co_return err;
  c->localPeer_ = PeerId::FromPublicKey(identity.GetPublic());

  // <- e
  auto m1 = co_await c->ReadFrame();
  if (!m1) co_return base::Wrap(m1.error(), "noise: read handshake message 1");
  // The initiator's ephemeral key comes first. Any bytes after it are its payload, which is hashed
  // but not used.
  if (m1->size() < 32) co_return base::Wrap(ErrHandshake, "handshake message 1 too short");
  hs.re.assign(m1->begin(), m1->begin() + 32);
  hs.MixHash(hs.re);
  if (auto p = hs.DecryptAndHash(m1->subspan(32)); !p) co_return p.error();

  // -> e, ee, s, es, payload
  std::vector<uint8_t> msg(hs.e.pub.begin(), hs.e.pub.end());
  hs.MixHash(hs.e.pub);
  if (auto err = hs.MixDh(hs.e, hs.re)) co_return err;
  if (auto err = hs.EncryptAndHash(hs.s.pub, msg)) co_return err;
  if (auto err = hs.MixDh(hs.s, hs.re)) co_return err;
  auto ours = MakePayload(identity, hs.s.pub);
  if (!ours) co_return ours.error();
  if (auto err = hs.EncryptAndHash(*ours, msg)) co_return err;
  if (auto err = co_await c->WriteFrame(msg))
    co_return base::Wrap(err, "noise: write handshake message 2");

  // <- s, se, payload
  auto m3 = co_await c->ReadFrame();
  if (!m3) co_return base::Wrap(m3.error(), "noise: read handshake message 3");
  // Needs the encrypted static key with its tag, then at least a tag for the payload.
  if (m3->size() < 32 + kTagSize + kTagSize)
    co_return base::Wrap(ErrHandshake, "handshake message 3 too short");
  auto rs = hs.DecryptAndHash(m3->first(32 + kTagSize));
  if (!rs) co_return rs.error();
  hs.rs = *rs;
  if (auto err = hs.MixDh(hs.e, hs.rs)) co_return err;
  auto payload = hs.DecryptAndHash(m3->subspan(32 + kTagSize));
  if (!payload) co_return payload.error();
  auto remote = VerifyPayload(*payload, hs.rs);
  if (!remote) co_return remote.error();

  // The first split key protects initiator-to-responder traffic, which the responder receives.
  CipherState* fromInitiator = &c->recv_;
  hs.Split(*fromInitiator, c->send_);
  c->remoteKey_ = remote->key;
  c->remotePeer_ = remote->id;
  c->remoteMuxers_ = std::move(remote->muxers);
  co_return std::move(c);
}

}  // namespace libp2p::security::noise
