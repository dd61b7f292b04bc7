#pragma once

// sessions.import_params, and what both parameter imports share. An import
// reads an edited params exchange document, works out which policies get
// new desired parameters and which stages must run again, and answers with
// a signed plan; confirmed with that plan's signature, it rolls back,
// stores the new parameters in one transaction and replays the stages
// through the session's own stage actions.
//
// Runs on the request thread under the policy runtime mutex; every store
// call uses the caller's connection. Rollback and replay commit as they go:
// a failure leaves everything before it in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "policy/policy_step.h"
#include "policy/reconcile.h"
#include "resources/catalog.h"
#include "resources/params_document.h"
#include "resources/params_plan.h"
#include "params/params_context.h"
#include "params/params_options.h"
#include "store/store.h"

namespace vorn_policy::params {

// The answer of both imports. A failure before the plan exists carries only
// the ids, the mode and its status; every later answer carries the plan.
struct ParamsImportResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string session_id;                     // session import
  std::string policy_id;                      // policy import
  std::vector<std::string> affected_sessions;  // policy import: its owners
  std::string replay_scope;                    // policy import: "owner_session" or "policy"
  std::string mode;                            // "plan" or "execute"
  std::string current_session_state;
  std::string current_stage;
  // As stored when the answer was built.
  std::string final_session_state;
  std::string final_stage_goal;
  std::string target_stage_after_replay;
  bool requires_confirmation = false;
  bool rollback_required = false;
  std::string plan_signature;
  std::vector<std::string> replay_actions;
  std::vector<std::string> executed_actions;  // "rollback" first when one ran
  std::string failed_action;
  std::string failed_policy_id;
  std::uint64_t changed_count = 0;
  std::uint64_t unchanged_count = 0;
  std::vector<resources::ChangedPolicy> changed;
};

// The new desired parameters of every policy the document has a table for,
// compared with what is stored. Every table must name one of `entries`
// (UNKNOWN_POLICY "policy table does not belong to session: <name>", checked
// before anything is resolved); entries without a table take no part.
base::Result<std::vector<resources::PolicyImportEntry>> ApplySessionParamsTables(
    const resources::Catalog& catalog, const std::vector<PolicyParamsEntry>& entries,
    const resources::ParamsTables& tables);

// Copies the plan into the answer; the confirmation is asked for when
// something changed and a rollback or a replay would run.
void ApplyPlanToImportResult(ParamsImportResult& result, const resources::ImportPreparedPlan& plan);
// The same for a plan that is not kept: its changed policies move over.
void ApplyPlanToImportResult(ParamsImportResult& result, resources::ImportPreparedPlan&& plan);

// The stage actions that bring a session, or a policy, back to where it
// was: "pre_check" up to the first `count` of the six stages.
std::vector<std::string> ReplayStageActions(int count);

// Whether a policy in `state` has still to complete a stage up to `stage`
// (a session's status): it lags behind, as a replay that failed leaves it.
// A policy beyond the stage, one the monitor repairs by itself, and the
// monitor attach of a policy that cannot be monitored do not count.
bool LagsBehindStage(store::PolicyState state, store::SessionStatus stage, bool can_monitor);

// The ids of `entries` that the document has a table for and that lag
// behind `stage`, in entry order.
std::vector<std::string> LaggingPolicies(const resources::Catalog& catalog,
                                         const std::vector<PolicyParamsEntry>& entries,
                                         const resources::ParamsTables& tables, store::SessionStatus stage);

// What a rollback or replay through one session works with.
struct SessionReplay {
  const std::filesystem::path& resources_dir;
  store::Store& store;
  const std::string& session_id;
  bool monitor_running;
  const policy::StageProgressCallback& progress;
};

// The session's rollback, each record under the stage "rollback". A policy
// the rollback could not take back fails with POLICY_ACTION_FAILED and
// `failed_prefix` + its id. The outcome's actions are ["rollback"] either
// way.
policy::ReconcileStepResult RollBackSession(const SessionReplay& replay, std::string_view failed_prefix);

// Runs the session's stage actions one after another, each record under the
// action's name; the first that fails, or that fails a policy, ends the
// replay. A success carries "policy replay completed".
policy::ReconcileStepResult ReplaySessionActions(const SessionReplay& replay,
                                                 const std::vector<std::string>& actions);

// The session an import stores through: its updated_at is stamped. When
// the replay runs through its stage actions, which start at pre-check, its
// status also goes back to CREATED (and an OPEN state), as a rollback would
// leave it: the stage gate would refuse the replay of a stage the session
// has passed, and the session would move on without the replayed policies.
struct TouchedSession {
  std::string session_id;
  bool restart_stages = false;
};

// SESSION_NOT_FOUND when the session has gone.
base::Status TouchImportSession(store::Store& store, const TouchedSession& session, std::int64_t now);

// The session's state and stage goal as stored now, into the answer's final
// fields; a failure to read leaves them as they were.
void RefreshFinalSessionState(store::Store& store, const std::string& session_id, ParamsImportResult& result);

// Records the import of one changed policy, at the import's time stamp.
using ImportEventWriter = std::function<base::Status(const resources::ChangedPolicy& changed, std::int64_t now)>;

// One immediate transaction, all or nothing: the new desired parameters of
// every changed policy, each put back to CREATED (unchanged ones keep their
// row), the touch of `touched_session` when given, and one event per
// changed policy.
base::Status StoreImport(store::Store& store, const resources::ImportPreparedPlan& plan,
                         const std::optional<TouchedSession>& touched_session, const ImportEventWriter& write_event);

void RunSessionImportParams(ParamsImportResult& result, const std::filesystem::path& resources_dir,
                            store::Store& store, const SessionImportParamsOptions& options,
                            const policy::StageProgressCallback& progress);

}  // namespace vorn_policy::params
