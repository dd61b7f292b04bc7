/*
 * Builds the sessions.status answer by reading the session row, then each owned policy's current
 * row in owner order. Each policy's state is ranked against the session's stage goal, and the
 * relations are tallied into the result's counters. FillSessionStatus does the reads and can leave
 * a partly filled result when a read fails. RunSessionStatus wraps it and resets the result before
 * the reads and again after a failure, so that only the requested id and the status remain.
 */
#include "sessions/session_status.h"

#include <utility>

#include "policy/state_machine.h"
#include "sessions/session_frame.h"

namespace vorn_policy::sessions {

namespace {

using policy::GoalRelation;

// Adds one entry to the totals. Degraded is counted apart from the relation, so a degraded policy
// is also counted as lagging, at goal or ahead.
void Count(SessionStatusResult& result, const SessionPolicyStatus& entry) {
  ++result.policies_total;
  switch (entry.relation_to_goal) {
    case GoalRelation::kLagging:
      ++result.lagging;
      break;
    case GoalRelation::kAtGoal:
      ++result.at_goal;
      break;
    case GoalRelation::kAhead:
      ++result.ahead;
      break;
  }
  if (entry.degraded) ++result.degraded;
}

base::Status FillSessionStatus(SessionStatusResult& result, store::Store& store, const std::string& session_id) {
  VORN_ASSIGN_OR_RETURN(store::SessionRow row, ReadSessionRow(store, session_id));
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> policy_ids, store.ListSessionPolicyIds(session_id));
  // The goal rank is computed once and reused for every policy. In the tests a VERIFIED goal ranks
  // 4, so a ROLLBACK_FAILED policy at rank 3 lags and a MONITOR_APPLY_FAILED one at rank 5 is
  // ahead.
  const int goal_rank = policy::SessionGoalRank(row.stage_goal);
  result.session = MakeSessionSummary(row);
  result.policies.reserve(policy_ids.size());
  for (std::string& policy_id : policy_ids) {
    // A policy listed as owned but lacking a current row fails the whole answer with the
    // missing-runtime-state error; it is not skipped.
    VORN_ASSIGN_OR_RETURN(store::PolicyCurrentRow current,
                          ReadPolicyCurrentRow(store, policy_id, kOwnerMissingRuntimeState));
    SessionPolicyStatus entry;
    // The id is moved out of policy_ids, which is not read again after this loop.
    entry.policy_id = std::move(policy_id);
    entry.state = current.state;
    entry.stage_rank = policy::PolicyStageRank(current.state);
    entry.relation_to_goal = policy::RelationToGoal(goal_rank, entry.stage_rank);
    entry.degraded = policy::IsDegradedState(current.state);
    Count(result, entry);
    result.policies.push_back(std::move(entry));
  }
  return base::OkStatus("session status: " + session_id);
}

}  // namespace

SessionSummary MakeSessionSummary(const store::SessionRow& row) {
  SessionSummary summary;
  summary.session_id = row.session_id;
  summary.state = row.state;
  summary.stage_goal = row.stage_goal;
  summary.target_id = row.target_id;
  summary.profile_id = row.profile_id;
  summary.selectors = row.selector_summary_json;
  summary.cursor_policy_id = row.cursor_policy_id;
  return summary;
}

void RunSessionStatus(SessionStatusResult& result, store::Store& store, const std::string& session_id) {
  result = SessionStatusResult{};
  result.session_id = session_id;
  base::Status status = FillSessionStatus(result, store, session_id);
  if (!status.ok()) {
    // Entries and counts pushed before the failing read are dropped here, along with the summary.
    result = SessionStatusResult{};
    result.session_id = session_id;
  }
  result.status = std::move(status);
}

}  // namespace vorn_policy::sessions
