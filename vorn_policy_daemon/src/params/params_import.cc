/*
 * Imports edited parameter tables into a session's policies, in plan or execute mode.
 * PrepareSessionImport parses the document and resolves each table against the catalog and the
 * stored desired parameters. It then builds a signed plan of which policies change, whether a
 * rollback is needed and which stage actions to replay. Plan mode returns that plan alone. Execute
 * mode checks confirmation, the plan signature and other owners of changed policies, then rolls
 * back if required, writes every change in one transaction and replays the stage actions in order,
 * stopping at the first failure. Each execute answer re-reads the session's final state.
 */
#include "params/params_import.h"

#include <set>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "policy/owners.h"
#include "policy/reconcile_plan.h"
#include "policy/stage.h"
#include "policy/state_machine.h"
#include "sessions/session_frame.h"
#include "sessions/session_rollback.h"
#include "sessions/session_stages.h"

namespace vorn_policy::params {

using base::Result;
using base::Status;
using resources::ImportPreparedPlan;
using resources::PolicyImportEntry;

namespace {

// A stage action's emitter that files every record under `stage`.
policy::ProgressEmitter StageAdapter(const policy::StageProgressCallback& progress, std::string_view stage) {
  // Captures the callback by reference and the stage as a view, so the emitter may be used only
  // while both still live. Each use here stays within the call that made it.
  return [&progress, stage](std::string_view policy_id, std::string_view status, std::string_view message) {
    return policy::EmitProgress(progress, stage, policy_id, status, message);
  };
}

policy::ReconcileStepResult StepOk(std::string message) {
  policy::ReconcileStepResult outcome;
  outcome.status = base::OkStatus(std::move(message));
  return outcome;
}

// The policy id is left empty when the step names none.
policy::ReconcileStepResult StepFailed(std::string_view action, Status status,
                                       const std::optional<std::string>& policy_id) {
  policy::ReconcileStepResult outcome;
  outcome.status = std::move(status);
  outcome.action = std::string(action);
  outcome.policy_id = policy_id.value_or("");
  return outcome;
}

// A stage action reports the policies it failed inside a successful
// result; for an import any such policy ends the replay.
Status ReplayFailure(const sessions::SessionWalkResult& result, std::string_view action) {
  // A failed status wins over a failed policy, so the stage's own error is what the replay
  // reports.
  if (!result.status.ok()) return result.status;
  if (result.failed_policy_id.has_value()) {
    return Status(codes::kPolicyActionFailed, "session params import replay " + std::string(action) +
                                                  " failed for policy: " + *result.failed_policy_id);
  }
  return base::OkStatus();
}

template <typename Record, typename Run>
Status RunStage(std::string_view action, std::optional<std::string>& failed_policy_id, Run run) {
  // Record is the stage's own result type. The failed policy is copied out whatever the status, so
  // a replay failure can name it.
  Record record;
  run(record);
  failed_policy_id = record.failed_policy_id;
  return ReplayFailure(record, action);
}

// One of the session's own stage actions, named as the plan names it.
Status ReplaySessionAction(const SessionReplay& replay, std::string_view action,
                           std::optional<std::string>& failed_policy_id) {
  // Actions are matched by the names ReplayStageActions produces. An unmatched name ends the
  // replay with an internal error.
  const policy::ProgressEmitter emitter = StageAdapter(replay.progress, action);
  const auto& dir = replay.resources_dir;
  store::Store& store = replay.store;
  const std::string& id = replay.session_id;
  if (action == "pre_check") {
    return RunStage<sessions::SessionStageResult>(action, failed_policy_id,
                                        [&](auto& r) { RunSessionPreCheck(r, dir, store, id, emitter); });
  }
  if (action == "backup") {
    return RunStage<sessions::SessionStageResult>(action, failed_policy_id,
                                        [&](auto& r) { RunSessionBackup(r, dir, store, id, emitter); });
  }
  if (action == "apply") {
    return RunStage<sessions::SessionStageResult>(action, failed_policy_id,
                                        [&](auto& r) { RunSessionApply(r, dir, store, id, emitter); });
  }
  if (action == "verify") {
    return RunStage<sessions::SessionVerifyResult>(action, failed_policy_id,
                                         [&](auto& r) { RunSessionVerify(r, dir, store, id, emitter); });
  }
  if (action == "commit") {
    return RunStage<sessions::SessionCommitResult>(action, failed_policy_id,
                                         [&](auto& r) { RunSessionCommit(r, dir, store, id, emitter); });
  }
  if (action == "monitor") {
    return RunStage<sessions::SessionMonitorResult>(action, failed_policy_id, [&](auto& r) {
      // Only the monitor stage is told whether the monitor is running.
      RunSessionMonitor(r, dir, store, id, replay.monitor_running, emitter);
    });
  }
  return Status(codes::kInternalError, "unknown replay action: " + std::string(action));
}

// ---------------------------------------------------------------------------
// The session import.

// What a session's policies and status ask for once their parameters change:
// the stages up to the one the session had reached, after a rollback if
// anything went past the pre-check or the session was committed. Policies
// that all still stand at CREATED have nothing on the host to take back, but
// a session past CREATED replays its stages for them all the same: no
// policy may stay behind the stage its session stands at.
resources::ImportReplayDecision DecideSessionReplay(const SessionParamsContext& context,
                                                    std::vector<std::string> lagging) {
  // Worked cases: if all policies are CREATED, there is no rollback, even in a committed session.
  // One policy whose stage rank exceeds 1 forces a rollback. A committed session forces one as
  // soon as any policy has left CREATED. Current and target stage are both the goal's name, so the
  // replay returns the session to where it stood.
  resources::ImportReplayDecision decision;
  decision.current_session_state = store::SessionStateName(context.session.state);
  decision.current_stage = store::SessionStatusName(context.session.stage_goal);
  decision.target_stage_after_replay = decision.current_stage;
  bool all_created = true;
  bool past_pre_check = false;
  for (const PolicyParamsEntry& entry : context.entries) {
    all_created = all_created && entry.current.state == store::PolicyState::kCreated;
    past_pre_check = past_pre_check || policy::PolicyStageRank(entry.current.state) > 1;
  }
  decision.rollback_required =
      !all_created && (past_pre_check || context.session.state == store::SessionState::kCommitted);
  // The goal's numeric value is the count of stage actions to replay; a goal of value 3 replays
  // the first three. The list is set even when nothing changes; ImportHasWork later decides
  // whether it matters.
  decision.replay_actions = ReplayStageActions(static_cast<int>(context.session.stage_goal));
  decision.lagging = std::move(lagging);
  return decision;
}

struct PreparedSessionImport {
  SessionParamsContext context;
  ImportPreparedPlan plan;
};

Result<PreparedSessionImport> PrepareSessionImport(const std::filesystem::path& resources_dir, store::Store& store,
                                                   const SessionImportParamsOptions& options) {
  // The document is parsed before the tree or the store is read, so a malformed document fails
  // without touching either.
  VORN_ASSIGN_OR_RETURN(const resources::ParamsTables tables,
                        resources::ParseParamsToml(options.toml_text, "session params import"));
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  VORN_ASSIGN_OR_RETURN(SessionParamsContext context, LoadSessionParamsContext(store, options.session_id));
  VORN_ASSIGN_OR_RETURN(std::vector<PolicyImportEntry> entries,
                        ApplySessionParamsTables(catalog, context.entries, tables));
  // Lagging is judged against the session's stage goal and only for policies that have a table in
  // the document.
  const resources::ImportReplayDecision decision = DecideSessionReplay(
      context, LaggingPolicies(catalog, context.entries, tables, context.session.stage_goal));
  ImportPreparedPlan plan =
      resources::BuildImportPlan(std::move(entries), decision, resources::kSessionParamsPlanType);
  return PreparedSessionImport{std::move(context), std::move(plan)};
}

// Everything ApplyPlanToImportResult takes over but the changed policies.
void ApplyPlanSummary(ParamsImportResult& result, const ImportPreparedPlan& plan) {
  // Final state and goal start as the planned current ones; RefreshFinalSessionState overwrites
  // them wherever the session is read again.
  result.current_session_state = plan.current_session_state;
  result.final_session_state = plan.current_session_state;
  result.current_stage = plan.current_stage;
  result.final_stage_goal = plan.current_stage;
  result.target_stage_after_replay = plan.target_stage_after_replay;
  result.rollback_required = plan.rollback_required;
  result.plan_signature = plan.plan_signature;
  result.replay_actions = plan.replay_actions;
  result.changed_count = plan.changed.size();
  result.unchanged_count = plan.unchanged_count;
  // Confirmation is asked only when there is work and that work rolls back or replays. A plan of
  // parameter writes alone needs none.
  result.requires_confirmation =
      resources::ImportHasWork(plan) && (plan.rollback_required || !plan.replay_actions.empty());
}

ParamsImportResult InitParamsImportResult(const SessionImportParamsOptions& options, Status status) {
  ParamsImportResult result;
  result.status = std::move(status);
  result.session_id = options.session_id;
  result.mode = ParamsImportModeName(options.mode);
  return result;
}

// An answer that carries the plan, with the session as stored now.
ParamsImportResult PlannedAnswer(store::Store& store, const SessionImportParamsOptions& options, Status status,
                                 const ImportPreparedPlan& plan) {
  // Reads the session again, so the answer shows its state after whatever this request wrote.
  ParamsImportResult result = InitParamsImportResult(options, std::move(status));
  ApplyPlanToImportResult(result, plan);
  RefreshFinalSessionState(store, options.session_id, result);
  return result;
}

// A changed policy that other sessions own must not be left behind one of
// them. Rolled back, it may only be by the session that needs it deepest;
// put back to CREATED without a rollback, the replay takes it to this
// session's stage, beyond which no other owner may stand.
Status CheckOwnerConflicts(store::Store& store, const store::SessionRow& session, const ImportPreparedPlan& plan) {
  const std::string& session_id = session.session_id;
  for (const resources::ChangedPolicy& changed : plan.changed) {
    VORN_ASSIGN_OR_RETURN(const std::int64_t owners, store.CountPolicyOwners(changed.policy_id));
    // A policy that only this session owns cannot conflict.
    if (owners <= 1) continue;
    bool kept_elsewhere = false;
    // When rolling back, the import goes ahead only if IsSoleDeepestOwner confirms this session.
    // Without a rollback, only an owner whose clamped goal is strictly deeper blocks it, so an
    // equal goal passes.
    if (plan.rollback_required) {
      VORN_ASSIGN_OR_RETURN(const bool deepest, policy::IsSoleDeepestOwner(store, changed.policy_id, session_id));
      kept_elsewhere = !deepest;
    } else {
      VORN_ASSIGN_OR_RETURN(const std::optional<store::SessionStatus> other,
                            policy::DeepestOtherOwnerGoal(store, changed.policy_id, session_id));
      kept_elsewhere = other.has_value() && policy::ClampGoal(*other) > policy::ClampGoal(session.stage_goal);
    }
    if (kept_elsewhere) {
      return Status(codes::kSharedPolicyOwnerConflict,
                    "policy is kept by another session at the same or deeper stage; cannot import session params "
                    "without changing that session: " +
                        changed.policy_id);
    }
  }
  return base::OkStatus();
}

// The answer that ends an execute request before anything is written, or
// nothing when the import may go ahead. Parameters that are stored already
// need nothing, whatever was confirmed, unless a policy lags behind; a
// signature, once given, must be this plan's.
std::optional<Status> CheckSessionExecute(store::Store& store, const SessionImportParamsOptions& options,
                                          const store::SessionRow& session, const ImportPreparedPlan& plan) {
  if (!resources::ImportHasWork(plan)) return base::OkStatus("session params unchanged: " + options.session_id);
  // Example: for a plan with work and a rollback, a matching signature with confirmed false
  // answers CONFIRMATION_REQUIRED. A stale signature answers PLAN_CHANGED whatever confirmed says.
  // No signature with confirmed true answers PLAN_SIGNATURE_REQUIRED. Without rollback or replay,
  // a signature is optional but must match when given.
  const bool needs_confirmation = plan.rollback_required || !plan.replay_actions.empty();
  const std::string& signature = options.confirmed_plan_signature;
  const Status plan_changed(codes::kPlanChanged, "session params import plan changed; rerun plan and confirm again");
  const Status unconfirmed(codes::kConfirmationRequired, "session params import requires rollback/replay confirmation");
  if (!needs_confirmation) {
    if (!signature.empty() && signature != plan.plan_signature) return plan_changed;
  } else {
    if (signature.empty()) {
      if (!options.confirmed) return unconfirmed;
      return Status(codes::kPlanSignatureRequired,
                    "confirmed session params import requires confirmed_plan_signature");
    }
    if (signature != plan.plan_signature) return plan_changed;
    if (!options.confirmed) return unconfirmed;
  }
  // Owner conflicts are checked last, so they are reported only for a request that is otherwise
  // cleared to run.
  Status conflicts = CheckOwnerConflicts(store, session, plan);
  if (!conflicts.ok()) return conflicts;
  return std::nullopt;
}

std::string SessionImportEventPayload(const SessionImportParamsOptions& options, const ImportPreparedPlan& plan,
                                      const resources::ChangedPolicy& changed) {
  // One event is written per changed policy, so changed_policy_count is always 1, while the
  // unchanged count covers the whole plan.
  base::Json payload = base::Json::object();
  payload["session_id"] = options.session_id;
  payload["policy_id"] = changed.policy_id;
  payload["changed_policy_count"] = 1;
  payload["unchanged_policy_count"] = plan.unchanged_count;
  payload["old_signature"] = changed.old_signature;
  payload["desired_signature"] = changed.desired_signature;
  payload["rollback_required"] = plan.rollback_required;
  payload["target_stage_after_replay"] = plan.target_stage_after_replay;
  return base::DumpCompact(payload);
}

Status StoreSessionImport(store::Store& store, const SessionImportParamsOptions& options,
                          const ImportPreparedPlan& plan) {
  // With actions to replay, TouchImportSession resets the session to OPEN with goal CREATED so the
  // replay walks the stages up again. Otherwise only updated_at changes.
  const TouchedSession touched{options.session_id, !plan.replay_actions.empty()};
  return StoreImport(store, plan, touched,
                     [&](const resources::ChangedPolicy& changed, std::int64_t now) {
                       return store.InsertEvent("policy", changed.policy_id, "session", options.session_id,
                                                options.session_id, changed.policy_id, "sessions.import_params",
                                                SessionImportEventPayload(options, plan, changed), now);
                     });
}

ParamsImportResult ExecutePreparedImport(const std::filesystem::path& resources_dir, store::Store& store,
                                         const SessionImportParamsOptions& options, const ImportPreparedPlan& plan,
                                         const policy::StageProgressCallback& progress) {
  // The rollback runs while the old parameters are still stored. The new ones are written next,
  // and the replay then runs with them.
  const SessionReplay replay{resources_dir, store, options.session_id, options.monitor_running, progress};
  std::vector<std::string> executed;
  // Takes over the actions run so far and reports the failing step and the session as stored after
  // it.
  auto failed = [&](const policy::ReconcileStepResult& step) {
    ParamsImportResult result = InitParamsImportResult(options, step.status);
    ApplyPlanToImportResult(result, plan);
    result.executed_actions = std::move(executed);
    result.failed_action = step.action;
    result.failed_policy_id = step.policy_id;
    RefreshFinalSessionState(store, options.session_id, result);
    return result;
  };
  if (plan.rollback_required) {
    policy::ReconcileStepResult rolled_back =
        RollBackSession(replay, "session params import replay rollback failed for policy: ");
    executed = rolled_back.actions;
    if (!rolled_back.status.ok()) return failed(rolled_back);
  }
  Status stored = StoreSessionImport(store, options, plan);
  // The transaction was rolled back, so no parameter changed. A rollback that ran before it stays
  // listed in executed_actions, and no failed action is named.
  if (!stored.ok()) {
    ParamsImportResult result = PlannedAnswer(store, options, stored, plan);
    result.executed_actions = std::move(executed);
    return result;
  }
  policy::ReconcileStepResult replayed = ReplaySessionActions(replay, plan.replay_actions);
  // executed holds the rollback, if one ran, followed by each replay action started, the failing
  // one included.
  executed.insert(executed.end(), replayed.actions.begin(), replayed.actions.end());
  if (!replayed.status.ok()) return failed(replayed);
  ParamsImportResult result =
      PlannedAnswer(store, options, base::OkStatus("session params imported: " + options.session_id), plan);
  result.executed_actions = std::move(executed);
  return result;
}

}  // namespace

Result<std::vector<PolicyImportEntry>> ApplySessionParamsTables(const resources::Catalog& catalog,
                                                                const std::vector<PolicyParamsEntry>& entries,
                                                                const resources::ParamsTables& tables) {
  // Views into entries, which outlive the set.
  std::set<std::string_view> owned;
  for (const PolicyParamsEntry& entry : entries) owned.insert(entry.policy_id);
  // Every table is checked before anything is resolved, so a document with
  // a foreign table changes nothing.
  for (const auto& [name, table] : tables) {
    if (!owned.count(name)) return Status(codes::kUnknownPolicy, "policy table does not belong to session: " + name);
  }
  std::vector<PolicyImportEntry> resolved;
  // Owned policies without a table are skipped and keep their parameters, and the result follows
  // owner order, not the document's. Example: a session owning p1, p2 and p3, with a document
  // holding only [p2], resolves one entry for p2.
  for (const PolicyParamsEntry& entry : entries) {
    auto table = tables.find(entry.policy_id);
    if (table == tables.end()) continue;
    const resources::Policy* policy = FindCatalogPolicy(catalog, entry.policy_id);
    // A table for an owned policy that the catalog lacks ends the import.
    if (policy == nullptr) return Status(codes::kMissingReference, "policy resource not found: " + entry.policy_id);
    VORN_ASSIGN_OR_RETURN(PolicyImportEntry imported,
                          resources::ResolvePolicyImportEntry(*policy, table->second, entry.current.desired_signature,
                                                              entry.current.desired_canonical_json));
    resolved.push_back(std::move(imported));
  }
  return resolved;
}

void ApplyPlanToImportResult(ParamsImportResult& result, const ImportPreparedPlan& plan) {
  ApplyPlanSummary(result, plan);
  result.changed = plan.changed;
}

// Moves the changed list instead of copying it; plan mode uses this overload because it no longer
// needs the plan.
void ApplyPlanToImportResult(ParamsImportResult& result, ImportPreparedPlan&& plan) {
  ApplyPlanSummary(result, plan);
  result.changed = std::move(plan.changed);
}

std::vector<std::string> ReplayStageActions(int count) {
  std::vector<std::string> actions;
  // A count above kSessionStageCount is capped, and zero or a negative count gives no actions.
  // Count 2 yields the actions of stages 0 and 1.
  for (int i = 0; i < count && i < policy::kSessionStageCount; ++i) {
    actions.emplace_back(policy::PolicyActionName(policy::SessionStageAction(static_cast<policy::SessionStage>(i))));
  }
  return actions;
}

policy::ReconcileStepResult RollBackSession(const SessionReplay& replay, std::string_view failed_prefix) {
  sessions::SessionStageResult rolled_back;
  sessions::RunSessionRollback(rolled_back, replay.resources_dir, replay.store, sessions::SessionRollbackOptions{replay.session_id},
                     replay.monitor_running, StageAdapter(replay.progress, "rollback"));
  policy::ReconcileStepResult outcome =
      !rolled_back.status.ok() ? StepFailed("rollback", rolled_back.status, rolled_back.failed_policy_id)
      : rolled_back.failed_policy_id.has_value()
          ? StepFailed("rollback",
                       Status(codes::kPolicyActionFailed, std::string(failed_prefix) + *rolled_back.failed_policy_id),
                       rolled_back.failed_policy_id)
          : StepOk("policy rollback completed");
  // The rollback is listed as run even when it failed, so the caller's executed actions include
  // it.
  outcome.actions = {"rollback"};
  return outcome;
}

policy::ReconcileStepResult ReplaySessionActions(const SessionReplay& replay,
                                                 const std::vector<std::string>& actions) {
  std::vector<std::string> started;
  for (const std::string& action : actions) {
    // The action joins the list before it runs, so a failure's list ends with the failing action.
    // Later actions are not attempted.
    started.push_back(action);
    std::optional<std::string> failed_policy_id;
    Status replayed = ReplaySessionAction(replay, action, failed_policy_id);
    if (!replayed.ok()) {
      policy::ReconcileStepResult failed = StepFailed(action, std::move(replayed), failed_policy_id);
      failed.actions = std::move(started);
      return failed;
    }
  }
  policy::ReconcileStepResult done = StepOk("policy replay completed");
  done.actions = std::move(started);
  return done;
}

bool LagsBehindStage(store::PolicyState state, store::SessionStatus stage, bool can_monitor) {
  // A policy that cannot be monitored has done all it can once committed.
  if (!can_monitor && stage == store::SessionStatus::kMonitoredCommitted) stage = store::SessionStatus::kCommitted;
  // Example: a policy that cannot monitor, in a MONITORED_COMMITTED session, is judged against
  // COMMITTED instead.
  const policy::ReconcilePlan plan = policy::PlanReconcileActions(state, stage);
  if (plan.empty()) return false;
  // A plan that starts with a rollback is for a policy beyond the stage; one
  // of monitor repairs is the monitor's own business.
  const std::optional<policy::PolicyAction> first = policy::ParsePolicyAction(plan.front());
  // A first action that does not parse counts as not lagging. The comparison relies on the order
  // of PolicyAction, counting every action up to kMonitor.
  return first.has_value() && *first <= policy::PolicyAction::kMonitor;
}

std::vector<std::string> LaggingPolicies(const resources::Catalog& catalog,
                                         const std::vector<PolicyParamsEntry>& entries,
                                         const resources::ParamsTables& tables, store::SessionStatus stage) {
  std::vector<std::string> lagging;
  for (const PolicyParamsEntry& entry : entries) {
    // Only policies with a table in the document can lag. A policy missing from the catalog is
    // treated as unable to monitor.
    if (!tables.count(entry.policy_id)) continue;
    const resources::Policy* policy = FindCatalogPolicy(catalog, entry.policy_id);
    const bool can_monitor = policy != nullptr && policy->capability_monitor;
    if (LagsBehindStage(entry.current.state, stage, can_monitor)) lagging.push_back(entry.policy_id);
  }
  return lagging;
}

Status TouchImportSession(store::Store& store, const TouchedSession& session, std::int64_t now) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::SessionRow> row, store.GetSession(session.session_id));
  // A missing session fails the import's transaction, so none of its writes stay.
  if (!row.has_value()) return Status(codes::kSessionNotFound, "session not found: " + session.session_id);
  row->updated_at = now;
  if (session.restart_stages) {
    row->state = store::SessionState::kOpen;
    row->stage_goal = store::SessionStatus::kCreated;
  }
  return store.UpdateSession(*row);
}

