#pragma once

// The per-policy state machine: which action may run in which state, and the
// state stored after it succeeds or fails. Pure functions, no memory, no
// locks; both the request thread and the monitor thread call them freely.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/states.h"

namespace vorn_policy::policy {

// The name of each action is what a policy script receives as VORN_ACTION
// and what events record; the numbers are used only in memory.
enum class PolicyAction : std::uint32_t {
  kPreCheck = 0,
  kBackup = 1,
  kApply = 2,
  kVerify = 3,
  kCommit = 4,
  kMonitor = 5,
  kRollback = 6,
  kClose = 7,
  kQuery = 8,
  kMonitorVerify = 9,
  kMonitorApply = 10,
};

inline constexpr int kPolicyActionCount = 11;

enum class Acceptance : std::uint32_t {
  kAccepted = 0,      // the action runs; its outcome picks the next state
  kAcceptedNoop = 1,  // already done in this state: nothing runs, state stays
  kRejected = 2,      // not allowed in this state: nothing runs
};

struct TransitionDecision {
  Acceptance acceptance = Acceptance::kRejected;
  // Run the script and report its outcome, but store no new state.
  bool peek_only = false;
  std::optional<store::PolicyState> next_state_on_success;
  std::optional<store::PolicyState> next_state_on_failure;
};

// "pre_check" ... "monitor_apply"; "unknown" for a value outside the
// enumeration. Constant texts.
std::string_view PolicyActionName(PolicyAction action);

// The action whose name is exactly `name`; nothing for any other text.
std::optional<PolicyAction> ParsePolicyAction(std::string_view name);

// "accepted", "accepted_noop", "rejected"; "unknown" otherwise.
std::string_view AcceptanceName(Acceptance acceptance);

// Total over every pair of 32-bit values: query is accepted in any state
// (even an unknown one), any other action in an unknown state is rejected,
// and an unknown action is rejected everywhere.
TransitionDecision DecideTransition(store::PolicyState state, PolicyAction action);

// How far a state has come along the stages: CREATED 0 .. 5 for the
// committed and monitor states; ROLLBACK_FAILED ranks with APPLIED (3); an
// unknown value ranks 0.
int PolicyStageRank(store::PolicyState state);

}  // namespace vorn_policy::policy
