#pragma once

// Result records of the session lifecycle bodies. Each body receives its
// record first and fills it; the dispatcher copies ok/code/message into the
// final packet and renders the rest with the matching view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "resources/catalog.h"

namespace vorn_policy::service {

// One binding as the create answer lists it.
struct SessionBindingSummary {
  std::string policy_id;
  std::string desired_signature;  // the signature in effect for the session
  bool created_new = false;
};

// A policy whose stored parameters the new session adopts.
struct ParamsAdjustment {
  std::string policy_id;
  base::Json requested_configured;
  base::Json adjusted_configured;
  std::string reason;
};

// The policy that blocks a creation.
struct ParamsConflict {
  std::string policy_id;
  std::string existing_signature;
  std::string existing_configured;
  std::string requested_signature;
  std::string requested_configured;
};

struct SessionCreateResult {
  bool ok = false;
  std::string code;
  std::string message;
  std::string session_id;
  std::vector<std::string> target_ids;
  std::vector<std::string> profile_ids;
  std::vector<std::string> policy_ids;
  std::vector<SessionBindingSummary> bindings;
  bool requires_confirmation = false;
  std::string plan_signature;
  std::vector<ParamsAdjustment> adjustments;
  std::vector<ParamsConflict> conflicts;
  std::vector<resources::Issue> resource_issues;
};

// Pre-check, backup, apply and rollback.
struct SessionStageResult {
  bool ok = false;
  std::string code;
  std::string message;
  std::string session_id;
  std::int64_t policies_total = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t noop = 0;
  std::int64_t skipped = 0;
  std::optional<std::string> failed_policy_id;
  std::vector<std::string> failed_policy_ids;
};

struct SessionVerifyResult {
  bool ok = false;
  std::string code;
  std::string message;
  std::string session_id;
  std::int64_t policies_total = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t unknown = 0;
  std::int64_t noop = 0;
  std::int64_t skipped = 0;
  std::int64_t peek = 0;
  std::optional<std::string> failed_policy_id;
  std::vector<std::string> failed_policy_ids;
  std::optional<std::string> verify_result;
};

struct SessionCommitResult {
  bool ok = false;
  std::string code;
  std::string message;
  std::string session_id;
  std::int64_t policies_total = 0;
  std::int64_t succeeded = 0;
  std::int64_t noop = 0;
  std::int64_t skipped = 0;
  std::optional<std::string> failed_policy_id;
  std::vector<std::string> failed_policy_ids;
};

struct SessionMonitorResult {
  bool ok = false;
  std::string code;
  std::string message;
  std::string session_id;
  std::int64_t policies_total = 0;
  std::int64_t attached = 0;
  std::int64_t noop = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::optional<std::string> failed_policy_id;
  std::vector<std::string> failed_policy_ids;
};

struct SessionCloseResult {
  bool ok = false;
  std::string code;
  std::string message;
  std::string session_id;
  std::int64_t policies_total = 0;
  std::int64_t released = 0;
  std::int64_t closed = 0;
  std::int64_t rollback_succeeded = 0;
  std::int64_t rollback_not_needed = 0;
  std::int64_t no_rollback = 0;
  std::int64_t failed = 0;
  std::optional<std::string> failed_policy_id;
};

// Each early end of a body goes through one of these, so no count or
// failed-policy entry gathered before the failure survives it.
void SetSessionStageFailure(SessionStageResult& result, std::string session_id, std::string code,
                            std::string message);
void SetSessionVerifyFailure(SessionVerifyResult& result, std::string session_id, std::string code,
                             std::string message);
void SetSessionCommitFailure(SessionCommitResult& result, std::string session_id, std::string code,
                             std::string message);
void SetSessionMonitorFailure(SessionMonitorResult& result, std::string session_id, std::string code,
                              std::string message);
void SetSessionCloseFailure(SessionCloseResult& result, std::string session_id, std::string code,
                            std::string message);

}  // namespace vorn_policy::service
