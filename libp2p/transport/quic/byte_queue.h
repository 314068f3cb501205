// A FIFO of bytes kept in blocks that never move once written, so that a
// span handed to QUIC for sending stays valid until it is dropped. Blocks
// grow from 4 KiB to 64 KiB with what is held: a stream that carries a few
// bytes holds one small block, a bulk stream a few large ones. Emptied
// large blocks go back to a small process-wide pool, so a steady stream
// neither allocates nor faults in fresh pages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace libp2p::transport::quic {

// Free 64 KiB blocks, at most kMax of them (4 MiB) kept.
class BlockPool {
 public:
  static constexpr size_t kBlock = 64 << 10;
  static constexpr size_t kMax = 64;
  static BlockPool& Get() {
    static BlockPool pool;
    return pool;
  }
  std::unique_ptr<uint8_t[]> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[kBlock]);
  }
  void Give(std::unique_ptr<uint8_t[]> p) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMax) free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Clear(); }

  static constexpr size_t kMinBlock = 4 << 10;
  static constexpr size_t kMaxBlock = BlockPool::kBlock;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Bytes of the blocks held: what the queue costs.
  size_t Footprint() const {
    size_t n = 0;
    for (const auto& b : blocks_) n += b.cap;
    return n;
  }

  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().end == blocks_.back().cap) NewBlock(n);
      Block& b = blocks_.back();
      size_t k = std::min(n, b.cap - b.end);
      std::memcpy(b.p.get() + b.end, p, k);
      b.end += k;
      size_ += k;
      tail_ += k;
      p += k;
      n -= k;
    }
  }

  // Lets fill write up to max bytes straight into the queue's blocks:
  // fill(room) writes at most room.size() bytes at its start and returns
  // how many (fewer: it has no more now). Returns the bytes added.
  template <typename F>
  size_t Fill(F&& fill, size_t max) {
    size_t done = 0;
    while (done < max) {
      if (blocks_.empty() || blocks_.back().end == blocks_.back().cap) NewBlock(max - done);
      Block& b = blocks_.back();
      const size_t room = std::min(max - done, b.cap - b.end);
      const size_t k = std::min(room, fill(std::span<uint8_t>(b.p.get() + b.end, room)));
      b.end += k;
      size_ += k;
      tail_ += k;
      done += k;
      if (k < room) break;
    }
    return done;
  }

  // Copies up to n bytes from the front to out and drops them.
  size_t Read(uint8_t* out, size_t n) {
    n = std::min(n, size_);
    size_t done = 0;
    while (done < n) {
      Block& b = blocks_.front();
      size_t k = std::min(n - done, b.end - b.begin);
      std::memcpy(out + done, b.p.get() + b.begin, k);
      done += k;
      b.begin += k;
      if (b.begin == b.end && (blocks_.size() > 1 || b.end == b.cap)) PopFront();
    }
    size_ -= done;
    if (blocks_.size() == 1 && blocks_.front().begin == blocks_.front().end) {
      // Empty: filled again from its start.
      blocks_.front().begin = blocks_.front().end = 0;
      blocks_.front().base = tail_;
    }
    return done;
  }

  // Drops the first n bytes (at most Size()).
  void Drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      Block& b = blocks_.front();
      size_t k = std::min(n, b.end - b.begin);
      b.begin += k;
      n -= k;
      if (b.begin == b.end) PopFront();
    }
  }

  // Up to max contiguous pieces of the bytes from the absolute offset from
  // on (offsets count every byte ever appended), each as base and len;
  // returns how many.
  template <typename Vec>
  size_t Spans(uint64_t from, Vec* out, size_t max) {
    // Walks from a remembered block: a sender asks for ever later offsets.
    if (hintIdx_ >= blocks_.size() || Start(blocks_[hintIdx_]) > from) hintIdx_ = 0;
    size_t idx = hintIdx_;
    while (idx < blocks_.size() && blocks_[idx].base + blocks_[idx].end <= from) ++idx;
    hintIdx_ = idx;
    size_t n = 0;
    for (; idx < blocks_.size() && n < max; ++idx) {
      const Block& b = blocks_[idx];
      uint64_t at = std::max(from, Start(b));
      out[n].base = b.p.get() + (at - b.base);
      out[n].len = size_t(b.base + b.end - at);
      ++n;
    }
    return n;
  }
  // The absolute offset of the first byte held.
  uint64_t Head() const { return tail_ - size_; }

  // Drops everything and frees the memory; offsets go on from where they were.
  void Clear() {
    while (!blocks_.empty()) PopFront();
    size_ = 0;
    hintIdx_ = 0;
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> p;
    size_t cap = 0, begin = 0, end = 0;
    uint64_t base = 0;  // the absolute offset of p[0]
  };
  static uint64_t Start(const Block& b) { return b.base + b.begin; }

  void NewBlock(size_t want) {
    // About as large as what is held already: the queue's cost stays near
    // its content however it was filled.
    size_t cap = std::clamp(std::max(want, size_), kMinBlock, kMaxBlock);
    Block b;
    b.p = cap == kMaxBlock ? BlockPool::Get().Take() : std::unique_ptr<uint8_t[]>(new uint8_t[cap]);
    b.cap = cap;
    b.base = tail_;
    blocks_.push_back(std::move(b));
  }

  void PopFront() {
    Block& b = blocks_.front();
    if (b.cap == kMaxBlock) BlockPool::Get().Give(std::move(b.p));
    blocks_.pop_front();
    if (hintIdx_ > 0) --hintIdx_;
  }

  std::deque<Block> blocks_;
  size_t size_ = 0;
  uint64_t tail_ = 0;  // the absolute offset after the last byte appended
  size_t hintIdx_ = 0;
};

}  // namespace libp2p::transport::quic
