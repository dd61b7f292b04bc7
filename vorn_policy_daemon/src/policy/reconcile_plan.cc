/*
 * Turns a policy's stored state and a session goal into the ordered action names a reconcile runs.
 * The goal is clamped into 0..6 and the state mapped to a reached rank through a fixed table.
 * PlanReconcileActions compares the two: it either starts over with "rollback" plus the pre_check
 * chain up to the goal, or lets PlanForwardActions resume from the stage the state stands at or
 * failed in.
 */
#include "policy/reconcile_plan.h"

#include <array>
#include <cstddef>

namespace vorn_policy::policy {
namespace {

// Stage actions by rank; rank r reaches the session status numbered r.
constexpr std::array<const char*, 7> kStageActionByRank = {nullptr,  "pre_check", "backup", "apply",
                                                           "verify", "commit",    "monitor"};

// Indexed by the PolicyState number, so the entries must follow the enumeration. A failed state
// ranks as the stage it attempted: PRE_CHECK_FAILED ranks 1, so goal PRE_CHECKED plans a fresh
// pre_check rather than a rollback.
constexpr std::array<int, store::kPolicyStateCount> kReachedRank = {
    0,              // CREATED
    1, 1,           // PRE_CHECKED, PRE_CHECK_FAILED
    2, 2,           // BACKED_UP, BACKUP_FAILED
    3, 3,           // APPLIED, APPLY_FAILED
    4, 4,           // VERIFIED, VERIFY_FAILED
    5,              // COMMITTED
    6, 6, 6, 6,     // the four monitor states
    3,              // ROLLBACK_FAILED
};

// Appends the stage actions of ranks first..last in rank order.
void AppendRanks(ReconcilePlan& plan, int first, int last) {
  // When first > last, as for goal 0 from CREATED, nothing is appended; first is at least 1 in
  // every call here.
  for (int r = first; r <= last; ++r) plan.emplace_back(kStageActionByRank[static_cast<std::size_t>(r)]);
}

}  // namespace

std::int32_t ClampGoal(std::int32_t goal) { return goal >= 1 && goal <= 6 ? goal : 0; }

int ReconcileReachedRank(store::PolicyState state) {
  // Going through an unsigned value turns a negative state number into a large one, so the one
  // bound check sends both kinds to rank 0.
  const auto i = static_cast<std::uint32_t>(static_cast<int>(state));
  if (i >= static_cast<std::uint32_t>(store::kPolicyStateCount)) return 0;
  return kReachedRank[i];
}

void AppendActionsFromBackup(ReconcilePlan& plan, store::SessionStatus goal) {
  const std::int32_t g = static_cast<std::int32_t>(goal);
  if (g < 2 || g > 6) return;
  AppendRanks(plan, 2, g);
}

void AppendActionsFromPreCheck(ReconcilePlan& plan, store::SessionStatus goal) {
  if (ClampGoal(goal) == 0) return;
  plan.emplace_back("pre_check");
  AppendActionsFromBackup(plan, goal);
}

ReconcilePlan PlanForwardActions(store::PolicyState state, store::SessionStatus goal) {
  const int g = ClampGoal(goal);
  ReconcilePlan plan;
  // A failed state resumes at its own stage: APPLY_FAILED with goal COMMITTED appends ranks 3..5,
  // that is apply, verify, commit. A value outside the enumeration matches no case and plans
  // nothing.
  switch (state) {
    case store::PolicyState::kCreated:
    case store::PolicyState::kPreCheckFailed:
      AppendRanks(plan, 1, g);
      break;
    case store::PolicyState::kPreChecked:
    case store::PolicyState::kBackupFailed:
      AppendRanks(plan, 2, g);
      break;
    case store::PolicyState::kBackedUp:
    case store::PolicyState::kApplyFailed:
      AppendRanks(plan, 3, g);
      break;
    case store::PolicyState::kApplied:
    case store::PolicyState::kVerifyFailed:
      AppendRanks(plan, 4, g);
      break;
    case store::PolicyState::kVerified:
      AppendRanks(plan, 5, g);
      break;
    case store::PolicyState::kCommitted:
      if (g == 6) plan.emplace_back("monitor");
      break;
    case store::PolicyState::kMonitoredCommitted:
      break;
    case store::PolicyState::kMonitoredApplied:
      if (g == 6) plan.emplace_back("monitor_verify");
      break;
    case store::PolicyState::kMonitorApplyFailed:
    case store::PolicyState::kMonitorVerifyFailed:
      if (g == 6) {
        plan.emplace_back("monitor_apply");
        plan.emplace_back("monitor_verify");
      }
      break;
    case store::PolicyState::kRollbackFailed:
      plan.emplace_back("rollback");
      AppendActionsFromPreCheck(plan, goal);
      break;
  }
  return plan;
}

ReconcilePlan PlanReconcileActions(store::PolicyState state, store::SessionStatus goal) {
  const int reached = ReconcileReachedRank(state);
  // Example: BACKED_UP ranks 2 and goal PRE_CHECKED is 1, so 1 < 2 gives rollback, pre_check. The
  // monitor states rank 6, so every goal below 6 rolls them back.
  if (ClampGoal(goal) < reached || state == store::PolicyState::kRollbackFailed) {
    ReconcilePlan plan{"rollback"};
    AppendActionsFromPreCheck(plan, goal);
    return plan;
  }
  return PlanForwardActions(state, goal);
}

}  // namespace vorn_policy::policy
