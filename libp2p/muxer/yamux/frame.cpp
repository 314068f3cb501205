/*
 * Encodes and decodes the 12-byte yamux header in big-endian order, and splits a byte stream that
 * arrives in arbitrary chunks into header and payload pieces. FrameReader owns one fixed buffer of
 * read_size_ + kHeaderSize bytes. The caller reads into Writable(), calls Commit(), then calls
 * Next() until it gives nullopt. begin_ and end_ bound the bytes received but not yet handed on.
 * While remaining_ is nonzero, Next passes buffered bytes on as payload of cur_ instead of parsing
 * headers.
 */
#include "libp2p/muxer/yamux/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace libp2p::muxer::yamux {

const base::Error ErrInvalidVersion = base::New("yamux: invalid protocol version");
const base::Error ErrInvalidType = base::New("yamux: invalid frame type");

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  Put16(&out[2], h.flags);
  Put32(&out[4], h.stream_id);
  Put32(&out[8], h.length);
}

void AppendHeader(std::vector<uint8_t>& out, const Header& h) {
  size_t at = out.size();
  out.resize(at + kHeaderSize);
  EncodeHeader(h, std::span<uint8_t, kHeaderSize>(out.data() + at, kHeaderSize));
}

base::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  // The version is checked before the type, so a header that is wrong in both reports the version.
  if (h.version != kVersion) return base::Wrapf(ErrInvalidVersion, "version {}", in[0]);
  // Type values run 0 to 3 with kGoAway last, so anything above it is rejected and the cast on the
  // next line always names a real type.
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway))
    return base::Wrapf(ErrInvalidType, "type {}", in[1]);
  h.type = static_cast<FrameType>(in[1]);
  h.flags = Get16(&in[2]);
  h.stream_id = Get32(&in[4]);
  h.length = Get32(&in[8]);
  return h;
}

std::string DescribeHeader(const Header& h) {
  static constexpr const char* kTypes[] = {"data", "window-update", "ping", "go-away"};
  // The mask keeps the index inside the four names.
  return fmt::format("{} stream={} flags={:#x} length={}", kTypes[static_cast<int>(h.type) & 3],
                     h.stream_id, h.flags, h.length);
}

// read_size is raised to at least kHeaderSize, and the extra kHeaderSize of capacity leaves room
// for a partial header. With read_size 64 the buffer holds 76 bytes, so after 11 leftover header
// bytes are moved to the front, 65 bytes are still free for a read.
FrameReader::FrameReader(size_t read_size)
    : read_size_(read_size < kHeaderSize ? kHeaderSize : read_size),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(read_size_ + kHeaderSize)),
      size_(read_size_ + kHeaderSize) {}

std::span<uint8_t> FrameReader::Writable() {
  // Once drained, at most a partial header is left: move it to the front.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && size_ - end_ < read_size_) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, size_ - end_};
}

// n is clamped to the free space, so an oversized count cannot move end_ past the buffer.
void FrameReader::Commit(size_t n) { end_ += n < size_ - end_ ? n : size_ - end_; }

std::optional<Header> FrameReader::PeekHeader() const {
  // Inside a payload the next bytes are not a header, so there is nothing to peek.
  if (remaining_ > 0 || end_ - begin_ < kHeaderSize) return std::nullopt;
  auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf_.get() + begin_, kHeaderSize));
  // A malformed header gives nullopt here; Next is the call that reports the error.
  if (!h.ok()) return std::nullopt;
  return *h;
}

base::Result<std::optional<Piece>> FrameReader::Next() {
  // Payload mode hands out whatever is buffered, up to remaining_. For a length of 100 with 40
  // bytes buffered, it returns a 40-byte piece with ends false and leaves remaining_ at 60.
  if (remaining_ > 0) {
    if (begin_ == end_) return std::optional<Piece>();
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(remaining_, end_ - begin_));
    Piece p{cur_, std::span<const uint8_t>(buf_.get() + begin_, n), false, n == remaining_};
    begin_ += n;
    remaining_ -= n;
    return std::optional<Piece>(p);
  }
  if (end_ - begin_ < kHeaderSize) return std::optional<Piece>();
  auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf_.get() + begin_, kHeaderSize));
  if (!h.ok()) return h.error();
  begin_ += kHeaderSize;
  // Only a Data frame with a nonzero length is followed by bytes. For the other types, length is a
  // value and not a byte count.
  bool payload = h->type == FrameType::kData && h->length > 0;
  if (payload) {
    cur_ = *h;
    remaining_ = h->length;
  }
  // A header piece always has starts set, and has ends set only when no payload follows it.
  return std::optional<Piece>(Piece{*h, {}, true, !payload});
}

}  // namespace libp2p::muxer::yamux
