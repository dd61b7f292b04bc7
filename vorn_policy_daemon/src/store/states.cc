/*
 * Maps the three store enumerations to and from their stored names through one constant table
 * each, where an enumerator's numeric value is its index in the table. Naming widens the value to
 * a 64-bit integer and indexes the table. Parsing searches the table for an exact match and casts
 * the found index back to the enumeration. The public functions only choose the table, the error
 * code and the message prefix.
 */
#include "store/states.h"

#include <array>
#include <cstddef>

namespace vorn_policy::store {
namespace {

constexpr std::array<std::string_view, kPolicyStateCount> kPolicyStateNames = {
    "CREATED",       "PRE_CHECKED",         "PRE_CHECK_FAILED",  "BACKED_UP",
    "BACKUP_FAILED", "APPLIED",             "APPLY_FAILED",      "VERIFIED",
    "VERIFY_FAILED", "COMMITTED",           "MONITORED_COMMITTED", "MONITORED_APPLIED",
    "MONITOR_APPLY_FAILED", "MONITOR_VERIFY_FAILED", "ROLLBACK_FAILED",
};
constexpr std::array<std::string_view, 3> kSessionStateNames = {"OPEN", "COMMITTED", "CLOSED"};
constexpr std::array<std::string_view, kSessionStatusCount> kSessionStatusNames = {
    "CREATED", "PRE_CHECKED", "BACKED_UP", "APPLIED", "VERIFIED", "COMMITTED", "MONITORED_COMMITTED"};

// Enumerations may hold any value of their underlying type; a negative one
// is out of range too.
template <typename Enum, std::size_t N>
std::string NameOf(Enum value, const std::array<std::string_view, N>& names) {
  // Widening to int64 keeps the sign, so a value of -1 fails the first test instead of wrapping to
  // a huge size_t index.
  const auto index = static_cast<std::int64_t>(value);
  // Any index from N up, such as 3 for SessionState, also names as UNKNOWN.
  if (index < 0 || index >= static_cast<std::int64_t>(N)) return "UNKNOWN";
  return std::string(names[static_cast<std::size_t>(index)]);
}

template <typename Enum, std::size_t N>
base::Result<Enum> Parse(std::string_view text, const std::array<std::string_view, N>& names,
                         std::string_view code, std::string_view what) {
  // Each table's names are distinct, so at most one entry matches. The comparison is byte for
  // byte, so case and whitespace must agree exactly.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  // With no match, the error carries the given code and the prefix followed by the text as given,
  // e.g. "unknown session state: open".
  return base::Status(code, std::string(what) + std::string(text));
}

}  // namespace

std::string PolicyStateName(PolicyState state) { return NameOf(state, kPolicyStateNames); }
std::string SessionStateName(SessionState state) { return NameOf(state, kSessionStateNames); }
std::string SessionStatusName(SessionStatus status) { return NameOf(status, kSessionStatusNames); }

base::Result<PolicyState> ParsePolicyState(std::string_view text) {
  return Parse<PolicyState>(text, kPolicyStateNames, codes::kInvalidState, "unknown policy state: ");
}

base::Result<SessionState> ParseSessionState(std::string_view text) {
  return Parse<SessionState>(text, kSessionStateNames, codes::kInvalidSessionState, "unknown session state: ");
}

base::Result<SessionStatus> ParseSessionStatus(std::string_view text) {
  return Parse<SessionStatus>(text, kSessionStatusNames, codes::kInvalidSessionStageGoal,
                              "unknown session stage_goal: ");
}

}  // namespace vorn_policy::store
