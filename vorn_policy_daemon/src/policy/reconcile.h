#pragma once

// Bringing one shared policy to the goal its remaining owners need, when a
// session rolls back or lets go of it: plan the actions (reconcile_plan.h),
// then run them one by one, each decided again by the state machine against
// the state the policy has when the step starts. The first failing step ends
// the reconcile; what earlier steps stored stays.
//
// Runs on the request thread while the caller holds the policy runtime
// mutex; every store call uses the caller's connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/states.h"
#include "policy/reconcile_plan.h"
#include "policy/script_runner.h"
#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policy {

// (stage, policy id, status, message); the same type as the service's
// progress callback. An empty callback accepts every record.
using StageProgressCallback = std::function<base::Status(std::string_view stage, std::string_view policy_id,
                                                         std::string_view status, std::string_view message)>;

// The result of one step, and of a whole reconcile.
struct ReconcileStepResult {
  base::Status status = base::UnsetStatus();  // a success carries the step's (or the reconcile's) message
  // Whole reconcile: the planned actions (on failure those started so far,
  // the failing one included). A step: empty.
  std::vector<std::string> actions;
  // On failure: the action that failed ("reconcile" before planning).
  std::string action;
  std::string policy_id;
};

// What a step records in its "policies.reconcile.<action>" event.
struct ReconcileEventInput {
  std::string source_action;
  std::string action;
  store::PolicyState before_state = store::PolicyState::kCreated;
  Acceptance acceptance = Acceptance::kRejected;
  std::optional<store::PolicyState> next_state_on_success;
  std::optional<store::PolicyState> next_state_on_failure;
  store::SessionStatus target_stage = store::SessionStatus::kCreated;
  std::string outcome;  // "ok", "failed" or "noop"
  std::string message;
  const ScriptRunResult* script_run = nullptr;  // set when a script ran
  std::optional<std::uint64_t> backup_bytes;
};

// Brings the policy to `goal`. `source_action` labels the events (for
// instance "sessions.rollback"); `session_id` is their source. Never throws.
ReconcileStepResult ReconcilePolicy(const resources::Policy& policy, store::Store& store, store::SessionStatus goal,
                                    bool monitor_running, const StageProgressCallback& progress,
                                    std::string_view session_id, std::string_view source_action);

// pre_check, backup, apply, verify.
ReconcileStepResult RunReconcileScriptAction(const resources::Policy& policy, store::Store& store,
                                             std::string_view action_name, PolicyAction action,
                                             store::SessionStatus goal, std::string_view session_id,
                                             std::string_view source_action, const StageProgressCallback& progress);

// commit and monitor: no script, only the state moves.
ReconcileStepResult RunStateOnlyAction(const resources::Policy& policy, store::Store& store,
                                       std::string_view action_name, PolicyAction action, store::SessionStatus goal,
                                       bool monitor_running, std::string_view session_id,
                                       std::string_view source_action, const StageProgressCallback& progress);

// A full rollback to CREATED; the goal only labels the event.
ReconcileStepResult RunReconcileRollback(const resources::Policy& policy, store::Store& store,
                                         store::SessionStatus goal, std::string_view session_id,
                                         std::string_view source_action, const StageProgressCallback& progress);

// monitor_apply and monitor_verify, carried out by the monitor actions,
// which write their own events.
ReconcileStepResult RunReconcileMonitorAction(const resources::Policy& policy, store::Store& store,
                                              std::string_view action_name, const StageProgressCallback& progress,
                                              std::string_view session_id);

// The policy directory joined with the script of "pre_check", "backup",
// "apply", "verify" or "rollback"; nothing for any other name.
std::optional<std::filesystem::path> ScriptPathForAction(const resources::Policy& policy,
                                                         std::string_view action_name);

// Inserts the step's event; returns the insert's status.
base::Status RecordReconcileEvent(store::Store& store, std::string_view policy_id, std::string_view session_id,
                                  const ReconcileEventInput& input);

// The callback's status; success when the callback is empty.
base::Status EmitProgress(const StageProgressCallback& progress, std::string_view stage, std::string_view policy_id,
                          std::string_view status, std::string_view message);

// Writes `next` with the current time unless it equals `current`.
base::Status SetPolicyStateNow(store::Store& store, std::string_view policy_id, store::PolicyState current,
                               store::PolicyState next);

}  // namespace vorn_policy::policy
