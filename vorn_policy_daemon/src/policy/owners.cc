/*
 * Answers ownership questions for one policy from its owner rows. ListActiveOwners reads the rows
 * once and drops those whose session is closed. Three pure functions then rank the remaining
 * owners by ClampGoal of their session's stage goal. Each store-taking overload is one read plus
 * the matching pure function, and it passes any store error on unchanged. A caller asking several
 * questions can read once and use the vector overloads.
 */
#include "policy/owners.h"

#include "policy/reconcile_plan.h"

namespace vorn_policy::policy {

base::Result<std::vector<store::PolicyOwnerRow>> ListActiveOwners(store::Store& store, std::string_view policy_id) {
  VORN_ASSIGN_OR_RETURN(auto owners, store.ListPolicyOwners(policy_id));
  std::vector<store::PolicyOwnerRow> active;
  active.reserve(owners.size());
  for (auto& row : owners) {
    if (row.session_state != store::SessionState::kClosed) active.push_back(std::move(row));
  }
  return active;
}

// One pass tracks the highest clamped goal, how many owners hold it and whether the given session
// is among them; a new maximum resets all three. Two owners at the same top goal give count 2 and
// so false. An empty list leaves count 0 and also gives false.
bool IsSoleDeepestOwner(const std::vector<store::PolicyOwnerRow>& active, std::string_view session_id) {
  int best = -1;
  int count = 0;
  bool mine = false;
  for (const auto& owner : active) {
    const int g = ClampGoal(owner.session_stage_goal);
    if (g > best) {
      best = g;
      count = 1;
      mine = owner.session_id == session_id;
    } else if (g == best) {
      ++count;
      if (owner.session_id == session_id) mine = true;
    }
  }
  return count == 1 && mine;
}

std::optional<store::SessionStatus> DeepestOtherOwnerGoal(const std::vector<store::PolicyOwnerRow>& active,
                                                          std::string_view session_id) {
  int best = -1;
  std::optional<store::SessionStatus> answer;
  for (const auto& owner : active) {
    if (owner.session_id == session_id) continue;
    const int g = ClampGoal(owner.session_stage_goal);
    // Strict greater-than keeps the first owner met at the top goal, so the earliest in store
    // order wins a tie. That owner's goal is returned as stored, not clamped.
    if (g > best) {
      best = g;
      answer = owner.session_stage_goal;
    }
  }
  return answer;
}

store::SessionStatus GoalAfterRelease(const std::vector<store::PolicyOwnerRow>& active, std::string_view session_id) {
  const std::optional<store::SessionStatus> goal = DeepestOtherOwnerGoal(active, session_id);
  // Other owners that have not reached a stage leave nothing to keep.
  if (!goal || ClampGoal(*goal) == 0) return store::SessionStatus::kCreated;
  return *goal;
}

base::Result<bool> IsSoleDeepestOwner(store::Store& store, std::string_view policy_id, std::string_view session_id) {
  VORN_ASSIGN_OR_RETURN(auto active, ListActiveOwners(store, policy_id));
  return base::Result<bool>(IsSoleDeepestOwner(active, session_id));
}

base::Result<std::optional<store::SessionStatus>> DeepestOtherOwnerGoal(store::Store& store,
                                                                       std::string_view policy_id,
                                                                       std::string_view session_id) {
  VORN_ASSIGN_OR_RETURN(auto active, ListActiveOwners(store, policy_id));
  return base::Result<std::optional<store::SessionStatus>>(DeepestOtherOwnerGoal(active, session_id));
}

base::Result<store::SessionStatus> GoalAfterRelease(store::Store& store, std::string_view policy_id,
                                                    std::string_view session_id) {
  VORN_ASSIGN_OR_RETURN(auto active, ListActiveOwners(store, policy_id));
  return base::Result<store::SessionStatus>(GoalAfterRelease(active, session_id));
}

}  // namespace vorn_policy::policy
