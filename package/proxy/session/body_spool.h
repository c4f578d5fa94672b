// A request body gathered before it is sent: a chunked body, since the
// envelope states the length before the body. The first megabyte stays in
// memory, the rest goes to a temporary file (SpillFile, from the platform).
// Portable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace proxy {

// A temporary file that deletes itself when it ends.
class SpillFile {
 public:
  virtual ~SpillFile() = default;
  virtual bool Write(const char* p, size_t n) = 0;
  // Reading back from the start.
  virtual bool Rewind() = 0;
  // Up to cap bytes; 0 at the end or on an error.
  virtual size_t Read(char* p, size_t cap) = 0;
};

class SpillFiles {
 public:
  virtual ~SpillFiles() = default;
  // A new empty temporary file; null when none can be made.
  virtual std::unique_ptr<SpillFile> NewSpillFile() = 0;
};

class BodySpool {
 public:
  static constexpr size_t kMemoryLimit = 1 << 20;
  static constexpr uint64_t kMaxSize = 1ull << 30;  // 1 GB

  explicit BodySpool(SpillFiles& files) : files_(files) {}
  // False when the body grows beyond kMaxSize or the file cannot be written.
  bool Append(const char* p, size_t n);
  uint64_t size() const { return size_; }
  bool InMemory() const { return !file_; }
  const std::string& memory() const { return memory_; }
  // Reading back the file part from its start.
  bool Rewind() { return !file_ || file_->Rewind(); }
  // Up to cap bytes of the file part; 0 at the end or on an error.
  size_t Read(char* p, size_t cap) { return file_ ? file_->Read(p, cap) : 0; }

 private:
  SpillFiles& files_;
  std::string memory_;
  std::unique_ptr<SpillFile> file_;
  uint64_t size_ = 0;
};

}  // namespace proxy
