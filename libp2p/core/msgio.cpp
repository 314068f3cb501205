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

MsgReader::MsgReader(ByteStream& s, size_t max_size, size_t read_size)
    : s_(s), max_size_(max_size), read_size_(read_size < kMaxUvarintLen ? kMaxUvarintLen : read_size) {}

asio::awaitable<base::Error> MsgReader::Fill(size_t want) {
  // Make room for want bytes from begin_, compacting first.
  if (buf_.size() - begin_ < want || (begin_ > 0 && buf_.size() - end_ < read_size_ / 2)) {
    if (end_ > begin_) std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() < want || buf_.size() - end_ == 0) buf_.resize(std::max(want, end_ + read_size_));
  auto r = co_await s_.Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!r.ok()) co_return r.error();
  end_ += *r;
  co_return base::Error();
}

asio::awaitable<base::Result<std::span<const uint8_t>>> MsgReader::ReadMsg() {
  begin_ += consumed_;
  consumed_ = 0;
  // Give back memory a large message needed.
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > 4 * read_size_) std::vector<uint8_t>().swap(buf_);
  }
  std::optional<MsgBounds> bounds;
  for (;;) {
    std::span<const uint8_t> have(buf_.data() + begin_, end_ - begin_);
    auto p = ParseMsg(have, max_size_);
    if (!p.ok()) co_return p.error();
    bounds = *p;
    size_t want = bounds ? bounds->offset + bounds->length : have.size() + 1;
    if (bounds && have.size() >= want) break;
    base::Error err = co_await Fill(want);
    if (err) {
      if (base::Is(err, ErrEOF) && end_ > begin_) co_return base::Wrap(ErrUnexpectedEOF, "read message");
      co_return err;
    }
  }
  std::span<const uint8_t> body(buf_.data() + begin_ + bounds->offset, bounds->length);
  consumed_ = bounds->offset + bounds->length;
  co_return body;
}

asio::awaitable<base::Error> MsgWriter::WriteMsg(std::span<const uint8_t> body) {
  buf_.clear();
  AppendUvarint(buf_, body.size());
  buf_.insert(buf_.end(), body.begin(), body.end());
  base::Error err = co_await s_.Write(buf_);
  if (buf_.capacity() > 64 * 1024) std::vector<uint8_t>().swap(buf_);
  co_return err;
}

}  // namespace libp2p::core
