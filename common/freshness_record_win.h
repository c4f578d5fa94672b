// The freshness record on Windows: the system clock, and one small file per
// kind of signed file (list.serial, release.serial) in a folder, by default the
// user's %APPDATA%\Corvalen beside the local CA. Windows only.
#pragma once

#include <cstdint>

#include "common/freshness_record.h"
#include "common/handles_win.h"

// Seconds since 1970-01-01 UTC by the system clock.
int64_t UnixTimeNow();

// A serial file that is missing or unreadable counts as no serial accepted (0).
// A higher serial replaces the file as a whole (written beside it, then moved
// over it), under a named mutex, so that two copies of a program never lower
// it and a crash never leaves half a number.
class FileFreshnessRecord final : public FreshnessRecord {
 public:
  explicit FileFreshnessRecord(Text folder);
  FileFreshnessRecord(const FileFreshnessRecord&) = delete;
  FileFreshnessRecord& operator=(const FileFreshnessRecord&) = delete;
  FreshnessBar Bar(SignedKind kind) override;
  void Accept(SignedKind kind, uint64_t serial) override;

 private:
  Text PathOf(SignedKind kind) const;
  uint64_t HighestAccepted(SignedKind kind) const;

  const Text folder_;  // empty: nothing is kept
  KernelHandle mutex_;
};

// The record of the Windows user running the program: %APPDATA%\Corvalen.
FreshnessRecord& UserFreshnessRecord();
