// Buffers lent to an exchange while it reads a head or a body. An exchange
// starts with a small block and doubles it only while a body keeps filling
// it, up to kLargeBuffer: a small answer costs 16 KB, a streaming body moves
// in large reads (every socket call under Wine is costly). Every block stays
// below the size at which the Windows heap (and Wine's) maps memory of its
// own, so lending one never maps or unmaps memory. The pool keeps returned
// blocks for the next exchange up to a bound in bytes and frees the rest; an
// idle browser connection holds none. Portable, thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/light_sync.h"

namespace proxy {

class BufferPool;

// One borrowed block; goes back to its pool when it ends.
class BufferLease {
 public:
  BufferLease() = default;
  BufferLease(BufferLease&& other) noexcept;
  BufferLease& operator=(BufferLease&& other) noexcept;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease();

  explicit operator bool() const { return data_ != nullptr; }
  char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Swaps the block for one twice its size (at most the pool's largest),
  // keeping its first `keep` bytes; false when it is already the largest.
  bool Grow(size_t keep);
  // After a read of `got` bytes into the whole block: a read that filled it
  // means a body is streaming, so the next one gets a larger block (the
  // bytes in it are used up by then).
  void GrowIfFilled(size_t got) {
    if (got == size_) Grow(0);
  }
  void Return();

 private:
  friend class BufferPool;
  BufferLease(BufferPool* pool, std::unique_ptr<char[]> data, size_t size)
      : pool_(pool), data_(std::move(data)), size_(size) {}
  BufferPool* pool_ = nullptr;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

class BufferPool {
 public:
  static constexpr size_t kSmallBuffer = 16 * 1024;  // an exchange's first block
  // The largest block: half of what Wine's 64-bit heap (and Windows') still
  // serves from its own pages (about 1020 KB) rather than a mapping of its
  // own. Bodies moved as fast as with 1 MB reads within the noise of a
  // shared machine, and a block just below the limit (960 KB) raised the
  // streaming peak by 0.8 MB without a measurable gain.
  static constexpr size_t kLargeBuffer = 512 * 1024;
  // Returned blocks kept for reuse, in bytes: enough for a streaming body
  // and a few small exchanges at once.
  static constexpr size_t kKeepBytes = 2 * kLargeBuffer;

  // Blocks run from `smallest` by doubling up to `largest` (a `smallest`
  // above `largest` is lowered to it).
  explicit BufferPool(size_t largest = kLargeBuffer, size_t smallest = kSmallBuffer, size_t keepBytes = kKeepBytes);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A block of the smallest size.
  BufferLease Take() { return Take(smallest_); }
  // A block of at least `size` bytes (at most the largest).
  BufferLease Take(size_t size);
  size_t smallest() const { return smallest_; }
  size_t largest() const { return largest_; }
  // Blocks lent out now; bytes and blocks waiting in the pool (for tests
  // and the log).
  size_t Lent() const;
  size_t Idle() const;
  size_t IdleBytes() const;

 private:
  friend class BufferLease;
  size_t ClassOf(size_t size) const;
  void Give(std::unique_ptr<char[]> data, size_t size);

  const size_t largest_;
  const size_t smallest_;
  const size_t keepBytes_;
  mutable LightMutex lock_;
  std::vector<std::vector<std::unique_ptr<char[]>>> idle_;  // per size: smallest << index
  size_t idleBytes_ = 0;
  size_t lent_ = 0;
};

}  // namespace proxy
