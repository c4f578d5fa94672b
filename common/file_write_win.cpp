/*
 * Writes the whole buffer through repeated WriteFile calls of at most 1 GB each, and fails on the
 * first error or zero-byte write.
 */
#include "common/file_write_win.h"

bool WriteAllBytes(HANDLE file, const void* data, size_t size) {
  constexpr size_t kMaxCall = size_t{1} << 30;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD take = static_cast<DWORD>(size < kMaxCall ? size : kMaxCall);
    if (!WriteFile(file, p, take, &wrote, nullptr) || wrote == 0) return false;
    p += wrote;
    size -= wrote;
  }
  return true;
}
