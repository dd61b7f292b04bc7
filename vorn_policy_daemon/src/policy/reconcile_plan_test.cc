/*
 * Checks the planner against a full table of expected plans for every state and goal. It then
 * walks each plan through DecideTransition to show that every step is accepted and the walk ends
 * in the goal's state. It finally covers clamping, unknown states and the two append helpers.
 * Expand turns the compact table cells into plans so the table stays readable.
 */
#include "policy/reconcile_plan.h"

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/state_machine.h"

namespace vorn_policy::policy {
namespace {

using store::SessionStatus;

// Must stay in rank order: Expand takes a "x..y" range as everything between the two names in this
// list.
const std::vector<std::string> kStages = {"pre_check", "backup", "apply", "verify", "commit", "monitor"};

// Expands the table notation: comma-separated names, where "x..y" stands
// for the stage actions from x to y in rank order and "-" for no action.
ReconcilePlan Expand(const std::string& cell) {
  ReconcilePlan plan;
  if (cell == "-") return plan;
  std::stringstream in(cell);
  std::string item;
  // Each comma-separated item is either a plain action name, copied as is, or a range such as
  // "backup..verify", which gives backup, apply, verify.
  while (std::getline(in, item, ',')) {
    const auto dots = item.find("..");
    if (dots == std::string::npos) {
      plan.push_back(item);
      continue;
    }
    const std::string from = item.substr(0, dots);
    const std::string to = item.substr(dots + 2);
    bool inside = false;
    // Copying starts at the first name and stops after the second; a range whose first name is not
    // listed here adds nothing.
    for (const auto& s : kStages) {
      if (s == from) inside = true;
      if (inside) plan.push_back(s);
      if (s == to) break;
    }
  }
  return plan;
}

// Rows: states in enumeration order; columns: goals CREATED..MONITORED_COMMITTED.
const std::array<std::array<const char*, 7>, 15> kPlans = {{
    {"-", "pre_check", "pre_check,backup", "pre_check..apply", "pre_check..verify", "pre_check..commit",
     "pre_check..monitor"},
    {"rollback", "-", "backup", "backup,apply", "backup..verify", "backup..commit", "backup..monitor"},
    {"rollback", "pre_check", "pre_check,backup", "pre_check..apply", "pre_check..verify", "pre_check..commit",
     "pre_check..monitor"},
    {"rollback", "rollback,pre_check", "-", "apply", "apply,verify", "apply..commit", "apply..monitor"},
    {"rollback", "rollback,pre_check", "backup", "backup,apply", "backup..verify", "backup..commit",
     "backup..monitor"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "-", "verify", "verify,commit",
     "verify..monitor"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "apply", "apply,verify", "apply..commit",
     "apply..monitor"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply", "-", "commit",
     "commit,monitor"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply", "verify",
     "verify,commit", "verify..monitor"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply",
     "rollback,pre_check..verify", "-", "monitor"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply",
     "rollback,pre_check..verify", "rollback,pre_check..commit", "-"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply",
     "rollback,pre_check..verify", "rollback,pre_check..commit", "monitor_verify"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply",
     "rollback,pre_check..verify", "rollback,pre_check..commit", "monitor_apply,monitor_verify"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply",
     "rollback,pre_check..verify", "rollback,pre_check..commit", "monitor_apply,monitor_verify"},
    {"rollback", "rollback,pre_check", "rollback,pre_check,backup", "rollback,pre_check..apply",
     "rollback,pre_check..verify", "rollback,pre_check..commit", "rollback,pre_check..monitor"},
}};

// Row s is the state numbered s and column g the goal numbered g, so the table must list the
// states in the enumeration's order.
TEST(ReconcilePlanTest, PlanForEveryStateAndGoal) {
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    for (int g = 0; g <= 6; ++g) {
      const auto state = static_cast<store::PolicyState>(s);
      EXPECT_EQ(PlanReconcileActions(state, static_cast<SessionStatus>(g)), Expand(kPlans[s][g]))
          << store::PolicyStateName(state) << " -> goal " << g;
    }
  }
}

// The policy state that stands for a session goal once reached.
store::PolicyState StateOfGoal(int goal) {
  // Goal numbers 0..6 map onto the non-failed state of each rank; callers pass only 0..6.
  constexpr std::array<store::PolicyState, 7> kStates = {
      store::PolicyState::kCreated,  store::PolicyState::kPreChecked, store::PolicyState::kBackedUp,          store::PolicyState::kApplied,
      store::PolicyState::kVerified, store::PolicyState::kCommitted,   store::PolicyState::kMonitoredCommitted};
  return kStates[static_cast<std::size_t>(goal)];
}

// Walking each plan through the state machine with every action succeeding:
// every step must be a real run (never a no-op or a rejection) and the walk
// must end in the goal's state. This is what keeps the planner and the
// decision table in step with each other.
TEST(ReconcilePlanTest, SuccessPathsAreAcceptedAndReachTheGoal) {
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    for (int g = 0; g <= 6; ++g) {
      store::PolicyState state = static_cast<store::PolicyState>(s);
      for (const std::string& name : PlanReconcileActions(state, static_cast<SessionStatus>(g))) {
        const auto action = ParsePolicyAction(name);
        ASSERT_TRUE(action.has_value()) << name;
        // A rejection or a missing success state fails at once, naming the start state, the goal,
        // the action and the state the walk had reached.
        const TransitionDecision d = DecideTransition(state, *action);
        ASSERT_EQ(d.acceptance, Acceptance::kAccepted)
            << store::PolicyStateName(static_cast<store::PolicyState>(s)) << " goal " << g << ": " << name << " in "
            << store::PolicyStateName(state);
        ASSERT_TRUE(d.next_state_on_success.has_value()) << name;
        state = *d.next_state_on_success;
      }
      // An empty plan leaves the start state unchanged, so this also checks that only the goal's
      // own state plans nothing.
      EXPECT_EQ(state, StateOfGoal(g)) << store::PolicyStateName(static_cast<store::PolicyState>(s)) << " goal " << g;
    }
  }
}

