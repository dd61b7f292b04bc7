#include "policy/standing.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/state_machine.h"

namespace vorn_policy::policy {
namespace {

using store::PolicyState;
using store::SessionStatus;
using S = PolicyState;

// The relation the status answer shows for a policy in `state` under a
// session at `goal`.
std::string Relation(SessionStatus goal, PolicyState state) {
  return std::string(GoalRelationName(RelationToGoal(SessionGoalRank(goal), PolicyStageRank(state))));
}

TEST(StandingTest, RelationOfPolicyToSessionGoal) {
  struct Case {
    SessionStatus goal;
    PolicyState state;
    const char* relation;
  };
  const std::vector<Case> cases = {
      {SessionStatus::kCreated, S::kCreated, "at_goal"},
      // A failed pre-check still ranks with the stage it failed in.
      {SessionStatus::kPreChecked, S::kPreCheckFailed, "at_goal"},
      {SessionStatus::kPreChecked, S::kCreated, "lagging"},
      {SessionStatus::kBackedUp, S::kBackupFailed, "at_goal"},
      {SessionStatus::kApplied, S::kApplyFailed, "at_goal"},
      {SessionStatus::kVerified, S::kVerifyFailed, "at_goal"},
      {SessionStatus::kVerified, S::kRollbackFailed, "lagging"},
      {SessionStatus::kCommitted, S::kCommitted, "at_goal"},
      // The monitor goal ranks with commit: every monitor state is at goal.
      {SessionStatus::kMonitoredCommitted, S::kCommitted, "at_goal"},
      {SessionStatus::kMonitoredCommitted, S::kMonitoredApplied, "at_goal"},
      {SessionStatus::kMonitoredCommitted, S::kMonitorVerifyFailed, "at_goal"},
      {SessionStatus::kMonitoredCommitted, S::kVerified, "lagging"},
      // Another owner took the shared policy further.
      {SessionStatus::kCreated, S::kBackedUp, "ahead"},
      {SessionStatus::kApplied, S::kMonitoredCommitted, "ahead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(store::SessionStatusName(c.goal) + " / " + store::PolicyStateName(c.state));
    EXPECT_EQ(Relation(c.goal, c.state), c.relation);
  }
}

TEST(StandingTest, OutOfRangeGoalRanksLowest) {
  EXPECT_EQ(SessionGoalRank(static_cast<SessionStatus>(7)), 0);
  EXPECT_EQ(SessionGoalRank(static_cast<SessionStatus>(-1)), 0);
}

// Per state, in enumeration order: degraded, whether a query verifies it,
// the verify result the state implies, and the one a query shows when it
// ends before its verify.
TEST(StandingTest, EveryStateDegradedAndVerifyResults) {
  struct Row {
    bool degraded;
    bool query_verifies;
    const char* of_state;
    const char* without_run;
  };
  const std::array<Row, store::kPolicyStateCount> rows = {{
      {false, false, "not_run", "not_run"},  // CREATED
      {false, false, "not_run", "not_run"},  // PRE_CHECKED
      {false, false, "not_run", "not_run"},  // PRE_CHECK_FAILED
      {false, false, "not_run", "not_run"},  // BACKED_UP
      {false, false, "not_run", "not_run"},  // BACKUP_FAILED
      {false, true, "not_run", "unknown"},   // APPLIED
      {false, false, "not_run", "not_run"},  // APPLY_FAILED
      {false, true, "pass", "unknown"},      // VERIFIED
      {false, true, "fail", "unknown"},      // VERIFY_FAILED
      {false, true, "pass", "unknown"},      // COMMITTED
      {false, true, "pass", "unknown"},      // MONITORED_COMMITTED
      {false, true, "pass", "unknown"},      // MONITORED_APPLIED
      {true, true, "not_run", "unknown"},    // MONITOR_APPLY_FAILED
      {true, true, "fail", "unknown"},       // MONITOR_VERIFY_FAILED
      {true, false, "unknown", "unknown"},   // ROLLBACK_FAILED
  }};
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    const auto state = static_cast<PolicyState>(s);
    SCOPED_TRACE(store::PolicyStateName(state));
    EXPECT_EQ(IsDegradedState(state), rows[s].degraded);
    EXPECT_EQ(QueryMayVerify(state), rows[s].query_verifies);
    EXPECT_EQ(VerifyResultName(VerifyResultOfState(state)), rows[s].of_state);
    EXPECT_EQ(VerifyResultName(VerifyResultWithoutRun(state)), rows[s].without_run);
  }
}

}  // namespace
}  // namespace vorn_policy::policy