// A failed or empty read leaves the values already in the result, which are the plan's current
// state and stage.
void RefreshFinalSessionState(store::Store& store, const std::string& session_id, ParamsImportResult& result) {
  Result<std::optional<store::SessionRow>> row = store.GetSession(session_id);
  if (!row.ok() || !row->has_value()) return;
  result.final_session_state = store::SessionStateName((*row)->state);
  result.final_stage_goal = store::SessionStatusName((*row)->stage_goal);
}

Status StoreImport(store::Store& store, const ImportPreparedPlan& plan,
                   const std::optional<TouchedSession>& touched_session, const ImportEventWriter& write_event) {
  // Every write below shares this transaction and one timestamp; a failure in any of them takes
  // back all of them.
  VORN_ASSIGN_OR_RETURN(store::Transaction transaction, store.BeginTransaction());
  const std::int64_t now = base::NowUnixSeconds();
  auto writes = [&]() -> Status {
    // Each changed policy gets its new desired parameters and is put back to CREATED; entries
    // marked unchanged are left as they are.
    for (const PolicyImportEntry& entry : plan.policies) {
      if (entry.unchanged) continue;
      VORN_RETURN_IF_ERROR(
          store.UpdatePolicyDesired(entry.policy_id, entry.desired_signature, entry.desired_canonical_json, now));
      VORN_RETURN_IF_ERROR(store.UpdatePolicyState(entry.policy_id, store::PolicyState::kCreated, now));
    }
    // The session is touched after the policies, and the events come last, one per changed policy
    // through write_event.
    if (touched_session.has_value()) VORN_RETURN_IF_ERROR(TouchImportSession(store, *touched_session, now));
    for (const resources::ChangedPolicy& changed : plan.changed) VORN_RETURN_IF_ERROR(write_event(changed, now));
    return base::OkStatus();
  };
  Status written = writes();
  if (!written.ok()) {
    (void)transaction.Rollback();  // the failure that led here is the one to report
    return written;
  }
  return transaction.Commit();
}

void RunSessionImportParams(ParamsImportResult& result, const std::filesystem::path& resources_dir,
                            store::Store& store, const SessionImportParamsOptions& options,
                            const policy::StageProgressCallback& progress) {
  Result<PreparedSessionImport> prepared = PrepareSessionImport(resources_dir, store, options);
  if (!prepared.ok()) {
    // A preparation failure carries only the status, session id and mode; no plan fields are set.
    result = InitParamsImportResult(options, prepared.status());
    return;
  }
  if (options.mode == ParamsImportMode::kPlan) {
    // Nothing is read again: the answer shows the session as planned on.
    result = InitParamsImportResult(options, base::OkStatus("session params import plan: " + options.session_id));
    ApplyPlanToImportResult(result, std::move(prepared->plan));
    return;
  }
  const ImportPreparedPlan& plan = prepared->plan;
  // The answer may be a success, when nothing needs storing, or an error. Either way nothing has
  // been written, and the plan is still reported.
  if (std::optional<Status> answer = CheckSessionExecute(store, options, prepared->context.session, plan)) {
    result = PlannedAnswer(store, options, std::move(*answer), plan);
    return;
  }
  result = ExecutePreparedImport(resources_dir, store, options, plan, progress);
}

}  // namespace vorn_policy::params
