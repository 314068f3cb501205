/*
 * Each requested size is rounded to a power-of-two class, and buffers are served from a thread
 * cache kept per class; sizes outside the classes get a plain allocation. Get and Put both go
 * through classIndex, so a buffer goes back only to the cache whose class matches its capacity.
 */
#include "nexmesh2/pkgs/xpool/buffer_pool.h"

#include <algorithm>
#include <bit>

namespace nexmesh2::pkgs::xpool {

BufferPool::BufferPool(BufferPoolOptions opts) : opts_(opts) {
  opts_.maxShift = std::min<unsigned>(opts_.maxShift, kMaxClasses - 1);
  opts_.minShift = std::min(opts_.minShift, opts_.maxShift);
  for (unsigned s = opts_.minShift; s <= opts_.maxShift; s++) {
    // The idle bound is the smaller of the count and byte limits: with defaults, s=17 gives 4 MiB
    // >> 17 = 32 buffers, and s=6 gives 2048.
    size_t idle = std::min(opts_.maxIdlePerClass, opts_.maxIdleBytesPerClass >> s);
    idle = std::max<size_t>(idle, 1);
    classes_[s] = std::make_unique<internal::ThreadCache<std::unique_ptr<uint8_t[]>>>(
        std::clamp<size_t>(idle / 16, 1, 64), idle);
  }
}

size_t BufferPool::ClassSize(size_t size) const {
  if (size > (size_t{1} << opts_.maxShift)) return size;
  return std::max(std::bit_ceil(size), size_t{1} << opts_.minShift);
}

int BufferPool::classIndex(size_t cap) const {
  if (!std::has_single_bit(cap)) return -1;
  int s = std::countr_zero(cap);
  if (s < static_cast<int>(opts_.minShift) || s > static_cast<int>(opts_.maxShift)) return -1;
  return s;
}

Buffer BufferPool::Get(size_t size) {
  if (size == 0) return Buffer();
  size_t cap = ClassSize(size);
  int idx = classIndex(cap);
  if (idx < 0) return Buffer(std::make_unique_for_overwrite<uint8_t[]>(cap), size, cap);
  return Buffer(classes_[idx]->Get([cap] { return std::make_unique_for_overwrite<uint8_t[]>(cap); }), size, cap);
}

void BufferPool::Put(Buffer b) {
  int idx = classIndex(b.cap_);
  // Buffers with no class or no memory are dropped here, so their memory is freed rather than
  // kept.
  if (idx < 0 || !b.data_) return;  // b frees its memory on the way out
  classes_[idx]->Put(std::move(b.data_));
}

BufferPool& DefaultBufferPool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: used until exit
  return *pool;
}

}  // namespace nexmesh2::pkgs::xpool
