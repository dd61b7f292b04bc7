#pragma once

// Bringing one shared policy to the goal its remaining owners need, when a
// session rolls back or lets go of it: plan the actions (reconcile_plan.h),
// then take them one by one as policy steps, each decided again by the
// state machine against the state the policy has when the step starts. The
// first failing step ends the reconcile; what earlier steps stored stays.
//
// Runs on the request thread while the caller holds the policy runtime
// mutex; every store call uses the caller's connection.

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "policy/policy_step.h"
#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policy {

// The result of one step, and of a whole reconcile.
struct ReconcileStepResult {
  // A success carries the step's message, or "policy reconciled to <goal>".
  base::Status status = base::UnsetStatus();
  // Whole reconcile: the planned actions (on failure those started so far,
  // the failing one included). A step: empty.
  std::vector<std::string> actions;
  // On failure: the action that failed ("reconcile" before planning).
  std::string action;
  std::string policy_id;
};

// A reconcile, and each of its steps: what it acts on and in whose name.
struct ReconcileRequest {
  const resources::Policy& policy;
  store::Store& store;
  store::SessionStatus goal;
  bool monitor_running;
  // Gets a "running" record before each script and a closing record per
  // step, with the action's name as the stage; may be empty.
  const StageProgressCallback& progress;
  // The session in whose name the steps act, and the caller's label for
  // the events (for instance "sessions.rollback").
  std::string_view session_id;
  std::string_view source_action;
  // kParamsImport: the steps act in the policy's own name instead, and the
  // goal, session and label above are not used.
  StepCaller caller = StepCaller::kReconcile;
};

// Brings the policy to the request's goal. Never throws.
ReconcileStepResult ReconcilePolicy(const ReconcileRequest& request);

// One step of a reconcile. A rejected action fails with
// POLICY_ACTION_REJECTED, one that ran and failed with POLICY_ACTION_FAILED.
ReconcileStepResult RunReconcileStep(const ReconcileRequest& request, PolicyAction action);

// Runs the named lifecycle actions (pre_check to monitor, and rollback) in
// order, as reconcile steps; the first failing one ends the run. A name
// outside these fails with INTERNAL_ERROR "unknown replay action: <name>".
// A success carries "policy replay completed" and every action.
ReconcileStepResult ReplayPolicyActions(const ReconcileRequest& request, const std::vector<std::string>& actions);

}  // namespace vorn_policy::policy
