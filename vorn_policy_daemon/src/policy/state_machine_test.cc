/*
 * Checks the policy state machine against a literal copy of its decision table, then checks inputs
 * outside both enumerations, the action and acceptance names, the stage ranks, and the stored
 * state names. Describe turns each decision into the table's text notation, so every cell is
 * compared as one string. A mismatch then prints in the same form as the expected table.
 */
#include "policy/state_machine.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn_policy::policy {
namespace {

// The whole decision table written out as text, one row per state in
// enumeration order and one column per action in enumeration order:
// "S/F" accepted with both next states, "noop", "rej", "acc" (accepted
// without next states) and "peek".
const std::array<std::array<const char*, 11>, 15> kExpected = {{
    // pre_check, backup, apply, verify, commit, monitor, rollback, close, query, monitor_verify, monitor_apply
    {"PRE_CHECKED/PRE_CHECK_FAILED", "rej", "rej", "rej", "rej", "rej", "noop", "acc", "acc", "rej", "rej"},
    {"PRE_CHECKED/PRE_CHECK_FAILED", "BACKED_UP/BACKUP_FAILED", "rej", "rej", "rej", "rej",
     "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej", "rej"},
    {"PRE_CHECKED/PRE_CHECK_FAILED", "rej", "rej", "rej", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc",
     "rej", "rej"},
    {"rej", "noop", "APPLIED/APPLY_FAILED", "rej", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej",
     "rej"},
    {"rej", "BACKED_UP/BACKUP_FAILED", "rej", "rej", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej",
     "rej"},
    {"rej", "rej", "noop", "VERIFIED/VERIFY_FAILED", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej",
     "rej"},
    {"rej", "rej", "APPLIED/APPLY_FAILED", "rej", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej",
     "rej"},
    {"rej", "rej", "rej", "noop", "COMMITTED/COMMITTED", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej",
     "rej"},
    {"rej", "rej", "APPLIED/APPLY_FAILED", "VERIFIED/VERIFY_FAILED", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc",
     "acc", "rej", "rej"},
    {"noop", "noop", "noop", "peek", "noop", "MONITORED_COMMITTED/COMMITTED", "CREATED/ROLLBACK_FAILED", "acc",
     "acc", "rej", "rej"},
    {"noop", "noop", "noop", "peek", "noop", "noop", "CREATED/ROLLBACK_FAILED", "acc", "acc",
     "MONITORED_COMMITTED/MONITOR_VERIFY_FAILED", "rej"},
    {"rej", "rej", "rej", "MONITORED_COMMITTED/MONITOR_VERIFY_FAILED", "rej", "rej", "CREATED/ROLLBACK_FAILED",
     "acc", "acc", "MONITORED_COMMITTED/MONITOR_VERIFY_FAILED", "rej"},
    {"rej", "rej", "MONITORED_APPLIED/APPLY_FAILED", "VERIFIED/VERIFY_FAILED", "rej", "rej",
     "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej", "MONITORED_APPLIED/MONITOR_APPLY_FAILED"},
    {"rej", "rej", "MONITORED_APPLIED/APPLY_FAILED", "VERIFIED/VERIFY_FAILED", "rej", "rej",
     "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej", "MONITORED_APPLIED/MONITOR_APPLY_FAILED"},
    {"rej", "rej", "rej", "rej", "rej", "rej", "CREATED/ROLLBACK_FAILED", "acc", "acc", "rej", "rej"},
}};

// Writes a decision in the notation of kExpected so a mismatch reads like
// the table itself.
std::string Describe(const TransitionDecision& d) {
  switch (d.acceptance) {
    case Acceptance::kRejected:
      // A rejected or noop decision that carries a peek flag or a next state prints with "+extra".
      // Such a cell therefore cannot pass as plain "rej" or "noop".
      return d.peek_only || d.next_state_on_success || d.next_state_on_failure ? "rej+extra" : "rej";
    case Acceptance::kAcceptedNoop:
      return d.peek_only || d.next_state_on_success || d.next_state_on_failure ? "noop+extra" : "noop";
    case Acceptance::kAccepted:
      break;
  }
  // Peek is tested before the next states, so a peek decision that would also store a state shows
  // up as "peek+extra".
  if (d.peek_only) return d.next_state_on_success || d.next_state_on_failure ? "peek+extra" : "peek";
  if (!d.next_state_on_success && !d.next_state_on_failure) return "acc";
  // A decision with only one next state prints "-" for the other side, for example "COMMITTED/-".
  // No expected text matches that, so the test fails.
  return (d.next_state_on_success ? store::PolicyStateName(*d.next_state_on_success) : std::string("-")) + "/" +
         (d.next_state_on_failure ? store::PolicyStateName(*d.next_state_on_failure) : std::string("-"));
}

TEST(StateMachineTest, DecisionTableCellByCell) {
  // The loops run over the store's and the action enumeration's counts, so kExpected's fixed 15
  // and 11 must be kept equal to them when a state or action is added.
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    for (int a = 0; a < kPolicyActionCount; ++a) {
      const auto state = static_cast<store::PolicyState>(s);
      const auto action = static_cast<PolicyAction>(a);
      // The streamed names tell which row and column failed, since the loop indices are not
      // printed.
      EXPECT_EQ(Describe(DecideTransition(state, action)), kExpected[s][a])
          << store::PolicyStateName(state) << " x " << PolicyActionName(action);
    }
  }
}

