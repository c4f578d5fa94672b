#include "package/proxy/session/buffer_pool.h"

namespace proxy {

BufferLease::BufferLease(BufferLease&& other) noexcept : pool_(other.pool_), data_(std::move(other.data_)) {
  other.pool_ = nullptr;
}

BufferLease& BufferLease::operator=(BufferLease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = other.pool_;
    data_ = std::move(other.data_);
    other.pool_ = nullptr;
  }
  return *this;
}

BufferLease::~BufferLease() { Return(); }

size_t BufferLease::size() const { return data_ && pool_ ? pool_->bufferSize() : 0; }

void BufferLease::Return() {
  if (pool_ && data_) pool_->Give(std::move(data_));
  data_.reset();
  pool_ = nullptr;
}

BufferLease BufferPool::Take() {
  std::unique_ptr<char[]> data;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++lent_;
    if (!idle_.empty()) {
      data = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!data) data.reset(new char[size_]);
  return BufferLease(this, std::move(data));
}

void BufferPool::Give(std::unique_ptr<char[]> data) {
  std::lock_guard<std::mutex> hold(lock_);
  --lent_;
  if (idle_.size() < keep_) idle_.push_back(std::move(data));
  // otherwise freed here: a large block goes back to the system at once
}

size_t BufferPool::Lent() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lent_;
}

size_t BufferPool::Idle() const {
  std::lock_guard<std::mutex> hold(lock_);
  return idle_.size();
}

}  // namespace proxy
