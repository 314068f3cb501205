// The packet protocol's framing on a stream, both directions: a sequence of
// messages, each the body length as an unsigned varint (minimal, at most
// kMaxMessageSize) followed by the body, one IP packet and nothing after it.
//
// Both sides work on whatever span of stream bytes they are handed, so the
// muxer's inline chain drives them on its own thread: the encoder fills the
// room of a frame being built, the decoder takes the bytes of a frame just
// decrypted. Neither waits, and neither allocates beyond the pooled packet
// buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "nexmesh2/daemon/engine/packet.h"

namespace nexmesh2::daemon::engine {

// Longest varint of the framing (63 bits), as elsewhere in libp2p.
inline constexpr size_t kMaxVarintLen = 9;

extern const base::Error ErrVarintOverflow;    // "varint too big"
extern const base::Error ErrVarintNotMinimal;  // "varint not minimally encoded"
extern const base::Error ErrMessageTooLarge;   // "message too large"

// Writes v as an unsigned varint; the bytes written (at most kMaxVarintLen).
size_t PutUvarint(uint8_t* out, uint64_t v);

// Where an encoder takes its packets from and where it hands them back.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Up to out.size() packets, oldest first; never waits. They stay the
  // source's to account for until handed to Sent or given back.
  virtual size_t TakeBatch(std::span<PayloadPtr> out) = 0;
  // The encoder is done with p: it went out whole, or it was the one being
  // written when the stream ended.
  virtual void Sent(PayloadPtr p) = 0;
};

// Packets as stream bytes, each copied once: from its buffer into the room
// it is given. It takes a few packets at a time, about as many as the room
// holds, so that little sits outside the source.
class Encoder {
 public:
  explicit Encoder(PacketSource& src) : src_(src) {}
  ~Encoder() { Stop(nullptr); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Stream bytes into room; how many (0: nothing to give now). It may stop
  // inside a message: the next call goes on from there.
  size_t Fill(std::span<uint8_t> room);
  // Nothing held back from the last Fill (the source may still have more).
  bool Idle() const { return !cur_ && at_ == got_; }
  // No more Fill. The packet partly written goes to Sent: the stream is
  // broken in its middle, so it is lost. Every packet taken but not begun
  // is appended to unsent, oldest first (to Sent when unsent is null).
  void Stop(std::vector<PayloadPtr>* unsent);

 private:
  bool Next(size_t room);

  PacketSource& src_;
  std::array<PayloadPtr, 64> batch_;
  size_t at_ = 0, got_ = 0;
  PayloadPtr cur_;  // the packet being written
  uint8_t hdr_[kMaxVarintLen];
  size_t hlen_ = 0, pos_ = 0;  // pos_: bytes of header + packet written
};

// Takes each whole message off a decoder.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // A message whose body (kHeadroom bytes in front of it) is p->Data. True
  // when the handler took it (queued or dropped); false leaves it in p for
  // the decoder to hold until Retry.
  virtual bool OnMessage(PayloadPtr& p) = 0;
  // A message too long to be an IP packet, whose body was skipped: head
  // holds its first bytes.
  virtual void OnOversized(std::span<const uint8_t> head, size_t size) = 0;
};

// Stream bytes in, messages out to the handler, each body copied once into
// a pooled buffer as its bytes arrive. A message longer than any IP packet
// is skipped as it arrives, never buffered, so a peer holds at most one
// packet's buffer per stream whatever it announces.
class Decoder {
 public:
  Decoder(Packets& pools, MessageHandler& h) : pools_(pools), h_(h) {}
  ~Decoder() { Reset(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  struct Taken {
    size_t n = 0;        // bytes taken
    bool pause = false;  // give no more for now: a message is held, or an error
  };
  // Takes bytes until a message is held or the framing fails.
  Taken Push(std::span<const uint8_t> data);
  // The framing's error; once set, nothing more is taken.
  const base::Error& Err() const { return err_; }
  // Offers the held message to the handler again; true when none is held
  // any more.
  bool Retry();
  bool Holding() const { return held_ != nullptr; }
  // Drops what is held or half read.
  void Reset();

 private:
  void Finish();

  Packets& pools_;
  MessageHandler& h_;
  PayloadPtr cur_;   // the message being filled
  PayloadPtr held_;  // a whole message the handler could not take yet
  bool inBody_ = false;
  size_t want_ = 0, got_ = 0;
  uint64_t len_ = 0;
  unsigned shift_ = 0;
  // An oversized body being skipped: its first bytes, for the report.
  std::array<uint8_t, 32> head_{};
  size_t headLen_ = 0;
  base::Error err_;
};

}  // namespace nexmesh2::daemon::engine