TEST(ReconcilePlanTest, OutOfRangeInputs) {
  EXPECT_EQ(ClampGoal(6), 6);
  EXPECT_EQ(ClampGoal(1), 1);
  EXPECT_EQ(ClampGoal(7), 0);
  EXPECT_EQ(ClampGoal(-1), 0);
  EXPECT_EQ(ClampGoal(0), 0);
  // A goal outside the seven statuses counts as CREATED.
  EXPECT_EQ(PlanReconcileActions(store::PolicyState::kApplied, static_cast<SessionStatus>(7)), ReconcilePlan{"rollback"});
  EXPECT_EQ(PlanReconcileActions(store::PolicyState::kCreated, static_cast<SessionStatus>(-2)), ReconcilePlan{});
  // An unknown state has come nowhere and plans nothing.
  EXPECT_EQ(ReconcileReachedRank(static_cast<store::PolicyState>(15)), 0);
  EXPECT_EQ(PlanReconcileActions(static_cast<store::PolicyState>(15), SessionStatus::kMonitoredCommitted),
            ReconcilePlan{});
  // The planner ranks the monitor states beyond COMMITTED, unlike the stage rank.
  EXPECT_EQ(ReconcileReachedRank(store::PolicyState::kMonitoredApplied), 6);
  EXPECT_EQ(PolicyStageRank(store::PolicyState::kMonitoredApplied), 5);
  // ROLLBACK_FAILED ranks as APPLIED, but its plans begin with rollback through the explicit state
  // check, not through this rank.
  EXPECT_EQ(ReconcileReachedRank(store::PolicyState::kRollbackFailed), 3);
}

TEST(ReconcilePlanTest, AppendHelpers) {
  ReconcilePlan plan;
  // PRE_CHECKED lies before backup, so nothing is added; VERIFIED then adds backup through verify.
  AppendActionsFromBackup(plan, SessionStatus::kPreChecked);
  EXPECT_TRUE(plan.empty());
  AppendActionsFromBackup(plan, SessionStatus::kVerified);
  EXPECT_EQ(plan, (ReconcilePlan{"backup", "apply", "verify"}));
  plan.clear();
  AppendActionsFromPreCheck(plan, SessionStatus::kCreated);
  EXPECT_TRUE(plan.empty());
  // Only pre_check is added, because AppendActionsFromBackup adds nothing for goal 1.
  AppendActionsFromPreCheck(plan, SessionStatus::kPreChecked);
  EXPECT_EQ(plan, ReconcilePlan{"pre_check"});
}

}  // namespace
}  // namespace vorn_policy::policy
