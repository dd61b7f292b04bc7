/*
 * Runs the on-request monitor check of one policy and fills a PolicyMonitorResult.
 * RunPolicyMonitor resets the result and calls MonitorPolicy. MonitorPolicy checks the catalog,
 * the policy's capability, its stored record and its state, then RunStepPlan picks verify and
 * apply steps from that record's state. Each step goes through RunMonitorSteps, which emits the
 * step's records, counts its outcome and reads the record again into the shared context.live, so
 * the next choice of step sees what the last one stored. Progress is sent through an emitter held
 * by the StepJournal, and journal.Finish must run after the plan and before the answer is built.
 */
#include "policies/policy_monitor.h"

#include <utility>

#include "policy/step_journal.h"

namespace vorn_policy::policies {

using base::Result;
using base::Status;
using store::PolicyState;

namespace {

// The record the events of an on-demand step name as their source.
constexpr std::string_view kMonitorSource = "policy";

// The two states in which the plan starts with a verify.
bool IsWatched(PolicyState state) {
  return state == PolicyState::kMonitoredCommitted || state == PolicyState::kMonitoredApplied;
}

// The two failed monitor states, from which the plan runs the apply script as a repair.
bool NeedsRepair(PolicyState state) {
  return state == PolicyState::kMonitorApplyFailed || state == PolicyState::kMonitorVerifyFailed;
}

// Any outcome other than "ok" or "skipped" is sent as "failed"; for example, "error" becomes
// "failed".
std::string_view ProgressStatusOf(std::string_view outcome) {
  if (outcome == "ok" || outcome == "skipped") return outcome;
  return "failed";
}

// steps_total counts every step, but an outcome outside the three known ones raises none of the
// three tallies.
void CountStep(PolicyMonitorResult& result, std::string_view outcome) {
  ++result.steps_total;
  if (outcome == "ok") {
    ++result.succeeded;
  } else if (outcome == "failed") {
    ++result.failed;
  } else if (outcome == "skipped") {
    ++result.skipped;
  }
}

// The policy's resource, when it can be monitored at all.
Result<const resources::Policy*> CheckMonitorable(const resources::Catalog& catalog, const std::string& policy_id) {
  // The resource lookup comes before the capability check, so an unknown id reports not found,
  // never unsupported.
  auto found = catalog.policies.find(policy_id);
  if (found == catalog.policies.end()) {
    return Status(codes::kPolicyResourceNotFound, "policy resource not found: " + policy_id);
  }
  if (!found->second.capability_monitor) {
    return Status(codes::kPolicyMonitorUnsupported, "policy does not support monitor: " + policy_id);
  }
  // The pointer points into `catalog` and is valid only while that catalog lives; MonitorPolicy
  // keeps it alive for the whole run.
  return &found->second;
}

// verify; verify, apply; verify, apply, verify; apply; apply, verify.
Status RunStepPlan(MonitorStepContext& context) {
  // Example: from kMonitoredCommitted a failing verify stores kMonitorVerifyFailed, so this verify
  // is followed by the repair block below instead of the early return.
  if (IsWatched(context.live->state)) {
    VORN_RETURN_IF_ERROR(RunMonitorSteps(context, policy::RunMonitorVerify));
    if (!NeedsRepair(context.live->state)) return base::OkStatus();
  }
  // This block also runs when the verify above has just moved the state into a failed state. A
  // second verify runs only if the apply stored kMonitoredApplied. A failure in that second verify
  // falls through to OK without another apply.
  if (NeedsRepair(context.live->state)) {
    VORN_RETURN_IF_ERROR(RunMonitorSteps(context, policy::RunMonitorApply));
    if (context.live->state == PolicyState::kMonitoredApplied) {
      VORN_RETURN_IF_ERROR(RunMonitorSteps(context, policy::RunMonitorVerify));
    }
  }
  return base::OkStatus();
}

Status MonitorPolicy(PolicyMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& policy_id, const policy::ProgressEmitter& emit) {
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  VORN_ASSIGN_OR_RETURN(const resources::Policy* policy, CheckMonitorable(catalog, policy_id));
  // `live` stays a Result and is not unwrapped, because the context binds to it by reference and
  // RunMonitorSteps assigns each reread record to it.
  Result<store::PolicyCurrentRow> live = LoadPolicyLiveRecord(store, policy_id);
  VORN_RETURN_IF_ERROR(live);
  const PolicyState initial = live->state;
  if (!IsWatched(initial) && !NeedsRepair(initial)) {
    return Status(codes::kPolicyNotInMonitorState,
                  "policy is not in monitor state: " + store::PolicyStateName(initial));
  }

  // initial_state is set only once every check has passed. final_state is set only after
  // journal.Finish succeeds, and RunPolicyMonitor uses that as its sign that the run ended.
  result.initial_state = store::PolicyStateName(initial);
  // One commit per step, none open while a script runs, synced before a
  // repair starts and before the answer; a record is sent once what it
  // reports is committed.
  policy::StepJournal journal(store);
  const policy::ProgressEmitter held = policy::HeldUntilCommitted(journal, emit);
  MonitorStepContext context{held, policy_id, store, live, *policy, result};
  VORN_RETURN_IF_ERROR(RunStepPlan(context));
  VORN_RETURN_IF_ERROR(journal.Finish());

  // `live` holds a value here, because a failed reread makes RunStepPlan return before this point.
  const PolicyState final_state = live->state;
  result.final_state = store::PolicyStateName(final_state);
  std::string message = "policy monitor: " + policy_id + " " + *result.initial_state + " -> " + *result.final_state;
  if (final_state == PolicyState::kMonitoredCommitted) return base::OkStatus(std::move(message));
  // The final state's name becomes the answer code, for example "MONITOR_APPLY_FAILED".
  return Status(*result.final_state, std::move(message));
}

}  // namespace

// Store errors pass through unchanged; only a missing row becomes kPolicyNotFound.
Result<store::PolicyCurrentRow> LoadPolicyLiveRecord(store::Store& store, std::string_view policy_id) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::PolicyCurrentRow> row, store.GetPolicyCurrent(policy_id));
  if (!row.has_value()) {
    return Status(codes::kPolicyNotFound, "policy live record not found: " + std::string(policy_id));
  }
  return std::move(*row);
}

