#include "policy/state_machine.h"

#include <array>
#include <cstddef>

namespace vorn_policy::policy {
namespace {

constexpr std::array<std::string_view, kPolicyActionCount> kActionNames = {
    "pre_check", "backup", "apply", "verify",         "commit",        "monitor",
    "rollback",  "close",  "query", "monitor_verify", "monitor_apply",
};

// One cell of the decision table, kept as small integers so the whole table
// is a constant array and a decision is two index operations.
struct Cell {
  Acceptance acceptance;
  bool peek_only;
  int on_success;  // -1: no next state
  int on_failure;
};

using S = store::PolicyState;

constexpr int N(S s) { return static_cast<int>(s); }

constexpr Cell Go(S success, S failure) { return Cell{Acceptance::kAccepted, false, N(success), N(failure)}; }
constexpr Cell kNoop{Acceptance::kAcceptedNoop, false, -1, -1};
constexpr Cell kRej{Acceptance::kRejected, false, -1, -1};
constexpr Cell kAcc{Acceptance::kAccepted, false, -1, -1};
constexpr Cell kPeek{Acceptance::kAccepted, true, -1, -1};

using Row = std::array<Cell, kPolicyActionCount>;

// Columns in PolicyAction order: pre_check, backup, apply, verify, commit,
// monitor, rollback, close, query, monitor_verify, monitor_apply.
constexpr Cell kRollback = Go(S::kCreated, S::kRollbackFailed);

constexpr std::array<Row, store::kPolicyStateCount> kTable = {{
    // CREATED
    {Go(S::kPreChecked, S::kPreCheckFailed), kRej, kRej, kRej, kRej, kRej, kNoop, kAcc, kAcc, kRej, kRej},
    // PRE_CHECKED
    {Go(S::kPreChecked, S::kPreCheckFailed), Go(S::kBackedUp, S::kBackupFailed), kRej, kRej, kRej, kRej,
     kRollback, kAcc, kAcc, kRej, kRej},
    // PRE_CHECK_FAILED
    {Go(S::kPreChecked, S::kPreCheckFailed), kRej, kRej, kRej, kRej, kRej, kRollback, kAcc, kAcc, kRej, kRej},
    // BACKED_UP
    {kRej, kNoop, Go(S::kApplied, S::kApplyFailed), kRej, kRej, kRej, kRollback, kAcc, kAcc, kRej, kRej},
    // BACKUP_FAILED
    {kRej, Go(S::kBackedUp, S::kBackupFailed), kRej, kRej, kRej, kRej, kRollback, kAcc, kAcc, kRej, kRej},
    // APPLIED
    {kRej, kRej, kNoop, Go(S::kVerified, S::kVerifyFailed), kRej, kRej, kRollback, kAcc, kAcc, kRej, kRej},
    // APPLY_FAILED
    {kRej, kRej, Go(S::kApplied, S::kApplyFailed), kRej, kRej, kRej, kRollback, kAcc, kAcc, kRej, kRej},
    // VERIFIED
    {kRej, kRej, kRej, kNoop, Go(S::kCommitted, S::kCommitted), kRej, kRollback, kAcc, kAcc, kRej, kRej},
    // VERIFY_FAILED
    {kRej, kRej, Go(S::kApplied, S::kApplyFailed), Go(S::kVerified, S::kVerifyFailed), kRej, kRej, kRollback, kAcc,
     kAcc, kRej, kRej},
    // COMMITTED
    {kNoop, kNoop, kNoop, kPeek, kNoop, Go(S::kMonitoredCommitted, S::kCommitted), kRollback, kAcc, kAcc, kRej,
     kRej},
    // MONITORED_COMMITTED
    {kNoop, kNoop, kNoop, kPeek, kNoop, kNoop, kRollback, kAcc, kAcc,
     Go(S::kMonitoredCommitted, S::kMonitorVerifyFailed), kRej},
    // MONITORED_APPLIED
    {kRej, kRej, kRej, Go(S::kMonitoredCommitted, S::kMonitorVerifyFailed), kRej, kRej, kRollback, kAcc, kAcc,
     Go(S::kMonitoredCommitted, S::kMonitorVerifyFailed), kRej},
    // MONITOR_APPLY_FAILED
    {kRej, kRej, Go(S::kMonitoredApplied, S::kApplyFailed), Go(S::kVerified, S::kVerifyFailed), kRej, kRej,
     kRollback, kAcc, kAcc, kRej, Go(S::kMonitoredApplied, S::kMonitorApplyFailed)},
    // MONITOR_VERIFY_FAILED
    {kRej, kRej, Go(S::kMonitoredApplied, S::kApplyFailed), Go(S::kVerified, S::kVerifyFailed), kRej, kRej,
     kRollback, kAcc, kAcc, kRej, Go(S::kMonitoredApplied, S::kMonitorApplyFailed)},
    // ROLLBACK_FAILED
    {kRej, kRej, kRej, kRej, kRej, kRej, kRollback, kAcc, kAcc, kRej, kRej},
}};

constexpr std::array<int, store::kPolicyStateCount> kStageRank = {
    0,  // CREATED
    1, 1,  // PRE_CHECKED, PRE_CHECK_FAILED
    2, 2,  // BACKED_UP, BACKUP_FAILED
    3, 3,  // APPLIED, APPLY_FAILED
    4, 4,  // VERIFIED, VERIFY_FAILED
    5, 5, 5, 5, 5,  // COMMITTED and the four monitor states
    3,  // ROLLBACK_FAILED: still has host changes to undo, like APPLIED
};

// Enumerations may hold any value of their underlying type; compare as
// unsigned so a negative number is out of range too.
bool StateInRange(store::PolicyState state) {
  return static_cast<std::uint32_t>(static_cast<int>(state)) < static_cast<std::uint32_t>(store::kPolicyStateCount);
}

bool ActionInRange(PolicyAction action) {
  return static_cast<std::uint32_t>(action) < static_cast<std::uint32_t>(kPolicyActionCount);
}

}  // namespace

std::string_view PolicyActionName(PolicyAction action) {
  if (!ActionInRange(action)) return "unknown";
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<PolicyAction> ParsePolicyAction(std::string_view name) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<PolicyAction>(i);
  }
  return std::nullopt;
}

std::string_view AcceptanceName(Acceptance acceptance) {
  switch (acceptance) {
    case Acceptance::kAccepted:
      return "accepted";
    case Acceptance::kAcceptedNoop:
      return "accepted_noop";
    case Acceptance::kRejected:
      return "rejected";
  }
  return "unknown";
}

TransitionDecision DecideTransition(store::PolicyState state, PolicyAction action) {
  TransitionDecision decision;
  if (action == PolicyAction::kQuery) {
    decision.acceptance = Acceptance::kAccepted;
    return decision;
  }
  if (!StateInRange(state) || !ActionInRange(action)) return decision;  // rejected
  const Cell& cell = kTable[static_cast<std::size_t>(state)][static_cast<std::size_t>(action)];
  decision.acceptance = cell.acceptance;
  decision.peek_only = cell.peek_only;
  if (cell.on_success >= 0) decision.next_state_on_success = static_cast<store::PolicyState>(cell.on_success);
  if (cell.on_failure >= 0) decision.next_state_on_failure = static_cast<store::PolicyState>(cell.on_failure);
  return decision;
}

int PolicyStageRank(store::PolicyState state) {
  if (!StateInRange(state)) return 0;
  return kStageRank[static_cast<std::size_t>(state)];
}

}  // namespace vorn_policy::policy
