#pragma once

// Where a policy stands, judged from its stored state alone: its rank
// against the stage a session has reached, whether a monitor repair or a
// rollback left it broken, and what its state says about its last verify.
// Pure functions on the stored enumerations, shared by the status and the
// query answers so that each rule exists once.

#include <string_view>

#include "policy/policy_step.h"
#include "store/states.h"

namespace vorn_policy::policy {

// The session's goal on the PolicyStageRank scale: CREATED 0 .. COMMITTED 5.
// MONITORED_COMMITTED ranks with COMMITTED, since attaching the monitor moves
// no policy to a deeper stage; an unknown value ranks 0.
int SessionGoalRank(store::SessionStatus status);

enum class GoalRelation {
  kLagging,  // the policy has not yet reached the session's goal
  kAtGoal,
  kAhead,  // another owner took it further
};

// "lagging", "at_goal", "ahead".
std::string_view GoalRelationName(GoalRelation relation);

GoalRelation RelationToGoal(int goal_rank, int policy_rank);

// MONITOR_APPLY_FAILED, MONITOR_VERIFY_FAILED and ROLLBACK_FAILED: the
// states that only a repair or an operator gets a policy out of. The
// session's goal plays no part.
bool IsDegradedState(store::PolicyState state);

// Whether the state machine lets a query re-verify a policy in `state`:
// from APPLIED on, and wherever verify is not rejected.
bool QueryMayVerify(store::PolicyState state);

// The verify result a state implies where no verify ran: "pass" for the
// verified, committed and monitored states, "fail" for the two verify
// failures, "unknown" after a failed rollback, else "not_run".
VerifyResult VerifyResultOfState(store::PolicyState state);

// For an answer that ends before a verify could run: the state's own
// result where no verify would have run anyway, "unknown" where one would.
VerifyResult VerifyResultWithoutRun(store::PolicyState state);

}  // namespace vorn_policy::policy
