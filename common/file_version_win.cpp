/*
 * Reads an executable's fixed version block and returns its four file-version parts, or none when
 * any lookup step fails.
 */
#include "common/file_version_win.h"

#include <windows.h>

#include <vector>

std::optional<ReleaseNumber> FileReleaseNumber(const Text& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &length) || length < sizeof(*info) ||
      info->dwSignature != VS_FFI_SIGNATURE)
    return std::nullopt;
  ReleaseNumber number;
  // The parts go most significant first, so MS 0x00020005 with LS 0x00010000 gives 2.5.1.0.
  number.parts = {HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                  LOWORD(info->dwFileVersionLS)};
  return number;
}
