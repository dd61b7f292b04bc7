/*
 * Runs one monitor action on one policy as a policy step with the monitor as caller, then flattens
 * the step's outcome into a MonitorActionResult of names and optional figures. RunMonitorVerify
 * and RunMonitorApply differ only in the PolicyAction they hand to RunMonitorAction.
 * RunMonitorAction builds the StepContext, passes it with the caller's row to RunPolicyStep and
 * returns any step error status unchanged. An exception thrown inside the step comes back as an
 * internal-error status, so every failure reaches the caller as a Result.
 */
#include "policy/monitor_actions.h"

#include <exception>
#include <utility>

#include "policy/policy_step.h"

namespace vorn_policy::policy {
namespace {

using ActionResult = base::Result<MonitorActionResult>;

// Converts each enum to its text with the *Name functions. verify_result is copied only when the
// step set one, which includes not_run on a declined verify. exit_code is copied only when the
// outcome holds a script run, so a declined action carries none.
MonitorActionResult Describe(PolicyAction action, const store::PolicyCurrentRow& row, const StepOutcome& step) {
  MonitorActionResult result;
  // Only a stored success counts: a verdict whose state another writer
  // pre-empted is "skipped".
  result.succeeded = step.verdict == StepVerdict::kOk;
  result.action = std::string(PolicyActionName(action));
  result.policy_id = row.policy_id;
  result.before_state = step.before;
  result.after_state = step.after;
  result.acceptance = std::string(AcceptanceName(step.decision.acceptance));
  result.outcome = std::string(StepVerdictName(step.verdict));
  if (step.verify_result.has_value()) result.verify_result = std::string(VerifyResultName(*step.verify_result));
  if (step.run.has_value()) result.exit_code = step.run->exit_code;
  result.message = step.message;
  return result;
}

ActionResult RunMonitorAction(PolicyAction action, store::Store& store, const store::PolicyCurrentRow& row,
                              const resources::Policy& policy, std::string_view source_type,
                              std::string_view source_id) {
  try {
    const StepContext context{.store = store,
                              .policy = policy,
                              .action = action,
                              .caller = StepCaller::kMonitor,
                              .source_type = source_type,
                              .source_id = source_id};
    // A step error, such as a refused script or a failed store write, returns here as a status
    // without any MonitorActionResult. Skipped and failed verdicts both come back as ok Results.
    VORN_ASSIGN_OR_RETURN(const StepOutcome step, RunPolicyStep(context, row));
    return Describe(action, row, step);
  } catch (const std::exception& e) {
    // A library fault in one monitor step must not end the monitor thread.
    return base::Status(codes::kInternalError, e.what());
  }
}

}  // namespace

ActionResult RunMonitorVerify(store::Store& store, const store::PolicyCurrentRow& row,
                              const resources::Policy& policy, std::string_view source_type,
                              std::string_view source_id) {
  // Only the action differs from RunMonitorApply; every other argument passes through unchanged.
  return RunMonitorAction(PolicyAction::kMonitorVerify, store, row, policy, source_type, source_id);
}

ActionResult RunMonitorApply(store::Store& store, const store::PolicyCurrentRow& row, const resources::Policy& policy,
                             std::string_view source_type, std::string_view source_id) {
  // Same path as RunMonitorVerify, with the apply action.
  return RunMonitorAction(PolicyAction::kMonitorApply, store, row, policy, source_type, source_id);
}

}  // namespace vorn_policy::policy
