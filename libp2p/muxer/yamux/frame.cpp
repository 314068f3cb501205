#include "libp2p/muxer/yamux/frame.h"

#include <fmt/format.h>

#include <cstring>

namespace libp2p::muxer::yamux {

const base::Error ErrInvalidVersion = base::New("yamux: invalid protocol version");
const base::Error ErrInvalidType = base::New("yamux: invalid frame type");
const base::Error ErrFrameTooLarge = base::New("yamux: frame payload too large");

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
  if (h.version != kVersion) return base::Wrapf(ErrInvalidVersion, "version {}", in[0]);
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway)) return base::Wrapf(ErrInvalidType, "type {}", in[1]);
  h.type = static_cast<FrameType>(in[1]);
  h.flags = Get16(&in[2]);
  h.stream_id = Get32(&in[4]);
  h.length = Get32(&in[8]);
  return h;
}

std::string DescribeHeader(const Header& h) {
  static constexpr const char* kTypes[] = {"data", "window-update", "ping", "go-away"};
  return fmt::format("{} stream={} flags={:#x} length={}", kTypes[static_cast<int>(h.type) & 3], h.stream_id,
                     h.flags, h.length);
}

FrameReader::FrameReader(uint32_t max_payload, size_t read_size)
    : max_payload_(max_payload), read_size_(read_size < kHeaderSize ? kHeaderSize : read_size) {}

std::span<uint8_t> FrameReader::Writable() {
  // Give back the room a large frame needed once it has been consumed.
  if (begin_ == end_ && buf_.size() > 2 * read_size_ + kHeaderSize) {
    std::vector<uint8_t>().swap(buf_);
    begin_ = end_ = 0;
  }
  // Move the unconsumed tail to the front when that frees enough room.
  if (begin_ > 0 && (begin_ == end_ || buf_.size() - end_ < read_size_)) {
    if (end_ > begin_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < read_size_) buf_.resize(end_ + read_size_);
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::Commit(size_t n) { end_ += n < buf_.size() - end_ ? n : buf_.size() - end_; }

base::Result<std::optional<Frame>> FrameReader::Next() {
  if (end_ - begin_ < kHeaderSize) return std::optional<Frame>();
  auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf_.data() + begin_, kHeaderSize));
  if (!h.ok()) return h.error();
  size_t payload = 0;
  if (h->type == FrameType::kData) {
    if (h->length > max_payload_) {
      return base::Wrapf(ErrFrameTooLarge, "{} bytes, limit {}", h->length, max_payload_);
    }
    payload = h->length;
  }
  if (end_ - begin_ < kHeaderSize + payload) {
    // Make sure the whole frame fits once it has arrived.
    if (buf_.size() - begin_ < kHeaderSize + payload) {
      if (end_ > begin_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() < kHeaderSize + payload) buf_.resize(kHeaderSize + payload);
    }
    return std::optional<Frame>();
  }
  Frame f{*h, std::span<const uint8_t>(buf_.data() + begin_ + kHeaderSize, payload)};
  begin_ += kHeaderSize + payload;
  return std::optional<Frame>(f);
}

}  // namespace libp2p::muxer::yamux