Result<store::PolicyCurrentRow> RunMonitorSteps(MonitorStepContext& context, policy::MonitorActionFn action) {
  // The "running" record is sent before the action runs, so a refused send stops the step before
  // any script starts.
  VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(context.emit, context.policy_id, "running", "monitor step running"));
  VORN_ASSIGN_OR_RETURN(policy::MonitorActionResult step,
                        action(context.store, *context.live, context.policy, kMonitorSource, context.policy.policy_id));
  // The step is counted before its closing record is sent. If that send fails, RunPolicyMonitor
  // later drops the counts together with the rest of the run.
  CountStep(context.result, step.outcome);
  VORN_RETURN_IF_ERROR(
      policy::EmitPolicyProgress(context.emit, context.policy_id, ProgressStatusOf(step.outcome), step.message));
  context.result.steps.push_back(std::move(step));
  // The record is read again after the action so that RunStepPlan sees the state the action
  // stored. Returning context.live itself lets the caller's error check also cover a failed read.
  context.live = LoadPolicyLiveRecord(context.store, context.policy_id);
  return context.live;
}

void RunPolicyMonitor(PolicyMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& policy_id, const policy::ProgressEmitter& emit) {
  result = PolicyMonitorResult{};
  result.policy_id = policy_id;
  Status status = MonitorPolicy(result, resources_dir, store, policy_id, emit);
  // Only a run that went to its end is shown; a failure keeps the id alone.
  const bool ran_to_end = result.final_state.has_value();
  if (!ran_to_end) {
    result = PolicyMonitorResult{};
    result.policy_id = policy_id;
  }
  result.status = std::move(status);
}

}  // namespace vorn_policy::policies
