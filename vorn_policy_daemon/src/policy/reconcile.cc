/*
 * Brings one policy to a goal session status, or replays a named list of actions on it, one step
 * at a time. ReconcilePolicy reads the policy's live record, plans actions from its state and the
 * goal, and hands the list to RunActionList. RunActionList runs each action through
 * RunReconcileStep and stops at the first failure, reporting the actions started so far.
 * RunReconcileStep sends monitor_apply and monitor_verify to the monitor actions and every other
 * action to RunPolicyStep. It then turns the verdict into an ok or failed result whose code
 * separates a rejection from a failure. Exceptions are caught per policy and become internal
 * errors.
 */
#include "policy/reconcile.h"

#include <exception>
#include <optional>
#include <utility>

#include "policy/monitor_actions.h"
#include "policy/reconcile_plan.h"

namespace vorn_policy::policy {
namespace {

ReconcileStepResult StepOk(std::string message) {
  ReconcileStepResult r;
  r.status = base::OkStatus(std::move(message));
  return r;
}

ReconcileStepResult StepFail(std::string_view action, std::string_view policy_id, base::Status status) {
  ReconcileStepResult r;
  r.status = std::move(status);
  r.action = std::string(action);
  r.policy_id = std::string(policy_id);
  return r;
}

// Every step reads the record again: earlier steps may have moved it.
base::Result<store::PolicyCurrentRow> ReadCurrent(const ReconcileRequest& request) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::PolicyCurrentRow> row,
                        request.store.GetPolicyCurrent(request.policy.policy_id));
  // A policy with no live record cannot be stepped; this fails with kPolicyNotActive before
  // anything is written.
  if (!row.has_value()) {
    return base::Status(codes::kPolicyNotActive, "policy live record not found: " + request.policy.policy_id);
  }
  return std::move(*row);
}

base::Status MonitorUnsupported(const resources::Policy& policy) {
  return base::Status(codes::kPolicyMonitorUnsupported, "policy does not support monitor: " + policy.policy_id);
}

// monitor_apply and monitor_verify are monitor actions: they decide and
// record their own "monitor.*" events, in the session's name; the reconcile
// adds only the two progress records around them.
base::Result<StepOutcome> RunMonitorRepair(const ReconcileRequest& request, PolicyAction action) {
  if (!request.policy.capability_monitor) return MonitorUnsupported(request.policy);
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow row, ReadCurrent(request));
  const std::string_view name = PolicyActionName(action);
  VORN_RETURN_IF_ERROR(
      EmitProgress(request.progress, name, request.policy.policy_id, "running", std::string(name) + " running"));
  const MonitorActionFn run = action == PolicyAction::kMonitorApply ? &RunMonitorApply : &RunMonitorVerify;
  VORN_ASSIGN_OR_RETURN(const MonitorActionResult done,
                        run(request.store, row, request.policy, "session", request.session_id));
  VORN_RETURN_IF_ERROR(EmitProgress(request.progress, name, request.policy.policy_id, done.outcome, done.message));
  StepOutcome outcome;
  // Only the exact outcome text "ok" succeeds; any other text becomes kFailed. The decision stays
  // default, but RunReconcileStep never reads it for repairs.
  outcome.verdict = done.outcome == "ok" ? StepVerdict::kOk : StepVerdict::kFailed;
  outcome.message = done.message;
  return outcome;
}

base::Result<StepOutcome> RunLifecycleStep(const ReconcileRequest& request, PolicyAction action) {
  if (action == PolicyAction::kMonitor) {
    // Both monitor checks come before the record is read, so a refused monitor step reads and
    // writes nothing.
    if (!request.monitor_running) {
      return base::Status(codes::kMonitorSchedulerUnavailable, "monitor scheduler is not running");
    }
    if (!request.policy.capability_monitor) return MonitorUnsupported(request.policy);
  }
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow row, ReadCurrent(request));
  // A parameter import acts in the policy's own name, with source type "policy" and the policy id
  // instead of the session id.
  const bool own_name = request.caller == StepCaller::kParamsImport;
  const StepContext context{.store = request.store,
                            .policy = request.policy,
                            .action = action,
                            .caller = request.caller,
                            .source_type = own_name ? "policy" : "session",
                            .source_id = own_name ? std::string_view(request.policy.policy_id) : request.session_id,
                            .source_action = request.source_action,
                            .goal = request.goal,
                            .progress = request.progress};
  return RunPolicyStep(context, row);
}

