#include "params/policy_params_import.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "policy/owners.h"
#include "policy/reconcile.h"
#include "policy/reconcile_plan.h"
#include "policy/state_machine.h"
#include "sessions/session_frame.h"

namespace vorn_policy::params {
namespace {

using base::Result;
using base::Status;
using resources::ImportPreparedPlan;

constexpr std::string_view kSourceLabel = "policies.import_params";

// The policy as its owner sessions see it: whether it has any, and the
// deepest stage one of the open ones stands at (CREATED with none).
struct PolicyOwners {
  bool any = false;
  store::SessionStatus deepest_stage = store::SessionStatus::kCreated;
  bool can_monitor = false;
};

// What a policy's stored state asks for once its parameters change: the
// stages up to its rank again, after a rollback once it went past the
// pre-check; the monitor only when a session can keep it under watch. An
// owner session may stand further on than the policy (the policy failed a
// stage the session went past): the replay then goes on to the deepest
// owner's stage, so that the import leaves the policy behind none of them.
resources::ImportReplayDecision DecidePolicyReplay(store::PolicyState state, const PolicyOwners& owners) {
  resources::ImportReplayDecision decision;
  decision.current_session_state = "-";  // a policy has no session state
  decision.current_stage = store::PolicyStateName(state);
  decision.target_stage_after_replay = decision.current_stage;
  store::SessionStatus owners_stage = owners.deepest_stage;
  if (!owners.can_monitor && owners_stage == store::SessionStatus::kMonitoredCommitted) {
    owners_stage = store::SessionStatus::kCommitted;
  }
  const int rank = policy::PolicyStageRank(state);
  // Stages by rank up to commit; the monitor attach is added on its own.
  const int commit_rank = policy::ClampGoal(store::SessionStatus::kCommitted);
  const int owners_rank = std::min(policy::ClampGoal(owners_stage), commit_rank);
  if (rank == 0 && owners_rank == 0) return decision;
  decision.rollback_required = rank > 1;
  decision.replay_actions = ReplayStageActions(std::max(rank, owners_rank));
  const bool kept_under_watch = state == store::PolicyState::kMonitoredCommitted && owners.any;
  const bool owner_watches = owners_stage == store::SessionStatus::kMonitoredCommitted;
  if (kept_under_watch || owner_watches) decision.replay_actions.push_back("monitor");
  if (owners_rank > rank || (owner_watches && !kept_under_watch)) {
    decision.target_stage_after_replay = store::SessionStatusName(owners_stage);
  }
  return decision;
}

base::Result<PolicyOwners> ReadPolicyOwners(store::Store& store, const PolicyParamsContext& context,
                                            const resources::Policy& policy) {
  PolicyOwners owners;
  owners.any = !context.owner_session_ids.empty();
  owners.can_monitor = policy.capability_monitor;
  VORN_ASSIGN_OR_RETURN(const std::vector<store::PolicyOwnerRow> active,
                        policy::ListActiveOwners(store, context.entry.policy_id));
  for (const store::PolicyOwnerRow& owner : active) {
    if (policy::ClampGoal(owner.session_stage_goal) > policy::ClampGoal(owners.deepest_stage)) {
      owners.deepest_stage = owner.session_stage_goal;
    }
  }
  return owners;
}

// Through its sole owner session a replay acts on that whole session; with
// none or several, on the policy alone.
std::string ReplayScope(const std::vector<std::string>& owners) {
  return owners.size() == 1 ? "owner_session" : "policy";
}

struct PreparedPolicyImport {
  resources::Policy policy;
  std::vector<std::string> owners;
  ImportPreparedPlan plan;
};

Result<PreparedPolicyImport> PreparePolicyImport(const std::filesystem::path& resources_dir, store::Store& store,
                                                 const PolicyImportParamsOptions& options) {
  VORN_ASSIGN_OR_RETURN(const resources::ParamsTables tables,
                        resources::ParseParamsToml(options.toml_text, "policy params import"));
  if (tables.size() != 1) {
    return Status(codes::kInvalidParams, "policy params TOML must contain exactly one policy table");
  }
  if (tables.begin()->first != options.policy_id) {
    return Status(codes::kUnknownPolicy, "policy params TOML table does not match policy_id: " + options.policy_id);
  }
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  VORN_ASSIGN_OR_RETURN(PolicyParamsContext context, LoadPolicyParamsContext(store, options.policy_id));
  const resources::Policy* policy = FindCatalogPolicy(catalog, options.policy_id);
  if (policy == nullptr) return Status(codes::kMissingReference, "policy resource not found: " + options.policy_id);
  const store::PolicyState state = context.entry.current.state;
  VORN_ASSIGN_OR_RETURN(const PolicyOwners owners, ReadPolicyOwners(store, context, *policy));
  VORN_ASSIGN_OR_RETURN(std::vector<resources::PolicyImportEntry> entries,
                        ApplySessionParamsTables(catalog, {std::move(context.entry)}, tables));
  resources::ImportReplayDecision decision = DecidePolicyReplay(state, owners);
  if (owners.any && LagsBehindStage(state, owners.deepest_stage, owners.can_monitor)) {
    decision.lagging = {options.policy_id};
  }
  // The owners decide what the rollback and replay touch, so a plan confirmed
  // before one of them came or went is not this plan.
  base::Json scope = base::Json::object();
  scope["replay_scope"] = ReplayScope(context.owner_session_ids);
  scope["affected_sessions"] = base::StringArray(context.owner_session_ids);
  ImportPreparedPlan plan =
      resources::BuildImportPlan(std::move(entries), decision, resources::kPolicyParamsPlanType, scope);
  return PreparedPolicyImport{*policy, std::move(context.owner_session_ids), std::move(plan)};
}

ParamsImportResult InitPolicyParamsImportResult(const PolicyImportParamsOptions& options, Status status) {
  ParamsImportResult result;
  result.status = std::move(status);
  result.policy_id = options.policy_id;
  result.mode = ParamsImportModeName(options.mode);
  result.replay_scope = "policy";
  return result;
}

// The answer to an execute request that is refused or needs nothing, or
// nothing when the import may go ahead. Parameters stored already need
// nothing unless the policy lags behind its owners. An import that needs no
// replay is carried out without confirmation, but a signature given must
// still be this plan's.
std::optional<Status> CheckPolicyExecute(const PolicyImportParamsOptions& options, const ImportPreparedPlan& plan) {
  if (!resources::ImportHasWork(plan)) return base::OkStatus("policy params unchanged");
  const bool needs_replay = plan.rollback_required || !plan.replay_actions.empty();
  const std::string& signature = options.confirmed_plan_signature;
  if (signature.empty() && options.confirmed && needs_replay) {
    return Status(codes::kPlanSignatureRequired, "confirmed policy params import requires confirmed_plan_signature");
  }
  if (!signature.empty() && signature != plan.plan_signature) {
    return Status(codes::kPlanChanged, "policy params import plan changed; rerun plan and confirm again");
  }
  if (needs_replay && !options.confirmed) {
    return Status(codes::kConfirmationRequired, "policy params import requires rollback/replay confirmation");
  }
  return std::nullopt;
}

std::string PolicyImportEventPayload(const std::string& policy_id, const ImportPreparedPlan& plan,
                                     const resources::ChangedPolicy& changed, const std::vector<std::string>& owners) {
  base::Json payload = base::Json::object();
  payload["policy_id"] = policy_id;
  payload["kind"] = kSourceLabel;
  payload["changed_policy_count"] = 1;
  payload["unchanged_policy_count"] = plan.unchanged_count;
  payload["old_signature"] = changed.old_signature;
  payload["desired_signature"] = changed.desired_signature;
  payload["rollback_required"] = plan.rollback_required;
  payload["target_stage_after_replay"] = plan.target_stage_after_replay;
  payload["owner_sessions"] = base::StringArray(owners);
  return base::DumpCompact(payload);
}

Status StorePolicyImport(store::Store& store, const std::string& policy_id, const ImportPreparedPlan& plan,
                         const std::vector<std::string>& owners) {
  const std::optional<std::string> sole_owner =
      owners.size() == 1 ? std::optional<std::string>(owners.front()) : std::nullopt;
  // A replay through the sole owner runs that session's stage actions.
  const std::optional<TouchedSession> touched =
      sole_owner.has_value() ? std::optional<TouchedSession>(TouchedSession{*sole_owner, !plan.replay_actions.empty()})
                             : std::nullopt;
  return StoreImport(store, plan, touched, [&](const resources::ChangedPolicy& changed, std::int64_t now) {
    return store.InsertEvent("policy", policy_id, "policy", policy_id, sole_owner, policy_id, kSourceLabel,
                             PolicyImportEventPayload(policy_id, plan, changed, owners), now);
  });
}

// Rollback and replay of the import, through the sole owner session or on
// the policy itself; fills the answer's status and executed actions.
class PolicyImportExecution {
 public:
  PolicyImportExecution(ParamsImportResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const PolicyImportParamsOptions& options, const PreparedPolicyImport& prepared,
                        const policy::StageProgressCallback& progress)
      : result_(result),
        resources_dir_(resources_dir),
        store_(store),
        options_(options),
        prepared_(prepared),
        progress_(progress) {}

