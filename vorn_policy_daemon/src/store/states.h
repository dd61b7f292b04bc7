#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace vorn_policy::policy {

// Stored by name in policies_current.state; the numeric order is fixed.
enum class PolicyState : int {
  CREATED = 0,
  PRE_CHECKED,
  PRE_CHECK_FAILED,
  BACKED_UP,
  BACKUP_FAILED,
  APPLIED,
  APPLY_FAILED,
  VERIFIED,
  VERIFY_FAILED,
  COMMITTED,
  MONITORED_COMMITTED,
  MONITORED_APPLIED,
  MONITOR_APPLY_FAILED,
  MONITOR_VERIFY_FAILED,
  ROLLBACK_FAILED,
};

inline constexpr int kPolicyStateCount = 15;

// The state's name; "UNKNOWN" for a value outside the enumeration.
std::string PolicyStateName(PolicyState state);

// Exact, case-sensitive match of a stored name.
base::Result<PolicyState> ParsePolicyState(std::string_view text);

}  // namespace vorn_policy::policy
