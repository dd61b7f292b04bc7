/*
 * Answers a status request from the store alone. It returns the policy's current record, with a
 * stage rank and degraded flag derived from the stored state, and the ids of the sessions that own
 * it. The record is read first, then the owner list. Both parts are filled in only after both
 * reads succeed.
 */
#include "policies/policy_status.h"

#include <utility>

#include "policy/standing.h"
#include "policy/state_machine.h"

namespace vorn_policy::policies {

void RunPolicyStatus(PolicyStatusResult& result, store::Store& store, const std::string& policy_id) {
  // Clearing a reused result leaves only the requested id and the status on any failure.
  result = PolicyStatusResult{};
  result.policy_id = policy_id;

  base::Result<std::optional<store::PolicyCurrentRow>> read = store.GetPolicyCurrent(policy_id);
  if (!read.ok()) {
    result.status = read.status();
    return;
  }
  if (!read->has_value()) {
    result.status = base::Status(codes::kPolicyNotFound, "policy not found: " + policy_id);
    return;
  }
  base::Result<std::vector<std::string>> sessions = store.ListPolicySessionIds(policy_id);
  if (!sessions.ok()) {
    result.status = sessions.status();
    return;
  }

  const store::PolicyCurrentRow& row = **read;
  PolicyStatusDetails details;
  details.policy_id = row.policy_id;
  details.state = row.state;
  details.stage_rank = policy::PolicyStageRank(row.state);
  details.degraded = policy::IsDegradedState(row.state);
  details.desired_signature = row.desired_signature;
  details.created_at = row.created_at;
  details.updated_at = row.updated_at;
  result.policy = std::move(details);
  PolicyOwnerSessions owners;
  owners.sessions = std::move(*sessions);
  owners.count = owners.sessions.size();
  result.owners = std::move(owners);
  result.status = base::OkStatus("policy status: " + policy_id);
}

}  // namespace vorn_policy::policies
