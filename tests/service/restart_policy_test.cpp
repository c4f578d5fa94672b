// The launcher's restart rule (portable). Expected delays are the known answers,
// written out, so a wrong constant in the policy fails here.
#include <gtest/gtest.h>

#include <vector>

#include "package/launcher/restart_policy.h"

namespace {

TEST(RestartPolicyTest, BacksOffThenGivesUpWhenTheProxyKeepsEnding) {
  RestartPolicy policy;
  std::vector<int64_t> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(policy.NextDelayMs(10));
  const std::vector<int64_t> expected = {200, 400, 800, 1600, 3200, -1, -1, -1};
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(policy.Restarts(), 5);
}

TEST(RestartPolicyTest, ALongRunStartsAFreshCount) {
  RestartPolicy policy;
  for (int64_t want : {200, 400, 800, 1600}) ASSERT_EQ(policy.NextDelayMs(0), want);
  // Thirty seconds of running counts as stable: the back-off starts over.
  EXPECT_EQ(policy.NextDelayMs(30000), 200);
  EXPECT_EQ(policy.Restarts(), 1);
  // A run just short of stable does not.
  EXPECT_EQ(policy.NextDelayMs(29999), 400);
  EXPECT_EQ(policy.Restarts(), 2);
}

}  // namespace
