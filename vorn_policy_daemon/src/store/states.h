#pragma once

// The enumerations the store keeps by name: a policy's state, a session's
// state and the stage a session has reached. Each has one table of its
// stored names; a name, once written to a database, never changes. Pure
// functions, callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vorn_policy::store {

// Stored in policies_current.state; the numeric order is fixed.
enum class PolicyState : std::int32_t {
  kCreated = 0,
  kPreChecked,
  kPreCheckFailed,
  kBackedUp,
  kBackupFailed,
  kApplied,
  kApplyFailed,
  kVerified,
  kVerifyFailed,
  kCommitted,
  kMonitoredCommitted,
  kMonitoredApplied,
  kMonitorApplyFailed,
  kMonitorVerifyFailed,
  kRollbackFailed,
};

inline constexpr int kPolicyStateCount = 15;

// Stored in sessions.state.
enum class SessionState : std::int32_t {
  kOpen = 0,
  kCommitted = 1,
  kClosed = 2,
};

// Stored in sessions.stage_goal: the stage a session has reached; the
// numeric order is the stage order.
enum class SessionStatus : std::int32_t {
  kCreated = 0,
  kPreChecked = 1,
  kBackedUp = 2,
  kApplied = 3,
  kVerified = 4,
  kCommitted = 5,
  kMonitoredCommitted = 6,
};

inline constexpr int kSessionStatusCount = 7;

// The value's stored name; "UNKNOWN" for a value outside the enumeration.
std::string PolicyStateName(PolicyState state);
std::string SessionStateName(SessionState state);
std::string SessionStatusName(SessionStatus status);

// Exact, case-sensitive, untrimmed match against the stored names.
// Failures: INVALID_STATE "unknown policy state: <text>",
// INVALID_SESSION_STATE "unknown session state: <text>",
// INVALID_SESSION_STAGE_GOAL "unknown session stage_goal: <text>".
base::Result<PolicyState> ParsePolicyState(std::string_view text);
base::Result<SessionState> ParseSessionState(std::string_view text);
base::Result<SessionStatus> ParseSessionStatus(std::string_view text);

}  // namespace vorn_policy::store