  void Run() {
    const ImportPreparedPlan& plan = prepared_.plan;
    if (!plan.rollback_required && plan.replay_actions.empty()) {
      if (StoreParams()) RefreshSoleOwner();
      return;
    }
    if (prepared_.owners.size() == 1) {
      ThroughOwnerSession();
      RefreshSoleOwner();
    } else {
      OnThePolicy();
    }
  }

 private:
  void ThroughOwnerSession() {
    const SessionReplay replay{resources_dir_, store_, prepared_.owners.front(), options_.monitor_running, progress_};
    if (prepared_.plan.rollback_required &&
        !Done(RollBackSession(replay, "policy params import replay rollback failed for policy: "))) {
      return;
    }
    if (StoreParams()) Done(ReplaySessionActions(replay, prepared_.plan.replay_actions));
  }

  void OnThePolicy() {
    const policy::ReconcileRequest request{.policy = prepared_.policy,
                                           .store = store_,
                                           .goal = store::SessionStatus::kCreated,
                                           .monitor_running = options_.monitor_running,
                                           .progress = progress_,
                                           .session_id = {},
                                           .source_action = {},
                                           .caller = policy::StepCaller::kParamsImport};
    if (prepared_.plan.rollback_required) {
      policy::ReconcileStepResult rolled_back = policy::RunReconcileStep(request, policy::PolicyAction::kRollback);
      rolled_back.actions = {"rollback"};
      if (!Done(std::move(rolled_back))) return;
    }
    if (StoreParams()) Done(policy::ReplayPolicyActions(request, prepared_.plan.replay_actions));
  }

