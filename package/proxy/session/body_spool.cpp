#include "package/proxy/session/body_spool.h"

namespace proxy {

bool BodySpool::Append(const char* p, size_t n) {
  if (size_ + n > kMaxSize) return false;
  if (!file_ && memory_.size() + n <= kMemoryLimit) {
    memory_.append(p, n);
    size_ += n;
    return true;
  }
  if (!file_) {
    file_ = files_.NewSpillFile();
    if (!file_) return false;
    // Everything goes to the file from here on, the memory part first.
    if (!memory_.empty() && !file_->Write(memory_.data(), memory_.size())) return false;
    std::string().swap(memory_);
  }
  if (!file_->Write(p, n)) return false;
  size_ += n;
  return true;
}

}  // namespace proxy
