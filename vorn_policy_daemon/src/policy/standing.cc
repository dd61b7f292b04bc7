/*
 * Puts a session's status and a policy's stored state on one 0 to 5 stage scale and compares them.
 * It also derives which verify result a stored state implies. SessionGoalRank and PolicyStageRank
 * feed RelationToGoal. QueryMayVerify combines the stage rank with the state machine's verify
 * cell, and VerifyResultWithoutRun uses it to choose between "unknown" and VerifyResultOfState.
 */
#include "policy/standing.h"

#include "policy/state_machine.h"

namespace vorn_policy::policy {

using store::PolicyState;
using store::SessionStatus;

int SessionGoalRank(SessionStatus status) {
  switch (status) {
    case SessionStatus::kCreated:
      return 0;
    case SessionStatus::kPreChecked:
      return 1;
    case SessionStatus::kBackedUp:
      return 2;
    case SessionStatus::kApplied:
      return 3;
    case SessionStatus::kVerified:
      return 4;
    case SessionStatus::kCommitted:
    case SessionStatus::kMonitoredCommitted:
      return 5;
  }
  // Reached only for a value outside the enumeration, such as static_cast<SessionStatus>(7), which
  // then ranks with CREATED.
  return 0;
}

std::string_view GoalRelationName(GoalRelation relation) {
  switch (relation) {
    case GoalRelation::kLagging:
      return "lagging";
    case GoalRelation::kAtGoal:
      return "at_goal";
    case GoalRelation::kAhead:
      return "ahead";
  }
  return "unknown";
}

// Example: a VERIFIED goal (4) against a ROLLBACK_FAILED policy (3) gives kLagging.
GoalRelation RelationToGoal(int goal_rank, int policy_rank) {
  if (goal_rank > policy_rank) return GoalRelation::kLagging;
  if (goal_rank == policy_rank) return GoalRelation::kAtGoal;
  return GoalRelation::kAhead;
}

bool IsDegradedState(PolicyState state) {
  return state == PolicyState::kMonitorApplyFailed || state == PolicyState::kMonitorVerifyFailed ||
         state == PolicyState::kRollbackFailed;
}

bool QueryMayVerify(PolicyState state) {
  // ROLLBACK_FAILED ranks 3 and passes this test, but the table rejects verify there, so it still
  // yields false. Noop (VERIFIED) and peek (COMMITTED, MONITORED_COMMITTED) cells count as not
  // rejected, so those states yield true.
  if (PolicyStageRank(state) < PolicyStageRank(PolicyState::kApplied)) return false;
  return DecideTransition(state, PolicyAction::kVerify).acceptance != Acceptance::kRejected;
}

VerifyResult VerifyResultOfState(PolicyState state) {
  switch (state) {
    case PolicyState::kVerified:
    case PolicyState::kCommitted:
    case PolicyState::kMonitoredCommitted:
    case PolicyState::kMonitoredApplied:
      return VerifyResult::kPass;
    case PolicyState::kVerifyFailed:
    case PolicyState::kMonitorVerifyFailed:
      return VerifyResult::kFail;
    case PolicyState::kRollbackFailed:
      return VerifyResult::kUnknown;
    default:
      return VerifyResult::kNotRun;
  }
}

VerifyResult VerifyResultWithoutRun(PolicyState state) {
  // Example: VERIFY_FAILED may be verified, so it yields "unknown" rather than "fail".
  // ROLLBACK_FAILED may not, so it keeps its own "unknown".
  return QueryMayVerify(state) ? VerifyResult::kUnknown : VerifyResultOfState(state);
}

}  // namespace vorn_policy::policy
