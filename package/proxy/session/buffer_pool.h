// Large buffers lent out while a body streams. Under Wine every socket call
// is costly, so bodies move in reads of up to a megabyte; an idle browser
// connection holds none of them. The pool keeps a few returned buffers for
// the next body and frees the rest. Portable, thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace proxy {

class BufferPool;

// One borrowed buffer; goes back to its pool when it ends.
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
  size_t size() const;
  void Return();

 private:
  friend class BufferPool;
  BufferLease(BufferPool* pool, std::unique_ptr<char[]> data) : pool_(pool), data_(std::move(data)) {}
  BufferPool* pool_ = nullptr;
  std::unique_ptr<char[]> data_;
};

class BufferPool {
 public:
  static constexpr size_t kLargeBuffer = 1 << 20;

  // `keep`: how many returned buffers wait for reuse.
  explicit BufferPool(size_t bufferSize = kLargeBuffer, size_t keep = 1) : size_(bufferSize), keep_(keep) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  BufferLease Take();
  size_t bufferSize() const { return size_; }
  // Buffers lent out now, and waiting in the pool (for tests and the log).
  size_t Lent() const;
  size_t Idle() const;

 private:
  friend class BufferLease;
  void Give(std::unique_ptr<char[]> data);

  const size_t size_;
  const size_t keep_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<char[]>> idle_;
  size_t lent_ = 0;
};

}  // namespace proxy
