/*
 * Carries out sessions.rollback. It checks that the session is open, loads the catalog, reads the
 * state of every owned policy and gates on those states, then walks the session's execution order
 * backwards. A policy this session is not the sole deepest owner of only gets an owner_keep event
 * and a noop count. Otherwise the policy is reconciled to the goal left once this session releases
 * it, and a reconcile event records ok or failed. Store and progress errors end the run through
 * SetSessionStageFailure. A failed reconcile is counted and listed, and the walk goes on. At the
 * end the session row is set back to open / created.
 */
#include "service/session_rollback.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/clock.h"
#include "policy/owners.h"
#include "policy/reconcile.h"
#include "policy/stage.h"
#include "service/session_stages.h"

namespace vorn_policy::service {

using base::Json;
using base::Result;
using base::Status;
using store::PolicyState;

// owner_count is written only when given, so events without a count carry no such key.
Status WriteSessionReconcileEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                                  PolicyState before, store::SessionStatus target, std::string_view outcome,
                                  std::string_view message, std::optional<std::int64_t> owner_count,
                                  std::int64_t created_at) {
  Json payload = Json::object();
  payload["action"] = "reconcile";
  payload["before_state"] = store::PolicyStateName(before);
  payload["target_stage"] = store::SessionStatusName(target);
  payload["outcome"] = std::string(outcome);
  payload["message"] = std::string(message);
  if (owner_count.has_value()) payload["owner_count"] = *owner_count;
  return store.InsertEvent("policy", policy_id, "session", session_id, session_id, policy_id, "sessions.rollback",
                           base::DumpCompact(payload), created_at);
}

// The outcome is fixed to "noop", and no target_stage is written because nothing is reconciled.
Status WriteSessionOwnerKeepEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                                  PolicyState before, std::string_view message,
                                  std::optional<std::int64_t> owner_count, std::int64_t created_at) {
  Json payload = Json::object();
  payload["action"] = "owner_keep";
  payload["before_state"] = store::PolicyStateName(before);
  payload["outcome"] = "noop";
  payload["message"] = std::string(message);
  if (owner_count.has_value()) payload["owner_count"] = *owner_count;
  return store.InsertEvent("policy", policy_id, "session", session_id, session_id, policy_id, "sessions.rollback",
                           base::DumpCompact(payload), created_at);
}

