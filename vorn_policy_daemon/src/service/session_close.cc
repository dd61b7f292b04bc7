/*
 * Closes a session. It first checks that the session is open and that every policy it owns is in a
 * freshly loaded catalog, then walks those policies in reverse of the store's listing. A policy
 * with other owners only loses this session's owner row, and it is reconciled to the deepest
 * remaining owner's goal when this session was its sole deepest owner. A policy owned by this
 * session alone is rolled back as its state and the options allow, then archived, with its owner,
 * backup and current rows removed in one transaction. A failed rollback stops the walk and leaves
 * the session open; only a finished walk marks it closed.
 */
#include "service/session_close.h"

#include <fmt/format.h>

#include <utility>

#include "base/clock.h"
#include "policy/owners.h"
#include "policy/reconcile.h"
#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "service/session_stages.h"

namespace vorn_policy::service {

using base::Json;
using base::Result;
using base::Status;
using store::PolicyState;

// Copies the owner list backwards, so [a, b, c] becomes [c, b, a]. A failed input gives an OK
// empty list, which is why the caller checks the listing's status before calling.
Result<std::vector<std::string>> ReverseSessionOwners(const Result<std::vector<std::string>>& owners) {
  std::vector<std::string> reversed;
  if (owners.ok()) reversed.assign(owners->rbegin(), owners->rend());
  return Result<std::vector<std::string>>(std::move(reversed));
}

Status WriteSessionCloseEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                              PolicyState before, std::int64_t owner_count, bool no_rollback,
                              std::string_view outcome, std::string_view message,
                              std::optional<std::string_view> end_reason, const policy::ScriptRunResult* rollback_run,
                              std::int64_t created_at) {
  // The rollback exit code and output lengths are added only when a script actually ran, and
  // end_reason is present only for archived policies.
  Json payload = Json::object();
  payload["action"] = "close";
  payload["before_state"] = store::PolicyStateName(before);
  payload["owner_count"] = owner_count;
  payload["no_rollback"] = no_rollback;
  payload["outcome"] = std::string(outcome);
  payload["message"] = std::string(message);
  if (end_reason.has_value()) payload["end_reason"] = std::string(*end_reason);
  if (rollback_run != nullptr) {
    payload["rollback_exit_code"] = static_cast<std::int64_t>(rollback_run->exit_code);
    payload["stdout_len"] = static_cast<std::int64_t>(rollback_run->stdout_text.size());
    payload["stderr_len"] = static_cast<std::int64_t>(rollback_run->stderr_text.size());
    payload["stdout_truncated"] = rollback_run->stdout_truncated;
    payload["stderr_truncated"] = rollback_run->stderr_truncated;
  }
  return store.InsertEvent("policy", policy_id, "session", session_id, session_id, policy_id, "sessions.close",
                           base::DumpCompact(payload), created_at);
}

Status ArchiveClosedPolicy(store::Store& store, const ClosedPolicyTurn& turn, std::string_view end_reason,
                           std::string_view message, const policy::ScriptRunResult* rollback_run) {
  // One timestamp serves both the archive row and the close event, so the two match.
  const std::int64_t now = base::NowUnixSeconds();
  const std::string& policy_id = turn.current->policy_id;
  // The archive row, the owner, backup and current deletions, and the event either all commit or
  // none do.
  Result<store::Transaction> transaction = store.BeginTransaction();
  if (!transaction.ok() || !transaction.ok()) return transaction.status();

  // The related-sessions member is a one-element JSON array, for example ["s1"] for session s1.
  const std::string related = base::DumpCompact(Json::array({std::string(turn.session_id)}));
  Status status = store.InsertPolicyArchive(policy_id, turn.current->desired_signature,
                                            turn.current->desired_canonical_json, end_reason, now,
                                            std::optional<std::string_view>(related));
  if (status.ok()) status = store.DeletePolicyOwner(policy_id, turn.session_id);
  if (status.ok()) status = store.DeleteBackup(policy_id);
  if (status.ok()) status = store.DeletePolicyCurrent(policy_id);
  if (status.ok()) {
    status = WriteSessionCloseEvent(store, turn.session_id, policy_id, turn.before, turn.owner_count,
                                    turn.no_rollback, "closed", message, end_reason, rollback_run, now);
  }
  // The rollback's own status is discarded, so the caller sees the error of the first failing
  // step.
  if (!status.ok()) {
    (void)transaction->Rollback();
    return status;
  }
  // A failed commit leaves the guard active; its release rolls back.
  return transaction->Commit();
}

