// Move-only owners of Windows handles: one type per kind, closed on every path.
#pragma once

#include <windows.h>

#include <utility>

// Traits give the value type, the value stored when nothing is owned, the test for an absent value
// and the release call; only values the test finds present are ever released.
template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value v) : value_(v) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  // The moved-from owner is left holding Traits::Invalid(), so its destructor releases nothing.
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.Detach()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    // The self check keeps a self-move from closing the very handle it would then store again.
    if (this != &other) Reset(other.Detach());
    return *this;
  }

  Value Get() const { return value_; }
  explicit operator bool() const { return !Traits::IsInvalid(value_); }
  Value Detach() { return std::exchange(value_, Traits::Invalid()); }
  void Reset(Value v = Traits::Invalid()) {
    Close();
    value_ = v;
  }
  void Close() {
    // Invalid is stored before Release runs, so the owner never keeps a value that has already
    // been released.
    if (!Traits::IsInvalid(value_)) Traits::Release(std::exchange(value_, Traits::Invalid()));
  }
  // For out-parameters: releases the current value first.
  Value* Receive() {
    // Closing first means a handle handed to an out-parameter call is never overwritten while it
    // is still open.
    Close();
    return &value_;
  }

 private:
  Value value_ = Traits::Invalid();
};

struct KernelHandleTraits {  // processes, threads, events: null when absent
  using Value = HANDLE;
  static Value Invalid() { return nullptr; }
  // Both null and INVALID_HANDLE_VALUE count as absent, so a KernelHandle built from either
  // failure value releases nothing.
  static bool IsInvalid(Value v) { return v == nullptr || v == INVALID_HANDLE_VALUE; }
  static void Release(Value v) { CloseHandle(v); }
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

struct FileHandleTraits {  // CreateFile and Toolhelp snapshots: INVALID_HANDLE_VALUE when absent
  using Value = HANDLE;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsInvalid(Value v) { return v == INVALID_HANDLE_VALUE || v == nullptr; }
  static void Release(Value v) { CloseHandle(v); }
};
using FileHandle = UniqueHandle<FileHandleTraits>;

struct FindHandleTraits {
  using Value = HANDLE;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  // Only INVALID_HANDLE_VALUE means absent here, the value FindFirstFile returns when it fails.
  static bool IsInvalid(Value v) { return v == INVALID_HANDLE_VALUE; }
  static void Release(Value v) { FindClose(v); }
};
using FindHandle = UniqueHandle<FindHandleTraits>;

struct ModuleHandleTraits {  // LoadLibrary: a DLL held only while it is used
  using Value = HMODULE;
  static Value Invalid() { return nullptr; }
  static bool IsInvalid(Value v) { return v == nullptr; }
  static void Release(Value v) { FreeLibrary(v); }
};
using ModuleHandle = UniqueHandle<ModuleHandleTraits>;