void RunSessionRollback(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const SessionRollbackOptions& options, bool monitor_running, const ProgressEmitter& emitter) {
  const std::string& session_id = options.session_id;
  // Every early return goes through these, so counts gathered earlier in the walk do not survive a
  // failure.
  auto fail = [&](const Status& status) { SetSessionStageFailure(result, session_id, status.code(), status.message()); };
  auto fail_with = [&](std::string_view code, std::string message) {
    SetSessionStageFailure(result, session_id, code, std::move(message));
  };

  Result<store::SessionRow> read = ReadOpenSession(store, session_id, "session is closed: ");
  if (!read.ok()) return fail(read.status());
  store::SessionRow& row = *read;

  Result<resources::Catalog> loaded = LoadSessionCatalog(resources_dir);
  if (!loaded.ok()) return fail(loaded.status());
  const resources::Catalog& catalog = *loaded;

  // Every owned policy's current row must be readable before the gate runs; one missing row
  // rejects the whole request.
  Result<std::vector<std::string>> owners = store.ListSessionPolicyIds(session_id);
  if (!owners.ok()) return fail(owners.status());
  std::vector<PolicyState> states;
  states.reserve(owners->size());
  for (const std::string& policy_id : *owners) {
    Result<store::PolicyCurrentRow> current = ReadPolicyCurrentRow(store, policy_id, kOwnerMissingRuntimeState);
    if (!current.ok()) return fail(current.status());
    states.push_back(current->state);
  }
  // The session's stage goal is checked against the states of all its policies before anything is
  // written.
  Status gate = policy::ValidateSessionStatus(row.stage_goal, states);
  if (!gate.ok()) return fail(gate);

  // This is the first write to the store, and it happens only after every read-only check has
  // passed.
  Status touched = TouchSession(store, row);
  if (!touched.ok()) return fail(touched);

  Result<resources::Profile> order = policy::BuildSessionExecutionOrder(catalog, store, session_id);
  if (!order.ok()) return fail(order.status());
  // The owner list and the built order are compared before any policy is touched, so a mismatch
  // changes no policy.
  Status set = CheckSessionPolicySet(*owners, *order);
  if (!set.ok()) return fail(set);

  StartSessionWalk(result, session_id, "rollback finished", order->policies.size());

  // The reconcile's own step records would only repeat ours; nobody gets them.
  const policy::StageProgressCallback discard = [](std::string_view, std::string_view, std::string_view,
                                                   std::string_view) { return base::OkStatus(); };

  const std::vector<resources::ProfilePolicy>& entries = order->policies;
  // The walk runs last to first: an order [a, b, c] is rolled back c, b, a.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string& policy_id = it->policy_id;
    Status status = BeginPolicyTurn(store, row, policy_id, emitter, "rollback running");
    if (!status.ok()) return fail(status);
    Result<store::PolicyCurrentRow> current = ReadPolicyCurrentRow(store, policy_id, kOwnerMissingRuntimeState);
    if (!current.ok()) return fail(current.status());
    // The state is read fresh on each turn instead of reusing the gate's `states`, so the event
    // records the state at this point of the walk.
    const PolicyState before = current->state;
    Result<std::int64_t> count = store.CountPolicyOwners(policy_id);
    if (!count.ok()) return fail(count.status());
    const std::int64_t owner_count = *count;
    Result<bool> sole = policy::IsSoleDeepestOwner(store, policy_id, session_id);
    if (!sole.ok()) return fail(sole.status());

    // Another session at the same or a deeper stage keeps the policy, so it is left as is. The
    // message reads, e.g., "... (owner_count=2)".
    if (!*sole) {
      const std::string message =
          fmt::format("noop: policy kept by another session at the same or deeper stage (owner_count={})", owner_count);
      status = WriteSessionOwnerKeepEvent(store, session_id, policy_id, before, message, owner_count,
                                          base::NowUnixSeconds());
      if (!status.ok()) return fail(status);
      status = EmitPolicyProgress(emitter, policy_id, "noop", message);
      if (!status.ok()) return fail(status);
      ++result.noop;
      continue;
    }

    // The goal is the stage the policy must keep for its remaining owners once this session lets
    // go.
    Result<store::SessionStatus> goal = policy::GoalAfterRelease(store, policy_id, session_id);
    if (!goal.ok()) return fail(goal.status());
    auto entry = catalog.policies.find(policy_id);
    // An ordered policy absent from the catalog ends the whole rollback with an internal error.
    if (entry == catalog.policies.end()) {
      return fail_with(codes::kInternalError, "profile references missing policy_id: " + policy_id);
    }
    policy::ReconcileStepResult reconciled = policy::ReconcilePolicy(
        entry->second, store, *goal, monitor_running, discard, session_id, "sessions.rollback");
    // A failed reconcile does not end the walk. It becomes a "failed" event and count, and the
    // loop moves to the next policy.
    const bool ok = reconciled.status.ok();
    const std::string message =
        ok ? fmt::format("ok: policy reconciled to {}", store::SessionStatusName(*goal))
           : fmt::format("failed: policy reconcile failed at {} ({})", reconciled.action, reconciled.status.message());
    const std::string_view outcome = ok ? "ok" : "failed";
    status = WriteSessionReconcileEvent(store, session_id, policy_id, before, *goal, outcome, message,
                                        owner_count, base::NowUnixSeconds());
    if (!status.ok()) return fail(status);
    status = EmitPolicyProgress(emitter, policy_id, outcome, message);
    if (!status.ok()) return fail(status);
    if (ok) {
      ++result.succeeded;
    } else {
      // The id is listed as well as counted, so the result names each policy that failed.
      ListFailedPolicy(result, policy_id);
      ++result.failed;
    }
  }

  // This runs after the loop whether or not some reconciles failed, and puts the session back to
  // open with goal created.
  row.state = store::SessionState::kOpen;
  row.stage_goal = store::SessionStatus::kCreated;
  Status finished = TouchSession(store, row);
  if (!finished.ok()) return fail(finished);
}

}  // namespace vorn_policy::service