  // Stores the new parameters; a failure is the answer.
  bool StoreParams() {
    Status stored = StorePolicyImport(store_, options_.policy_id, prepared_.plan, prepared_.owners);
    result_.status = stored.ok() ? base::OkStatus("policy params imported") : std::move(stored);
    return result_.status.ok();
  }

  // Adds what a rollback or replay started to the answer; its failure is
  // the answer's.
  bool Done(policy::ReconcileStepResult step) {
    result_.executed_actions.insert(result_.executed_actions.end(), step.actions.begin(), step.actions.end());
    if (step.status.ok()) return true;
    result_.status = std::move(step.status);
    result_.failed_action = std::move(step.action);
    result_.failed_policy_id = std::move(step.policy_id);
    return false;
  }

  void RefreshSoleOwner() {
    if (prepared_.owners.size() == 1) RefreshFinalSessionState(store_, prepared_.owners.front(), result_);
  }

  ParamsImportResult& result_;
  const std::filesystem::path& resources_dir_;
  store::Store& store_;
  const PolicyImportParamsOptions& options_;
  const PreparedPolicyImport& prepared_;
  const policy::StageProgressCallback& progress_;
};

}  // namespace

void RunPolicyImportParams(ParamsImportResult& result, const std::filesystem::path& resources_dir,
                           store::Store& store, const PolicyImportParamsOptions& options,
                           const policy::StageProgressCallback& progress) {
  Result<PreparedPolicyImport> prepared = PreparePolicyImport(resources_dir, store, options);
  if (!prepared.ok()) {
    result = InitPolicyParamsImportResult(options, prepared.status());
    return;
  }
  const bool plan_only = options.mode == ParamsImportMode::kPlan;
  result = InitPolicyParamsImportResult(
      options, base::OkStatus(plan_only ? "policy params import plan" : "policy params imported"));
  ApplyPlanToImportResult(result, prepared->plan);
  result.replay_scope = ReplayScope(prepared->owners);
  result.affected_sessions = prepared->owners;
  if (plan_only) return;
  if (std::optional<Status> answer = CheckPolicyExecute(options, prepared->plan)) {
    result.status = std::move(*answer);
    return;
  }
  PolicyImportExecution(result, resources_dir, store, options, *prepared, progress).Run();
}

}  // namespace vorn_policy::params
