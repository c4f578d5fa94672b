// A freshness record in memory, for tests: a clock the test sets and the
// highest serial accepted per kind.
#pragma once

#include <algorithm>
#include <ctime>
#include <map>

#include "common/freshness_record.h"

class MemoryFreshnessRecord final : public FreshnessRecord {
 public:
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::map<SignedKind, uint64_t> highest;

  FreshnessBar Bar(SignedKind kind) override { return {now, highest[kind]}; }
  void Accept(SignedKind kind, uint64_t serial) override { highest[kind] = std::max(highest[kind], serial); }
};
