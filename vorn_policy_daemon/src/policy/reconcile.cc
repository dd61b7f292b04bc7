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
  outcome.verdict = done.outcome == "ok" ? StepVerdict::kOk : StepVerdict::kFailed;
  outcome.message = done.message;
  return outcome;
}

base::Result<StepOutcome> RunLifecycleStep(const ReconcileRequest& request, PolicyAction action) {
  if (action == PolicyAction::kMonitor) {
    if (!request.monitor_running) {
      return base::Status(codes::kMonitorSchedulerUnavailable, "monitor scheduler is not running");
    }
    if (!request.policy.capability_monitor) return MonitorUnsupported(request.policy);
  }
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow row, ReadCurrent(request));
  const StepContext context{.store = request.store,
                            .policy = request.policy,
                            .action = action,
                            .caller = StepCaller::kReconcile,
                            .source_type = "session",
                            .source_id = request.session_id,
                            .source_action = request.source_action,
                            .goal = request.goal,
                            .progress = request.progress};
  return RunPolicyStep(context, row);
}

}  // namespace

ReconcileStepResult RunReconcileStep(const ReconcileRequest& request, PolicyAction action) {
  const std::string_view name = PolicyActionName(action);
  const bool repair = action == PolicyAction::kMonitorApply || action == PolicyAction::kMonitorVerify;
  base::Result<StepOutcome> step = repair ? RunMonitorRepair(request, action) : RunLifecycleStep(request, action);
  if (!step.ok()) return StepFail(name, request.policy.policy_id, step.status());
  switch (step->verdict) {
    case StepVerdict::kOk:
    case StepVerdict::kNoop:
      return StepOk(std::move(step->message));
    case StepVerdict::kFailed:
    case StepVerdict::kSkipped:
      break;
  }
  const bool rejected = !repair && step->decision.acceptance == Acceptance::kRejected;
  return StepFail(name, request.policy.policy_id,
                  base::Status(rejected ? codes::kPolicyActionRejected : codes::kPolicyActionFailed,
                               std::move(step->message)));
}

ReconcileStepResult ReconcilePolicy(const ReconcileRequest& request) {
  std::vector<std::string> started;
  std::string current_action = "reconcile";  // owned: the plan dies with the try block
  try {
    base::Result<store::PolicyCurrentRow> row = ReadCurrent(request);
    if (!row.ok()) return StepFail(current_action, request.policy.policy_id, row.status());
    const ReconcilePlan plan = PlanReconcileActions(row->state, request.goal);
    for (const std::string& name : plan) {
      started.push_back(name);
      current_action = name;
      // A plan holds stage actions, rollback and the monitor repairs only.
      const std::optional<PolicyAction> action = ParsePolicyAction(name);
      const bool known = action.has_value() && action != PolicyAction::kClose && action != PolicyAction::kQuery;
      ReconcileStepResult step =
          known ? RunReconcileStep(request, *action)
              : StepFail(name, request.policy.policy_id,
                         base::Status(codes::kInternalError, "unknown reconcile action: " + name));
      if (!step.status.ok()) {
        step.actions = std::move(started);
        return step;
      }
    }
    ReconcileStepResult done = StepOk("policy reconciled to " + store::SessionStatusName(request.goal));
    done.actions = plan;
    return done;
  } catch (const std::exception& e) {
    // A library fault inside one policy's reconcile must not take the
    // request (or the daemon) down with it.
    ReconcileStepResult failed =
        StepFail(current_action, request.policy.policy_id, base::Status(codes::kInternalError, e.what()));
    failed.actions = std::move(started);
    return failed;
  }
}

}  // namespace vorn_policy::policy