void RunSessionClose(SessionCloseResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const SessionCloseOptions& options, bool monitor_running, const ProgressEmitter& emitter) {
  const std::string& session_id = options.session_id;
  // Both helpers record the failure on result and return void, so return fail(...) ends the whole
  // close at that point. Changes already made to earlier policies stay in the store.
  auto fail = [&](const Status& status) { SetSessionCloseFailure(result, session_id, status.code(), status.message()); };
  auto fail_with = [&](std::string_view code, std::string message) {
    SetSessionCloseFailure(result, session_id, code, std::move(message));
  };

  // A closed session fails with the given message prefix before anything is touched.
  Result<store::SessionRow> read = ReadOpenSession(store, session_id, "session is already closed: ");
  if (!read.ok()) return fail(read.status());
  store::SessionRow& row = *read;

  // The session row is touched once before the walk and again, with state kClosed, after it.
  Status touched = TouchSession(store, row);
  if (!touched.ok()) return fail(touched);

  Result<resources::Catalog> loaded = LoadSessionCatalog(resources_dir);
  if (!loaded.ok()) return fail(loaded.status());
  const resources::Catalog& catalog = *loaded;

  Result<std::vector<std::string>> owners = store.ListSessionPolicyIds(session_id);
  if (!owners.ok()) return fail(owners.status());
  // Every owned policy is checked before any is processed, so a missing one fails the call with no
  // policy changed.
  for (const std::string& policy_id : *owners) {
    if (catalog.policies.find(policy_id) == catalog.policies.end()) {
      return fail_with(codes::kMissingReference, "owner references missing policy_id: " + policy_id);
    }
  }
  // ReverseSessionOwners cannot fail here because owners was checked above, so value() always
  // holds a list.
  const std::vector<std::string> walk = std::move(ReverseSessionOwners(owners).value());

  StartSessionWalk(result, session_id, "close finished", walk.size());

  // Reconcile's own step reports are dropped, so the emitter receives only this walk's per-policy
  // records.
  const policy::StageProgressCallback discard = [](std::string_view, std::string_view, std::string_view,
                                                   std::string_view) { return base::OkStatus(); };
  // The action name handed to reconcile is sessions.discard when no_rollback is set, and
  // sessions.close otherwise.
  const std::string source_action = options.no_rollback ? "sessions.discard" : "sessions.close";

  for (const std::string& policy_id : walk) {
    Status status = BeginPolicyTurn(store, row, policy_id, emitter, "close running");
    if (!status.ok()) return fail(status);
    Result<store::PolicyCurrentRow> read_current = ReadPolicyCurrentRow(store, policy_id, kOwnerMissingRuntimeState);
    if (!read_current.ok()) return fail(read_current.status());
    // A copy that lives through the rest of the iteration, because turn keeps a pointer to it for
    // ArchiveClosedPolicy.
    const store::PolicyCurrentRow current = std::move(*read_current);
    const PolicyState before = current.state;
    Result<std::int64_t> count = store.CountPolicyOwners(policy_id);
    if (!count.ok()) return fail(count.status());
    const std::int64_t owner_count = *count;
    // A policy listed for this session must count at least this session's own owner row, so zero
    // or less is an internal error.
    if (owner_count <= 0) {
      return fail_with(codes::kInternalError, "owner count is zero for session-owned policy: " + policy_id);
    }

    if (owner_count > 1) {
      // Sole-deepest ownership is decided while this session still owns the policy; the other
      // owners' goal is read after its row is deleted.
      Result<bool> sole = policy::IsSoleDeepestOwner(store, policy_id, session_id);
      if (!sole.ok()) return fail(sole.status());
      status = store.DeletePolicyOwner(policy_id, session_id);
      if (!status.ok()) return fail(status);
      std::string message = "ok: owner released";
      if (*sole) {
        Result<std::optional<store::SessionStatus>> goal =
            policy::DeepestOtherOwnerGoal(store, policy_id, session_id);
        if (!goal.ok()) return fail(goal.status());
        // With no other owner's goal, the release alone is the whole outcome for this policy.
        if (goal->has_value()) {
          const store::SessionStatus target = **goal;
          auto entry = catalog.policies.find(policy_id);
          if (entry == catalog.policies.end()) {
            return fail_with(codes::kInternalError, "profile references missing policy_id: " + policy_id);
          }
          policy::ReconcileStepResult reconciled = policy::ReconcilePolicy(
              entry->second, store, target, monitor_running, discard, session_id, source_action);
          // A failed reconcile still counts as both released and failed, keeps the first failing
          // policy id, and lets the walk go on, unlike a failed rollback.
          if (!reconciled.status.ok()) {
            message = fmt::format("failed: owner released but policy reconcile failed at {} ({})", reconciled.action,
                                  reconciled.status.message());
            status = WriteSessionCloseEvent(store, session_id, policy_id, before, owner_count, options.no_rollback,
                                            "reconcile_failed", message, std::nullopt, nullptr,
                                            base::NowUnixSeconds());
            if (!status.ok()) return fail(status);
            status = EmitPolicyProgress(emitter, policy_id, "failed", message);
            if (!status.ok()) return fail(status);
            if (!result.failed_policy_id.has_value()) result.failed_policy_id = policy_id;
            ++result.released;
            ++result.failed;
            continue;
          }
          message = fmt::format("ok: owner released; policy reconciled to {}", store::SessionStatusName(target));
        }
      }
      status = WriteSessionCloseEvent(store, session_id, policy_id, before, owner_count, options.no_rollback,
                                      "released", message, std::nullopt, nullptr, base::NowUnixSeconds());
      if (!status.ok()) return fail(status);
      status = EmitPolicyProgress(emitter, policy_id, "ok", message);
      if (!status.ok()) return fail(status);
      ++result.released;
      continue;
    }

    // From here this session is the only owner, so the policy is archived rather than released.
    const ClosedPolicyTurn turn{session_id, options.no_rollback, &current, before, owner_count};
    auto archive = [&](std::string_view end_reason, std::string_view message,
                       const policy::ScriptRunResult* run) -> Status {
      Status s = ArchiveClosedPolicy(store, turn, end_reason, message, run);
      if (!s.ok()) return s;
      s = EmitPolicyProgress(emitter, policy_id, "ok", message);
      if (!s.ok()) return s;
      ++result.closed;
      return base::OkStatus();
    };
    // The close stops at this policy; counts gathered so far are kept.
    auto block = [&]() {
      result.status = base::Status(codes::kPolicyActionFailed, "close blocked by policy: " + policy_id);
      result.failed_policy_id = policy_id;
      ++result.failed;
    };
    // Skips the store write when next equals the state read at the start of this turn.
    auto write_state = [&](PolicyState next) -> Status {
      if (next == before) return base::OkStatus();
      return store.UpdatePolicyState(policy_id, next, base::NowUnixSeconds());
    };

    // With no_rollback, no script runs and the policy state is left as read; the archive records
    // close_no_rollback.
    if (options.no_rollback) {
      status = archive("close_no_rollback", "ok: closed without rollback", nullptr);
      if (!status.ok()) return fail(status);
      ++result.no_rollback;
      continue;
    }

    // A policy in a state from which rollback is not accepted is archived as it is, with no state
    // write.
    const policy::TransitionDecision decision = policy::DecideTransition(before, policy::PolicyAction::kRollback);
    if (decision.acceptance != policy::Acceptance::kAccepted) {
      status = archive("close_not_needed", "ok: closed; rollback not needed", nullptr);
      if (!status.ok()) return fail(status);
      ++result.rollback_not_needed;
      continue;
    }
    // Relies on PolicyState's declaration order: ordinals below kApplied are the states before
    // apply.
    if (static_cast<int>(before) < static_cast<int>(PolicyState::kApplied)) {
      // Nothing was applied yet: resetting the state is the whole rollback.
      status = write_state(decision.next_state_on_success.value_or(PolicyState::kCreated));
      if (!status.ok()) return fail(status);
      status = archive("rollback_succeeded", "ok: rolled back and closed", nullptr);
      if (!status.ok()) return fail(status);
      ++result.rollback_succeeded;
      continue;
    }

    Result<std::optional<std::string>> backup = store.GetBackupJson(policy_id);
    if (!backup.ok()) return fail(backup.status());
    // Without a backup the rollback cannot run. The state moves to the failure state
    // (kRollbackFailed unless the decision names another), a failed event is written, and the walk
    // is blocked.
    if (!backup->has_value()) {
      status = write_state(decision.next_state_on_failure.value_or(PolicyState::kRollbackFailed));
      if (!status.ok()) return fail(status);
      const std::string message = "failed: backup payload is missing";
      // The owner count is written as 1, which equals owner_count here because counts above one
      // and below one returned earlier.
      status = WriteSessionCloseEvent(store, session_id, policy_id, before, 1, options.no_rollback, "failed", message,
                                      std::nullopt, nullptr, base::NowUnixSeconds());
      if (!status.ok()) return fail(status);
      status = EmitPolicyProgress(emitter, policy_id, "failed", message);
      if (!status.ok()) return fail(status);
      // block returns void, so this ends the call before the closing update: the session stays
      // open and earlier policies stay closed.
      return block();
    }
    auto entry = catalog.policies.find(policy_id);
    if (entry == catalog.policies.end()) {
      return fail_with(codes::kInternalError, "profile references missing policy_id: " + policy_id);
    }
    const resources::Policy& policy = entry->second;
    policy::ScriptRunOptions run_options;
    // The stored backup is handed to the rollback script along with the policy's desired canonical
    // JSON.
    run_options.backup_json = **backup;
    Result<policy::ScriptRunResult> run =
        policy::RunPolicyScript(policy_id, "rollback", policy.policy_dir, policy.policy_dir / policy.scripts.rollback,
                                current.desired_canonical_json, run_options);
    // A script that could not be run at all fails the call with no state change.
    if (!run.ok()) return fail(run.status());
    // Exit code 0 is the only success. The state moves to the decision's success state (kCreated
    // if it names none), and the archive records the run's output sizes.
    if (run->exit_code == 0) {
      status = write_state(decision.next_state_on_success.value_or(PolicyState::kCreated));
      if (!status.ok()) return fail(status);
      status = archive("rollback_succeeded", "ok: rolled back and closed", &*run);
      if (!status.ok()) return fail(status);
      ++result.rollback_succeeded;
      continue;
    }
    // Any other exit code keeps the policy's current row in its failure state, writes an event
    // with the run's details, and blocks the close.
    status = write_state(decision.next_state_on_failure.value_or(PolicyState::kRollbackFailed));
    if (!status.ok()) return fail(status);
    const std::string message = "failed: rollback failed (" + policy::FormatScriptSummary(*run) + ")";
    status = WriteSessionCloseEvent(store, session_id, policy_id, before, 1, options.no_rollback, "failed", message,
                                    std::nullopt, &*run, base::NowUnixSeconds());
    if (!status.ok()) return fail(status);
    status = EmitPolicyProgress(emitter, policy_id, "failed", message);
    if (!status.ok()) return fail(status);
    return block();
  }

  // Reached only when every policy was released, released with a reconcile failure, or archived,
  // so a reconcile failure does not keep the session open.
  row.state = store::SessionState::kClosed;
  Status finished = TouchSession(store, row);
  if (!finished.ok()) return fail(finished);
}

}  // namespace vorn_policy::service
