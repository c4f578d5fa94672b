/*
 * Keeps the highest accepted serial of each signed kind in a file in the user's data folder,
 * guarded between processes by a named mutex. Bar pairs the clock with the stored serial. Accept
 * only ever raises that serial, writing a per-process temporary file and moving it over the old
 * one. Without a data folder nothing is kept and every bar's serial is 0. UserFreshnessRecord
 * gives each process one shared record.
 */
#include "common/freshness_record_win.h"

#include <windows.h>

#include "common/data_folder_win.h"
#include "common/log_win.h"
#include "common/platform.h"

namespace {

// FILETIME counts 100 ns steps from 1601-01-01 UTC.
constexpr uint64_t kFileTimeAt1970 = 116444736000000000ULL;
constexpr uint64_t kFileTimeStepsPerSecond = 10000000ULL;
// After this wait the lock is given up: Bar still reads without it, but Accept writes nothing.
constexpr DWORD kMutexWaitMs = 5000;

void Log(const Text& what) { LogLine("Corvalen", what); }

// Holds the record's mutex while it lives; held() is false when it could not be had.
class MutexLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {
    // A null mutex counts as not held. An abandoned mutex, left by an owner that exited, is taken
    // as held.
    const DWORD waited = mutex ? WaitForSingleObject(mutex, kMutexWaitMs) : WAIT_FAILED;
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~MutexLock() {
    if (held_) ReleaseMutex(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

}  // namespace

int64_t UnixTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t steps = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // A clock set before 1970 gives 0 instead of a negative time.
  return steps < kFileTimeAt1970 ? 0 : static_cast<int64_t>((steps - kFileTimeAt1970) / kFileTimeStepsPerSecond);
}

FileFreshnessRecord::FileFreshnessRecord(Text folder) : folder_(std::move(folder)) {
  if (folder_.empty()) {
    Log("no application-data folder: accepted serial numbers are not kept");
    return;
  }
  // The "Local\" name puts the mutex in the session namespace, so processes of the same session
  // share it.
  mutex_.Reset(CreateMutexA(nullptr, FALSE, "Local\\CorvalenAcceptedSerials"));
}

Text FileFreshnessRecord::PathOf(SignedKind kind) const { return ConcatText(folder_, "\\", SerialFileName(kind)); }

uint64_t FileFreshnessRecord::HighestAccepted(SignedKind kind) const {
  if (folder_.empty()) return 0;
  const Bytes text = ReadWholeFile(PathOf(kind));
  // An empty read counts as nothing accepted, without a log line.
  if (text.empty()) return 0;  // none accepted yet
  const std::optional<uint64_t> serial = ParseSerialFile(text);
  if (!serial) Log(ConcatText(SerialFileName(kind), " is not a serial number; counted as none accepted"));
  return serial.value_or(0);
}

FreshnessBar FileFreshnessRecord::Bar(SignedKind kind) {
  // The bar is read even when the lock could not be had.
  const MutexLock lock(mutex_.Get());
  return {.now = UnixTimeNow(), .lowestSerial = HighestAccepted(kind)};
}

void FileFreshnessRecord::Accept(SignedKind kind, uint64_t serial) {
  if (folder_.empty()) return;
  const MutexLock lock(mutex_.Get());
  if (!lock.held()) {
    Log(ConcatText("accepted serial not kept: ", SerialFileName(kind), " is locked by another program"));
    return;
  }
  // An equal or lower serial is left alone, so the stored serial only rises.
  if (serial <= HighestAccepted(kind)) return;
  const Text path = PathOf(kind);
  // The process id in the temporary name keeps two processes from writing the same file, and
  // MoveFileExA replaces the target in one step with write-through.
  const Text fresh = ConcatText(path, ".", std::to_string(GetCurrentProcessId()), ".new");
  const bool kept = WriteWholeFile(fresh, SerialFileText(serial)) &&
                    MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!kept) {
    Log(ConcatText("accepted serial not kept: ", SerialFileName(kind), " could not be written (error ",
                   std::to_string(GetLastError()), ")"));
    RemoveFile(fresh);
  }
}

FreshnessRecord& UserFreshnessRecord() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe.
  static FileFreshnessRecord record(CorvalenDataFolder());
  return record;
}
