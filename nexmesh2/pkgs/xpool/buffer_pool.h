// Size-class byte-buffer pool for packet buffers.
//
// Get(n) gives a Buffer of size n whose capacity is the smallest power of two
// class that holds it (at least 64 bytes). Put gives it back for reuse by a
// later Get of the same class. Each class keeps a bounded number of idle
// buffers (by count and by bytes) in a shared store, plus a small cache per
// thread in front of it (two magazines of a sixteenth of that bound, 1 to 64
// buffers each), so the common Get and Put touch no lock. Past the bound,
// and for buffers larger than the largest class, Put frees the memory. In the
// steady state Get and Put allocate nothing. Safe from any thread; a buffer
// taken on one thread may be put back on another.
//
// A Buffer owns its memory: one that is never put back frees itself.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nexmesh2/pkgs/xpool/thread_cache.h"

namespace nexmesh2::pkgs::xpool {

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_), cap_(o.cap_) {
    o.size_ = o.cap_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = o.size_;
    cap_ = o.cap_;
    o.size_ = o.cap_ = 0;
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  // Changes the length within the capacity; the bytes are not touched.
  void resize(size_t n) {
    assert(n <= cap_);
    size_ = n;
  }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  friend class BufferPool;
  Buffer(std::unique_ptr<uint8_t[]> d, size_t size, size_t cap)
      : data_(std::move(d)), size_(size), cap_(cap) {}
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

struct BufferPoolOptions {
  // Classes are 2^minShift .. 2^maxShift bytes. 2^17 holds the largest IP
  // packet with headroom in front of it.
  unsigned minShift = 6;
  unsigned maxShift = 17;
  // Idle buffers kept per class: at most this many ...
  size_t maxIdlePerClass = 2048;
  // ... and at most this many bytes.
  size_t maxIdleBytesPerClass = 4 << 20;
};

class BufferPool {
 public:
  explicit BufferPool(BufferPoolOptions opts = {});
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of exactly `size` bytes (uninitialised) with a power-of-two
  // capacity; a size above the largest class gets a buffer of its own size.
  // Size 0 gives an empty buffer without memory.
  Buffer Get(size_t size);
  // Gives the buffer back; buffers of no class are freed.
  void Put(Buffer b);

  // The capacity a Get of `size` yields.
  size_t ClassSize(size_t size) const;

 private:
  static constexpr size_t kMaxClasses = 40;
  int classIndex(size_t cap) const;  // -1 when cap is no class size

  BufferPoolOptions opts_;
  std::array<std::unique_ptr<internal::ThreadCache<std::unique_ptr<uint8_t[]>>>, kMaxClasses> classes_;
};

// The process-wide pool shared by the packet path.
BufferPool& DefaultBufferPool();

}  // namespace nexmesh2::pkgs::xpool
