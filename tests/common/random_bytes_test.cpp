// The common random source gives fresh bytes on every draw, of any length.
#include "common/random_bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RandomBytes, EveryDrawIsFresh) {
  std::set<std::string> seen;
  for (size_t length : {16u, 16u, 16u, 32u, 100000u}) {
    std::string b(length, '\0');
    ASSERT_TRUE(RandomBytes(b.data(), b.size()));
    EXPECT_NE(b, std::string(length, '\0'));
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
