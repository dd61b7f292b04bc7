/*
 * Implements the opening steps shared by the session lifecycle bodies: reading a session row,
 * refusing a closed one, writing the row back, checking the owner list against the execution
 * order, opening a policy's turn, and looking up a policy's live row or catalog record. Each step
 * returns a Status or Result, so callers chain them with VORN_ASSIGN_OR_RETURN and
 * VORN_RETURN_IF_ERROR and stop at the first error. TouchSession and BeginPolicyTurn change the
 * caller's working copy of the row before writing it, which keeps that copy in step with what was
 * last written. BeginPolicyTurn sets the cursor to the policy whose turn starts, and TouchSession
 * clears it again.
 */
#include "sessions/session_frame.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace vorn_policy::sessions {

using base::Result;
using base::Status;

Result<store::SessionRow> ReadSessionRow(store::Store& store, const std::string& session_id) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::SessionRow> row, store.GetSession(session_id));
  // An absent row is not a store error, so it becomes SESSION_NOT_FOUND here rather than passing
  // through the macro.
  if (!row.has_value()) return Status(codes::kSessionNotFound, "session not found: " + session_id);
  return std::move(*row);
}

Result<store::SessionRow> ReadOpenSession(store::Store& store, const std::string& session_id,
                                          std::string_view closed_prefix) {
  VORN_ASSIGN_OR_RETURN(store::SessionRow row, ReadSessionRow(store, session_id));
  // Only the closed state is refused; every other state, including committed, passes.
  if (row.state == store::SessionState::kClosed) {
    return Status(codes::kSessionClosed, std::string(closed_prefix) + session_id);
  }
  return row;
}

Status TouchSession(store::Store& store, store::SessionRow& row) {
  // The caller's copy is changed before the write, so it already has a cleared cursor and a new
  // stamp even if UpdateSession fails.
  row.cursor_policy_id.reset();
  row.updated_at = base::NowUnixSeconds();
  return store.UpdateSession(row);
}

Status CheckSessionPolicySet(const std::vector<std::string>& owner_ids, const resources::Profile& order) {
  // Both checks are needed: matching sizes alone would accept owners {p1,p2} against order
  // {p1,p3}, which the loop then rejects as "missing policy_id: p3".
  if (owner_ids.size() != order.policies.size()) {
    return Status(codes::kInternalError, "session policy set mismatch: owners count != profile policies count");
  }
  for (const resources::ProfilePolicy& entry : order.policies) {
    // This is a linear search per entry, so the cost grows with owners × order.
    if (std::find(owner_ids.begin(), owner_ids.end(), entry.policy_id) == owner_ids.end()) {
      return Status(codes::kInternalError, "session policy set mismatch: missing policy_id: " + entry.policy_id);
    }
  }
  return base::OkStatus();
}

Status BeginPolicyTurn(store::Store& store, store::SessionRow& row, const std::string& policy_id,
                       const policy::ProgressEmitter& emitter, std::string_view running_text) {
  // The cursor is written before the "running" record is emitted, so a record that fails to send
  // leaves the row naming this policy.
  row.cursor_policy_id = policy_id;
  row.updated_at = base::NowUnixSeconds();
  VORN_RETURN_IF_ERROR(store.UpdateSession(row));
  return policy::EmitPolicyProgress(emitter, policy_id, "running", running_text);
}

Result<store::PolicyCurrentRow> ReadPolicyCurrentRow(store::Store& store, const std::string& policy_id,
                                                     std::string_view missing_prefix) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::PolicyCurrentRow> row, store.GetPolicyCurrent(policy_id));
  // Here a missing live row is an internal error, because an owned policy is expected to have one.
  if (!row.has_value()) return Status(codes::kInternalError, std::string(missing_prefix) + policy_id);
  return std::move(*row);
}

Result<const resources::Policy*> FindOrderedPolicy(const resources::Catalog& catalog, const std::string& policy_id) {
  auto found = catalog.policies.find(policy_id);
  if (found == catalog.policies.end()) {
    return Status(codes::kInternalError, "profile references missing policy_id: " + policy_id);
  }
  // The pointer points into the catalog, so the catalog must outlive every use of it.
  return &found->second;
}

Result<policy::ReconcileStepResult> ReconcileForSession(const PolicyWalk& walk, const std::string& policy_id,
                                                        store::SessionStatus goal, std::string_view source_action) {
  VORN_ASSIGN_OR_RETURN(const resources::Policy* policy, FindOrderedPolicy(walk.catalog, policy_id));
  // A default-constructed callback, so the reconcile reports no progress of its own.
  const policy::StageProgressCallback discard;
  return policy::ReconcilePolicy(
      {*policy, walk.store, goal, walk.monitor_running, discard, walk.session_id, source_action});
}

}  // namespace vorn_policy::sessions
