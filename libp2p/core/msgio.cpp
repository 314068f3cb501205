#include "libp2p/core/msgio.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "libp2p/core/varint.h"

namespace libp2p::core {

const base::Error ErrMessageTooLarge = base::New("message too large");
const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");

base::Result<std::optional<MsgBounds>> ParseMsg(std::span<const uint8_t> in, size_t max_size) {
  auto v = DecodeUvarint(in);
  if (!v.ok()) {
    if (base::Is(v.error(), ErrVarintTruncated)) return std::optional<MsgBounds>();
    return v.error();
  }
  if (v->value > max_size) return ErrMessageTooLarge;
  return std::optional<MsgBounds>(MsgBounds{v->size, static_cast<size_t>(v->value)});
}

namespace {
// Small messages in a row after which a large buffer is given back.
constexpr unsigned kShrinkAfter = 64;
}  // namespace

MsgReader::MsgReader(ByteStream& s, size_t max_size, size_t read_size)
    : s_(s),
      max_size_(max_size),
      read_size_(read_size < kMaxUvarintLen ? kMaxUvarintLen : read_size) {}

void MsgReader::Grow(size_t cap) {
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (end_ > begin_) std::memcpy(fresh.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(fresh);
  cap_ = cap;
}

asio::awaitable<base::Error> MsgReader::Fill(size_t want) {
  // want: bytes needed from begin_. Compact when the message would not fit
  // behind begin_ or when little room is left for a read.
  if (begin_ > 0 && (cap_ - begin_ < want || cap_ - end_ < read_size_ / 2)) {
    if (end_ > begin_) std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ == 0) {
    Grow(read_size_);
  } else if (end_ == cap_) {
    // Full and the message still incomplete: double, but never past what the
    // message needs, so the buffer follows the bytes that really came.
    Grow(std::max(end_ + 1, std::min(std::max(want, cap_ + 1), 2 * cap_)));
  }
  // Read ahead by at most read_size past this message: what is left over
  // for the next one is then small to move.
  const size_t need = want - (end_ - begin_);
  const size_t room = std::min(cap_ - end_, std::max(need, read_size_));
  auto r = co_await s_.Read(std::span<uint8_t>(buf_.get() + end_, room));
  if (!r.ok()) co_return r.error();
  end_ += *r;
  co_return base::Error();
}

asio::awaitable<base::Result<std::span<const uint8_t>>> MsgReader::ReadMsg() {
  begin_ += consumed_;
  if (consumed_ > 0) small_run_ = consumed_ <= read_size_ ? small_run_ + 1 : 0;
  consumed_ = 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // Give back the memory a burst of large messages needed.
    if (cap_ > 4 * read_size_ && small_run_ >= kShrinkAfter) {
      buf_.reset();
      cap_ = 0;
    }
  }
  std::optional<MsgBounds> bounds;
  for (;;) {
    std::span<const uint8_t> have(buf_.get() + begin_, end_ - begin_);
    auto p = ParseMsg(have, max_size_);
    if (!p.ok()) co_return p.error();
    bounds = *p;
    size_t want = bounds ? bounds->offset + bounds->length : have.size() + 1;
    if (bounds && have.size() >= want) break;
    base::Error err = co_await Fill(want);
    if (err) {
      if (base::Is(err, ErrEOF) && end_ > begin_)
        co_return base::Wrap(ErrUnexpectedEOF, "read message");
      co_return err;
    }
  }
  std::span<const uint8_t> body(buf_.get() + begin_ + bounds->offset, bounds->length);
  consumed_ = bounds->offset + bounds->length;
  co_return body;
}

asio::awaitable<base::Error> MsgWriter::WriteMsg(std::span<const uint8_t> body) {
  buf_.clear();  // keeps its capacity, at most kMsgWriterCopyLimit + a prefix
  AppendUvarint(buf_, body.size());
  if (body.size() > kMsgWriterCopyLimit) {
    // Copying would cost more than the extra write of the prefix.
    if (base::Error err = co_await s_.Write(buf_)) co_return err;
    co_return co_await s_.Write(body);
  }
  buf_.insert(buf_.end(), body.begin(), body.end());
  co_return co_await s_.Write(buf_);
}

}  // namespace libp2p::core
