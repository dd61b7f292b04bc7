#pragma once

// Result records of the session lifecycle bodies. Each body receives its
// record first and fills it; the dispatcher copies its status into the
// final packet and renders the rest with the matching view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "resources/catalog.h"

namespace vorn_policy::sessions {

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
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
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

// The members every answer of a walk over the session's policies shares.
struct SessionWalkResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string session_id;
  std::int64_t policies_total = 0;
  std::optional<std::string> failed_policy_id;  // the first policy that failed
};

// Pre-check, backup, apply and rollback.
struct SessionStageResult : SessionWalkResult {
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t noop = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> failed_policy_ids;
};

struct SessionVerifyResult : SessionWalkResult {
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t unknown = 0;
  std::int64_t noop = 0;
  std::int64_t skipped = 0;
  std::int64_t peek = 0;
  std::vector<std::string> failed_policy_ids;
  std::optional<std::string> verify_result;
};

struct SessionCommitResult : SessionWalkResult {
  std::int64_t succeeded = 0;
  std::int64_t noop = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> failed_policy_ids;
};

struct SessionMonitorResult : SessionWalkResult {
  std::int64_t attached = 0;
  std::int64_t noop = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> failed_policy_ids;
};

struct SessionCloseResult : SessionWalkResult {
  std::int64_t released = 0;
  std::int64_t closed = 0;
  std::int64_t rollback_succeeded = 0;
  std::int64_t rollback_not_needed = 0;
  std::int64_t no_rollback = 0;
  std::int64_t failed = 0;
};

// A fresh record of type R that a walk over policies_total policies starts
// from: a success until a policy or a step says otherwise.
template <typename R>
void StartSessionWalk(R& result, const std::string& session_id, std::string_view message,
                      std::size_t policies_total) {
  result = R{};
  result.status = base::OkStatus(std::string(message));
  result.session_id = session_id;
  result.policies_total = static_cast<std::int64_t>(policies_total);
}

// A fresh record of type R with only the failure fields set. Each early end
// of a body goes through this, so no count or failed-policy entry gathered
// before the failure survives it.
template <typename R>
void ResetSessionResultToFailure(R& result, std::string session_id, base::Status failure) {
  result = R{};
  result.status = std::move(failure);
  result.session_id = std::move(session_id);
}

// Names a policy as failed: the first one stays in failed_policy_id, every
// one is listed in failed_policy_ids.
template <typename R>
void ListFailedPolicy(R& result, const std::string& policy_id) {
  if (!result.failed_policy_id.has_value()) result.failed_policy_id = policy_id;
  result.failed_policy_ids.push_back(policy_id);
}

}  // namespace vorn_policy::sessions