// Takes the named actions one by one; `known` says which names may run.
template <typename Known>
ReconcileStepResult RunActionList(const ReconcileRequest& request, const std::vector<std::string>& names, Known known,
                                  std::string_view unknown_prefix, std::string done_message) {
  std::vector<std::string> started;
  std::string current_action;  // owned: `names` may die with the caller's try block
  try {
    for (const std::string& name : names) {
      // The name is recorded before its step runs, so a failing action appears in the reported
      // list. For example, with pre_check, apply and verify, where apply fails, the list is
      // pre_check and apply.
      started.push_back(name);
      current_action = name;
      const std::optional<PolicyAction> action = ParsePolicyAction(name);
      // A name that does not parse, or that `known` refuses, fails as an internal error without
      // running a step; writes from earlier steps stay.
      ReconcileStepResult step =
          action.has_value() && known(*action)
              ? RunReconcileStep(request, *action)
              : StepFail(name, request.policy.policy_id,
                         base::Status(codes::kInternalError, std::string(unknown_prefix) + name));
      if (!step.status.ok()) {
        step.actions = std::move(started);
        return step;
      }
    }
    ReconcileStepResult done = StepOk(std::move(done_message));
    // Reaching here means every named action ran, so the whole input list is reported.
    done.actions = names;
    return done;
  } catch (const std::exception& e) {
    // A library fault inside one policy's steps must not take the request
    // (or the daemon) down with it.
    ReconcileStepResult failed =
        StepFail(current_action, request.policy.policy_id, base::Status(codes::kInternalError, e.what()));
    failed.actions = std::move(started);
    return failed;
  }
}

}  // namespace

ReconcileStepResult RunReconcileStep(const ReconcileRequest& request, PolicyAction action) {
  const std::string_view name = PolicyActionName(action);
  const bool repair = action == PolicyAction::kMonitorApply || action == PolicyAction::kMonitorVerify;
  base::Result<StepOutcome> step = repair ? RunMonitorRepair(request, action) : RunLifecycleStep(request, action);
  if (!step.ok()) return StepFail(name, request.policy.policy_id, step.status());
  // ok and noop both succeed; failed and skipped both fail the reconcile step.
  switch (step->verdict) {
    case StepVerdict::kOk:
    case StepVerdict::kNoop:
      return StepOk(std::move(step->message));
    case StepVerdict::kFailed:
    case StepVerdict::kSkipped:
      break;
  }
  // Only a lifecycle step refused by the state machine gets kPolicyActionRejected; a monitor
  // repair failure is always kPolicyActionFailed.
  const bool rejected = !repair && step->decision.acceptance == Acceptance::kRejected;
  return StepFail(name, request.policy.policy_id,
                  base::Status(rejected ? codes::kPolicyActionRejected : codes::kPolicyActionFailed,
                               std::move(step->message)));
}

ReconcileStepResult ReconcilePolicy(const ReconcileRequest& request) {
  ReconcilePlan plan;
  try {
    base::Result<store::PolicyCurrentRow> row = ReadCurrent(request);
    if (!row.ok()) return StepFail("reconcile", request.policy.policy_id, row.status());
    // The plan depends only on the state read now and the goal; each step still reads the record
    // again before it runs.
    plan = PlanReconcileActions(row->state, request.goal);
  } catch (const std::exception& e) {
    return StepFail("reconcile", request.policy.policy_id, base::Status(codes::kInternalError, e.what()));
  }
  // A plan holds stage actions, rollback and the monitor repairs only.
  const auto planned = [](PolicyAction action) {
    // close and query are never valid inside a plan, so either one fails as an unknown reconcile
    // action.
    return action != PolicyAction::kClose && action != PolicyAction::kQuery;
  };
  return RunActionList(request, plan, planned, "unknown reconcile action: ",
                       "policy reconciled to " + store::SessionStatusName(request.goal));
}

ReconcileStepResult ReplayPolicyActions(const ReconcileRequest& request, const std::vector<std::string>& actions) {
  // The stage actions pre_check to monitor, and rollback.
  const auto lifecycle = [](PolicyAction action) { return action <= PolicyAction::kRollback; };
  return RunActionList(request, actions, lifecycle, "unknown replay action: ", "policy replay completed");
}

}  // namespace vorn_policy::policy