TEST(StateMachineTest, OutOfRangeValues) {
  // query is checked before the state: accepted even for unknown states.
  for (int s : {15, 16, 1000, -1}) {
    // -1 is out of range because the state check compares as unsigned. 15 and 16 are the first
    // values past the last state.
    const auto state = static_cast<store::PolicyState>(s);
    EXPECT_EQ(Describe(DecideTransition(state, PolicyAction::kQuery)), "acc") << s;
    for (int a = 0; a < kPolicyActionCount; ++a) {
      // Query is skipped because DecideTransition accepts it before any range check, as asserted
      // just above.
      if (a == static_cast<int>(PolicyAction::kQuery)) continue;
      EXPECT_EQ(Describe(DecideTransition(state, static_cast<PolicyAction>(a))), "rej") << s << " " << a;
    }
  }
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    // 11 and 12 lie just past the last action, and 0xFFFFFFFF is the largest value of the 32-bit
    // underlying type.
    for (std::uint32_t a : {11u, 12u, 0xFFFFFFFFu}) {
      EXPECT_EQ(Describe(DecideTransition(static_cast<store::PolicyState>(s), static_cast<PolicyAction>(a))), "rej");
    }
  }
}

TEST(StateMachineTest, Names) {
  const std::vector<std::string> actions = {"pre_check", "backup",   "apply", "verify",         "commit",
                                            "monitor",   "rollback", "close", "query",          "monitor_verify",
                                            "monitor_apply"};
  for (int a = 0; a < kPolicyActionCount; ++a) {
    EXPECT_EQ(PolicyActionName(static_cast<PolicyAction>(a)), actions[a]);
    EXPECT_EQ(ParsePolicyAction(actions[a]), static_cast<PolicyAction>(a));
  }
  EXPECT_EQ(PolicyActionName(static_cast<PolicyAction>(11)), "unknown");
  // Matching is exact and case-sensitive: "apply" parses but "Apply" does not.
  EXPECT_FALSE(ParsePolicyAction("Apply").has_value());
  EXPECT_FALSE(ParsePolicyAction("").has_value());
  // PolicyActionName returns "unknown" for a bad value, but that text never parses back into an
  // action.
  EXPECT_FALSE(ParsePolicyAction("unknown").has_value());

  EXPECT_EQ(AcceptanceName(Acceptance::kAccepted), "accepted");
  EXPECT_EQ(AcceptanceName(Acceptance::kAcceptedNoop), "accepted_noop");
  EXPECT_EQ(AcceptanceName(Acceptance::kRejected), "rejected");
  // 3 is one past the last acceptance value, so it hits the fallback after the switch.
  EXPECT_EQ(AcceptanceName(static_cast<Acceptance>(3)), "unknown");
}

TEST(StateMachineTest, StageRank) {
  // Indexed by state number in enumeration order. The run of five 5s covers COMMITTED through
  // MONITOR_VERIFY_FAILED.
  const std::vector<int> ranks = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5, 5, 3};
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    EXPECT_EQ(PolicyStageRank(static_cast<store::PolicyState>(s)), ranks[s]) << store::PolicyStateName(static_cast<store::PolicyState>(s));
  }
  EXPECT_EQ(PolicyStageRank(static_cast<store::PolicyState>(15)), 0);
  // A negative value is out of range under the unsigned comparison, so it ranks 0 like 15.
  EXPECT_EQ(PolicyStageRank(static_cast<store::PolicyState>(-3)), 0);
}

TEST(StateMachineTest, StoredStateNames) {
  // Stored names are upper-case, so the lower-case "created" is refused with INVALID_STATE.
  auto bad = store::ParsePolicyState("created");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), "INVALID_STATE");
  EXPECT_EQ(bad.status().message(), "unknown policy state: created");
  auto empty = store::ParsePolicyState("");
  // The message appends the input as given, so an empty name leaves it ending in ": ".
  EXPECT_EQ(empty.status().message(), "unknown policy state: ");
  // The stored-name fallback is upper-case "UNKNOWN", unlike the lower-case "unknown" of the
  // action names.
  EXPECT_EQ(store::PolicyStateName(static_cast<store::PolicyState>(15)), "UNKNOWN");
  for (int s = 0; s < store::kPolicyStateCount; ++s) {
    auto parsed = store::ParsePolicyState(store::PolicyStateName(static_cast<store::PolicyState>(s)));
    // ASSERT stops the test here, before the failed result is dereferenced below.
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, static_cast<store::PolicyState>(s));
  }
}

}  // namespace
}  // namespace vorn_policy::policy
