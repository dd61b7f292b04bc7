#pragma once

// sessions.status: where each policy of one session stands against the
// stage the session has reached. Answered from the store alone, on the
// caller's thread and without the policy runtime mutex: no resource tree,
// no script, no write. Each policy is shown as it was when it was read; the
// monitor thread may move one between two reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "policy/standing.h"
#include "store/store.h"

namespace vorn_policy::sessions {

// The fields of a session row that the status and query answers show.
struct SessionSummary {
  std::string session_id;
  store::SessionState state = store::SessionState::kOpen;
  store::SessionStatus stage_goal = store::SessionStatus::kCreated;
  std::string target_id;   // as stored: a JSON array text
  std::string profile_id;  // as stored: a JSON array text
  std::string selectors;   // the stored selector summary text
  std::optional<std::string> cursor_policy_id;
};

SessionSummary MakeSessionSummary(const store::SessionRow& row);

struct SessionPolicyStatus {
  std::string policy_id;
  store::PolicyState state = store::PolicyState::kCreated;
  std::int32_t stage_rank = 0;
  policy::GoalRelation relation_to_goal = policy::GoalRelation::kAtGoal;
  bool degraded = false;
};

struct SessionStatusResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string session_id;                     // the requested id, in every outcome
  std::optional<SessionSummary> session;      // on success only
  std::vector<SessionPolicyStatus> policies;  // owner order; empty on failure
  std::int64_t policies_total = 0;
  std::int64_t lagging = 0;
  std::int64_t at_goal = 0;
  std::int64_t ahead = 0;
  std::int64_t degraded = 0;
};

// Any failure leaves only the id and the failure: nothing read before it is
// shown. A session in any state, CLOSED included, is answered alike.
void RunSessionStatus(SessionStatusResult& result, store::Store& store, const std::string& session_id);

}  // namespace vorn_policy::sessions
