/*
 * Makes spill files for gathered request bodies: each is a uniquely named file in the user's
 * temporary folder, opened for reading and writing and removed by the system when its handle
 * closes.
 */
#include "package/proxy/host/spill_file_win.h"

#include <windows.h>

#include "common/file_write_win.h"
#include "common/handles_win.h"

namespace proxy {
namespace {

constexpr DWORD kMaxCall = 1u << 30;

class TempSpillFile final : public SpillFile {
 public:
  explicit TempSpillFile(FileHandle file) : file_(std::move(file)) {}

  bool Write(const char* p, size_t n) override { return WriteAllBytes(file_.Get(), p, n); }

  bool Rewind() override {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(file_.Get(), zero, nullptr, FILE_BEGIN) != 0;
  }

  size_t Read(char* p, size_t cap) override {
    DWORD got = 0;
    // ReadFile takes a DWORD count, so one call reads at most 1 GiB; a failed read returns 0, like
    // the end of the file.
    DWORD take = cap > kMaxCall ? kMaxCall : static_cast<DWORD>(cap);
    if (!ReadFile(file_.Get(), p, take, &got, nullptr)) return 0;
    return got;
  }

 private:
  FileHandle file_;
};

}  // namespace

std::unique_ptr<SpillFile> TempSpillFiles::NewSpillFile() {
  char dir[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  DWORD len = GetTempPathA(sizeof dir, dir);
  // A length above MAX_PATH means the folder did not fit in `dir`. GetTempFileNameA with 0 creates
  // the empty file itself.
  if (len == 0 || len > MAX_PATH || GetTempFileNameA(dir, "cvl", 0, name) == 0) return nullptr;
  FileHandle file(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file) {
    // Removes the empty file GetTempFileNameA made.
    DeleteFileA(name);
    return nullptr;
  }
  return std::make_unique<TempSpillFile>(std::move(file));
}

}  // namespace proxy
