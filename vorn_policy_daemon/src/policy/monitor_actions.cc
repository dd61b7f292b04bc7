#include "policy/monitor_actions.h"

#include <exception>
#include <utility>

#include "base/clock.h"
#include "base/json.h"

namespace vorn_policy::policy {

using base::Result;
using base::Status;
using store::PolicyState;

namespace {

using ActionResult = Result<MonitorActionResult>;

ActionResult RunMonitorAction(PolicyAction action, store::Store& store, const store::PolicyCurrentRow& row,
                              const resources::Policy& policy, std::string_view source_type,
                              std::string_view source_id) {
  const bool is_verify = action == PolicyAction::kMonitorVerify;
  const TransitionDecision decision = DecideTransition(row.state, action);
  MonitorActionResult result = MakeMonitorActionResult(action, row, decision);

  if (decision.acceptance != Acceptance::kAccepted) {
    result.outcome = "skipped";
    result.message = "skipped: rejected by state machine";
    if (is_verify) result.verify_result = "not_run";
    Status s = RecordMonitorEvent(store, row, decision.next_state_on_success, decision.next_state_on_failure, result,
                                  nullptr, source_type, source_id, base::NowUnixSeconds());
    if (!s.ok()) return s;
    return ActionResult(std::move(result));
  }

  const std::filesystem::path& script = is_verify ? policy.scripts.verify : policy.scripts.apply;
  Result<ScriptRunResult> run =
      RunPolicyScript(row.policy_id, result.action, policy.policy_dir, policy.policy_dir / script,
                              row.desired_canonical_json, ScriptRunOptions{});
  if (!run.ok()) return run.status();
  const ScriptRunResult& script_run = *run;

  result.exit_code = script_run.exit_code;
  bool success = false;
  if (is_verify) {
    if (script_run.exit_code == 0) {
      result.verify_result = "pass";
    } else if (script_run.exit_code == 2) {
      result.verify_result = "unknown";
    } else {
      result.verify_result = "fail";
    }
    success = *result.verify_result == "pass";
  } else {
    success = script_run.exit_code == 0;
  }

  const std::optional<PolicyState>& next = success ? decision.next_state_on_success : decision.next_state_on_failure;
  if (!next) return base::Status(codes::kInternalError, "state machine missing next_state for " + result.action);

  Result<bool> changed = store.CompareAndSetPolicyState(row.policy_id, row.state, *next, row.desired_signature,
                                                        base::NowUnixSeconds());
  if (!changed.ok()) return changed.status();
  if (!*changed) {
    result.succeeded = false;
    result.after_state = row.state;
    result.outcome = "skipped";
    result.message = "skipped: policy state changed while monitor action was running";
    return ActionResult(std::move(result));
  }

  result.after_state = *next;
  result.succeeded = success;
  if (success) {
    result.outcome = "ok";
    result.message = is_verify ? "ok: monitor_verify passed" : "ok: monitor_apply succeeded";
  } else {
    result.outcome = "failed";
    const std::string summary = FormatScriptSummary(script_run);
    result.message = is_verify ? "failed: monitor_verify " + *result.verify_result + " (" + summary + ")"
                               : "failed: monitor_apply failed (" + summary + ")";
  }
  Status s = RecordMonitorEvent(store, row, decision.next_state_on_success, decision.next_state_on_failure, result,
                                &script_run, source_type, source_id, base::NowUnixSeconds());
  if (!s.ok()) return s;
  return ActionResult(std::move(result));
}

ActionResult RunMonitorActionGuarded(PolicyAction action, store::Store& store, const store::PolicyCurrentRow& row,
                                     const resources::Policy& policy, std::string_view source_type,
                                     std::string_view source_id) {
  try {
    return RunMonitorAction(action, store, row, policy, source_type, source_id);
  } catch (const std::exception& e) {
    return base::Status(codes::kInternalError, e.what());
  }
}

}  // namespace

MonitorActionResult MakeMonitorActionResult(PolicyAction action, const store::PolicyCurrentRow& row,
                                            const TransitionDecision& decision) {
  MonitorActionResult r;
  r.succeeded = false;
  r.action = std::string(PolicyActionName(action));
  r.policy_id = row.policy_id;
  r.before_state = row.state;
  r.after_state = row.state;
  r.acceptance = std::string(AcceptanceName(decision.acceptance));
  return r;
}

Result<MonitorActionResult> RunMonitorVerify(store::Store& store, const store::PolicyCurrentRow& row,
                                             const resources::Policy& policy, std::string_view source_type,
                                             std::string_view source_id) {
  return RunMonitorActionGuarded(PolicyAction::kMonitorVerify, store, row, policy, source_type, source_id);
}

Result<MonitorActionResult> RunMonitorApply(store::Store& store, const store::PolicyCurrentRow& row,
                                            const resources::Policy& policy, std::string_view source_type,
                                            std::string_view source_id) {
  return RunMonitorActionGuarded(PolicyAction::kMonitorApply, store, row, policy, source_type, source_id);
}

Status RecordMonitorEvent(store::Store& store, const store::PolicyCurrentRow& row,
                          std::optional<PolicyState> next_state_on_success,
                          std::optional<PolicyState> next_state_on_failure, const MonitorActionResult& result,
                          const ScriptRunResult* run, std::string_view source_type,
                          std::string_view source_id, std::int64_t created_at) {
  base::Json payload = base::Json::object();
  payload["action"] = result.action;
  payload["before_state"] = store::PolicyStateName(result.before_state);
  payload["after_state"] = store::PolicyStateName(result.after_state);
  payload["acceptance"] = result.acceptance;
  payload["outcome"] = result.outcome;
  payload["message"] = result.message;
  if (result.verify_result) payload["verify_result"] = *result.verify_result;
  if (next_state_on_success) payload["next_state_on_success"] = store::PolicyStateName(*next_state_on_success);
  if (next_state_on_failure) payload["next_state_on_failure"] = store::PolicyStateName(*next_state_on_failure);
  if (run != nullptr) {
    payload["exit_code"] = run->exit_code;
    payload["stdout_len"] = static_cast<std::int64_t>(run->stdout_text.size());
    payload["stderr_len"] = static_cast<std::int64_t>(run->stderr_text.size());
    payload["stdout_truncated"] = run->stdout_truncated;
    payload["stderr_truncated"] = run->stderr_truncated;
  }
  const std::string_view kind = result.action == "monitor_verify" ? "monitor.verify" : "monitor.apply";
  return store.InsertEvent("policy", row.policy_id, source_type, source_id, std::nullopt,
                           std::string_view(row.policy_id), kind, base::DumpCompact(payload), created_at);
}

}  // namespace vorn_policy::policy
