#include "policy/policy_state.h"

#include <array>

namespace vorn_policy::policy {
namespace {

constexpr std::array<std::string_view, kPolicyStateCount> kNames = {
    "CREATED",        "PRE_CHECKED",         "PRE_CHECK_FAILED",    "BACKED_UP",
    "BACKUP_FAILED",  "APPLIED",             "APPLY_FAILED",        "VERIFIED",
    "VERIFY_FAILED",  "COMMITTED",           "MONITORED_COMMITTED", "MONITORED_APPLIED",
    "MONITOR_APPLY_FAILED", "MONITOR_VERIFY_FAILED", "ROLLBACK_FAILED",
};

}  // namespace

std::string PolicyStateName(PolicyState state) {
  const int i = static_cast<int>(state);
  if (i < 0 || i >= kPolicyStateCount) return "UNKNOWN";
  return std::string(kNames[static_cast<std::size_t>(i)]);
}

base::Result<PolicyState> ParsePolicyState(std::string_view text) {
  for (int i = 0; i < kPolicyStateCount; ++i) {
    if (kNames[static_cast<std::size_t>(i)] == text) return base::Result<PolicyState>(static_cast<PolicyState>(i));
  }
  return base::Status(codes::kInvalidState, "unknown policy state: " + std::string(text));
}

}  // namespace vorn_policy::policy
