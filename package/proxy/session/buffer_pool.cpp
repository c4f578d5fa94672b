/*
 * Lends blocks whose sizes double from the smallest up to the largest, with one stack of idle
 * blocks per size class under one lock. A BufferLease gives its block back through Give when it
 * ends, is reassigned or grows, and Give keeps the block only while the idle total stays within
 * keepBytes.
 */
#include "package/proxy/session/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace proxy {

BufferLease::BufferLease(BufferLease&& other) noexcept
    : pool_(other.pool_), data_(std::move(other.data_)), size_(other.size_) {
  // Emptying the source keeps its destructor from giving the block back a second time.
  other.pool_ = nullptr;
  other.size_ = 0;
}

BufferLease& BufferLease::operator=(BufferLease&& other) noexcept {
  if (this != &other) {
    // The block held so far goes back to its pool before the other's replaces it.
    Return();
    pool_ = other.pool_;
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.pool_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

BufferLease::~BufferLease() { Return(); }

bool BufferLease::Grow(size_t keep) {
  if (!pool_ || !data_ || size_ >= pool_->largest()) return false;
  // Take clamps to the largest: in a pool of 16 to 100 bytes, a 64-byte block grows to 100.
  BufferLease larger = pool_->Take(size_ * 2);
  std::memcpy(larger.data(), data_.get(), std::min(keep, size_));
  *this = std::move(larger);
  return true;
}

void BufferLease::Return() {
  if (pool_ && data_) pool_->Give(std::move(data_), size_);
  data_.reset();
  pool_ = nullptr;
  size_ = 0;
}

BufferPool::BufferPool(size_t largest, size_t smallest, size_t keepBytes)
    : largest_(std::max<size_t>(largest, 1)),
      smallest_(std::clamp<size_t>(smallest, 1, largest_)),
      keepBytes_(keepBytes) {
  // Both clamps keep smallest_ at least 1, which ClassOf's doubling loop needs to end.
  idle_.resize(ClassOf(largest_) + 1);
}

// Sizes run smallest, 2 x smallest, ... up to the largest, which ends the row
// even where it is no power of two times the smallest.
size_t BufferPool::ClassOf(size_t size) const {
  size_t index = 0;
  for (size_t s = smallest_; s < size && s < largest_; s *= 2) ++index;
  return index;
}

BufferLease BufferPool::Take(size_t size) {
  size_t index = ClassOf(std::min(size, largest_));
  // The last class is cut to the largest: with 16 KB and 512 KB, a request for 600 KB gives class
  // 5 and a 512 KB block.
  size_t blockSize = std::min(smallest_ << index, largest_);
  std::unique_ptr<char[]> data;
  {
    std::lock_guard<LightMutex> hold(lock_);
    ++lent_;
    if (!idle_[index].empty()) {
      data = std::move(idle_[index].back());
      idle_[index].pop_back();
      idleBytes_ -= blockSize;
    }
  }
  if (!data) data.reset(new char[blockSize]);
  return BufferLease(this, std::move(data), blockSize);
}

void BufferPool::Give(std::unique_ptr<char[]> data, size_t size) {
  std::lock_guard<LightMutex> hold(lock_);
  --lent_;
  // lent_ drops either way; a block over the bound is freed when `data` goes out of scope.
  if (idleBytes_ + size > keepBytes_) return;  // freed here, back to the heap
  idle_[ClassOf(size)].push_back(std::move(data));
  idleBytes_ += size;
}

size_t BufferPool::Lent() const {
  std::lock_guard<LightMutex> hold(lock_);
  return lent_;
}

size_t BufferPool::Idle() const {
  std::lock_guard<LightMutex> hold(lock_);
  size_t count = 0;
  for (const auto& blocks : idle_) count += blocks.size();
  return count;
}

size_t BufferPool::IdleBytes() const {
  std::lock_guard<LightMutex> hold(lock_);
  return idleBytes_;
}

}  // namespace proxy
