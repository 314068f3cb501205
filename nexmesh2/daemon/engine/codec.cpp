/*
 * Frames packets on a byte stream as varint-length messages, in both directions, working on
 * whatever span of bytes each call is handed. The encoder pulls a small batch of packets from its
 * source, writes each one's varint header and then its body into the caller's room, and hands each
 * finished packet to Sent. It keeps the header, the batch and the write position between calls.
 * The decoder rebuilds the length a byte at a time, copies the body into a pooled buffer just past
 * kHeadroom, and passes the whole message to the handler. A refused message is held until Retry,
 * and a framing error stops all further reads.
 */
#include "nexmesh2/daemon/engine/codec.h"

#include <algorithm>
#include <cstring>

namespace nexmesh2::daemon::engine {

const base::Error ErrVarintOverflow = base::New("varint too big");
const base::Error ErrVarintNotMinimal = base::New("varint not minimally encoded");
const base::Error ErrMessageTooLarge = base::New("message too large");

// Writes 7 bits per byte, low bits first, and sets the high bit while more bytes follow; 300
// becomes 0xAC 0x02 and returns 2.
size_t PutUvarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// ---- Encoder

size_t Encoder::Fill(std::span<uint8_t> room) {
  size_t n = 0;
  while (n < room.size()) {
    if (!cur_ && !Next(room.size() - n)) break;
    const size_t size = cur_->Data.size();
    size_t take;
    // pos_ counts the header bytes and then the body bytes, so one counter resumes either part
    // after a short room.
    if (pos_ < hlen_) {
      take = std::min(hlen_ - pos_, room.size() - n);
      std::memcpy(room.data() + n, hdr_ + pos_, take);
    } else {
      take = std::min(hlen_ + size - pos_, room.size() - n);
      std::memcpy(room.data() + n, cur_->Data.data() + (pos_ - hlen_), take);
    }
    n += take;
    pos_ += take;
    if (pos_ == hlen_ + size) src_.Sent(std::move(cur_));
  }
  return n;
}

bool Encoder::Next(size_t room) {
  if (at_ == got_) {
    at_ = got_ = 0;
    // About as many packets as the room holds.
    const size_t want = std::clamp<size_t>(room / 1024 + 1, 1, batch_.size());
    got_ = src_.TakeBatch(std::span<PayloadPtr>(batch_.data(), want));
    if (got_ == 0) return false;
  }
  cur_ = std::move(batch_[at_++]);
  hlen_ = PutUvarint(hdr_, cur_->Data.size());
  pos_ = 0;
  return true;
}

void Encoder::Stop(std::vector<PayloadPtr>* unsent) {
  auto giveBack = [&](PayloadPtr p) {
    if (unsent) {
      unsent->push_back(std::move(p));
    } else {
      src_.Sent(std::move(p));
    }
  };
  if (cur_) {
    // If pos_ is 0, no byte of the packet has gone out, so it can be offered again. Once bytes are
    // out, the stream holds a partial message that cannot be completed.
    if (pos_ == 0) {
      giveBack(std::move(cur_));
    } else {
      src_.Sent(std::move(cur_));
    }
  }
  while (at_ < got_) giveBack(std::move(batch_[at_++]));
  at_ = got_ = 0;
}

// ---- Decoder

Decoder::Taken Decoder::Push(std::span<const uint8_t> data) {
  size_t n = 0;
  while (n < data.size() && !held_ && !err_) {
    if (!inBody_) {
      // The varint length, possibly split across pushes.
      const uint8_t b = data[n++];
      len_ |= uint64_t(b & 0x7f) << shift_;
      shift_ += 7;
      if (b & 0x80) {
        // After nine continuing bytes, shift_ reaches 63 and the length is rejected.
        if (shift_ >= 7 * kMaxVarintLen) err_ = ErrVarintOverflow;
        continue;
      }
      // A final zero after other bytes adds nothing, so a shorter encoding existed; 0x80 0x00 is
      // an example.
      if (b == 0 && shift_ > 7) {
        err_ = ErrVarintNotMinimal;
        break;
      }
      if (len_ > kMaxMessageSize) {
        err_ = ErrMessageTooLarge;
        break;
      }
      want_ = static_cast<size_t>(len_);
      got_ = 0;
      len_ = 0;
      shift_ = 0;
      headLen_ = 0;
      inBody_ = true;
      // A body larger than kMaxPacketSize gets no buffer, so it is skipped, and only its first
      // bytes are kept in head_.
      if (want_ <= kMaxPacketSize) cur_ = pools_.Get(want_ + kHeadroom);
    }
    // A zero-length body takes nothing here and finishes at once.
    const size_t take = std::min(want_ - got_, data.size() - n);
    if (cur_) {
      if (take) std::memcpy(cur_->Data.data() + kHeadroom + got_, data.data() + n, take);
    } else if (headLen_ < head_.size()) {
      const size_t keep = std::min(head_.size() - headLen_, take);
      std::memcpy(head_.data() + headLen_, data.data() + n, keep);
      headLen_ += keep;
    }
    got_ += take;
    n += take;
    if (got_ == want_) Finish();
  }
  return Taken{n, held_ != nullptr || bool(err_)};
}

void Decoder::Finish() {
  inBody_ = false;
  if (!cur_) {
    h_.OnOversized(std::span<const uint8_t>(head_.data(), headLen_), want_);
    return;
  }
  PayloadPtr p = std::move(cur_);
  // The message stays in held_, and the loop condition stops Push until Retry succeeds.
  if (!h_.OnMessage(p)) held_ = std::move(p);
}

bool Decoder::Retry() {
  if (!held_) return true;
  if (!h_.OnMessage(held_)) return false;
  held_.reset();
  return true;
}

void Decoder::Reset() {
  if (cur_) pools_.Release(std::move(cur_));
  if (held_) pools_.Release(std::move(held_));
  inBody_ = false;
  want_ = got_ = 0;
  len_ = 0;
  shift_ = 0;
  headLen_ = 0;
}

}  // namespace nexmesh2::daemon::engine
