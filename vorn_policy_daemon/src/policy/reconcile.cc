#include "policy/reconcile.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "policy/monitor_actions.h"
#include "resources/canonical_json.h"

namespace vorn_policy::policy {
namespace {

ReconcileStepResult StepOk(std::string message) {
  ReconcileStepResult r;
  r.status = base::OkStatus(std::move(message));
  return r;
}

ReconcileStepResult StepFail(std::string_view action, std::string_view policy_id, std::string_view code,
                             std::string message) {
  ReconcileStepResult r;
  r.status = base::Status(code, std::move(message));
  r.action = std::string(action);
  r.policy_id = std::string(policy_id);
  return r;
}

ReconcileStepResult StepFail(std::string_view action, std::string_view policy_id, const base::Status& status) {
  return StepFail(action, policy_id, status.code(), status.message());
}

// What every step but a monitor step begins with: the policy's record as it
// is now (earlier steps may have moved it) and a fresh decision on it.
struct StepStart {
  store::PolicyCurrentRow row;
  TransitionDecision decision;
};

std::optional<ReconcileStepResult> ReadCurrent(store::Store& store, const resources::Policy& policy,
                                               std::string_view action_name, store::PolicyCurrentRow& row) {
  auto current = store.GetPolicyCurrent(policy.policy_id);
  if (!current.ok()) return StepFail(action_name, policy.policy_id, current.status().code(), current.status().message());
  if (!current->has_value()) {
    return StepFail(action_name, policy.policy_id, codes::kPolicyNotActive,
                    "policy live record not found: " + policy.policy_id);
  }
  row = std::move(**current);
  return std::nullopt;
}

ReconcileEventInput MakeEvent(const StepStart& start, std::string_view source_action, std::string_view action_name,
                              store::SessionStatus goal) {
  ReconcileEventInput e;
  e.source_action = std::string(source_action);
  e.action = std::string(action_name);
  e.before_state = start.row.state;
  e.acceptance = start.decision.acceptance;
  e.next_state_on_success = start.decision.next_state_on_success;
  e.next_state_on_failure = start.decision.next_state_on_failure;
  e.target_stage = goal;
  return e;
}

// Finishes a step whose decision was not accepted: a rejection fails it, a
// no-op succeeds. The event goes in before any progress record.
ReconcileStepResult FinishNotAccepted(store::Store& store, const resources::Policy& policy, const StepStart& start,
                                      std::string_view action_name, store::SessionStatus goal,
                                      std::string_view session_id, std::string_view source_action,
                                      const StageProgressCallback& progress) {
  ReconcileEventInput event = MakeEvent(start, source_action, action_name, goal);
  if (start.decision.acceptance == Acceptance::kAcceptedNoop) {
    event.outcome = "noop";
    event.message = action_name == "rollback" ? "noop: rollback accepted_noop" : "noop: accepted_noop";
    if (auto s = RecordReconcileEvent(store, policy.policy_id, session_id, event); !s.ok()) {
      return StepFail(action_name, policy.policy_id, s);
    }
    if (auto s = EmitProgress(progress, action_name, policy.policy_id, "noop", event.message); !s.ok()) {
      return StepFail(action_name, policy.policy_id, s);
    }
    return StepOk(event.message);
  }
  event.outcome = "failed";
  event.message = fmt::format("reconcile {} rejected by state machine: {}", action_name,
                              store::PolicyStateName(start.row.state));
  if (auto s = RecordReconcileEvent(store, policy.policy_id, session_id, event); !s.ok()) {
    return StepFail(action_name, policy.policy_id, s);
  }
  return StepFail(action_name, policy.policy_id, codes::kPolicyActionRejected, event.message);
}

// Reads the policy's row and decides `action` on it. A step that ends there
// (the row cannot be read, the action is rejected or a no-op) comes back
// finished; otherwise `start` holds the row and an accepted decision.
std::optional<ReconcileStepResult> BeginStep(store::Store& store, const resources::Policy& policy,
                                             std::string_view action_name, PolicyAction action,
                                             store::SessionStatus goal, std::string_view session_id,
                                             std::string_view source_action, const StageProgressCallback& progress,
                                             StepStart& start) {
  if (auto failed = ReadCurrent(store, policy, action_name, start.row)) return failed;
  start.decision = DecideTransition(start.row.state, action);
  if (start.decision.acceptance == Acceptance::kAccepted) return std::nullopt;
  return FinishNotAccepted(store, policy, start, action_name, goal, session_id, source_action, progress);
}

// Records the event and then the closing progress record of a step; the
// step's own verdict is returned only when both went through.
ReconcileStepResult FinishStep(store::Store& store, const resources::Policy& policy, std::string_view session_id,
                               const ReconcileEventInput& event, const StageProgressCallback& progress,
                               bool succeeded) {
  if (auto s = RecordReconcileEvent(store, policy.policy_id, session_id, event); !s.ok()) {
    return StepFail(event.action, policy.policy_id, s);
  }
  if (auto s = EmitProgress(progress, event.action, policy.policy_id, event.outcome, event.message); !s.ok()) {
    return StepFail(event.action, policy.policy_id, s);
  }
  if (succeeded) return StepOk(event.message);
  return StepFail(event.action, policy.policy_id, codes::kPolicyActionFailed, event.message);
}

ReconcileStepResult RunStep(const resources::Policy& policy, store::Store& store, const std::string& name,
                            store::SessionStatus goal, bool monitor_running, const StageProgressCallback& progress,
                            std::string_view session_id, std::string_view source_action) {
  const std::optional<PolicyAction> action = ParsePolicyAction(name);
  if (action) {
    switch (*action) {
      case PolicyAction::kPreCheck:
      case PolicyAction::kBackup:
      case PolicyAction::kApply:
      case PolicyAction::kVerify:
        return RunReconcileScriptAction(policy, store, name, *action, goal, session_id, source_action, progress);
      case PolicyAction::kCommit:
      case PolicyAction::kMonitor:
        return RunStateOnlyAction(policy, store, name, *action, goal, monitor_running, session_id, source_action,
                                  progress);
      case PolicyAction::kRollback:
        return RunReconcileRollback(policy, store, goal, session_id, source_action, progress);
      case PolicyAction::kMonitorApply:
      case PolicyAction::kMonitorVerify:
        return RunReconcileMonitorAction(policy, store, name, progress, session_id);
      case PolicyAction::kClose:
      case PolicyAction::kQuery:
        break;
    }
  }
  return StepFail(name, policy.policy_id, codes::kInternalError, "unknown reconcile action: " + name);
}

}  // namespace

ReconcileStepResult ReconcilePolicy(const resources::Policy& policy, store::Store& store, store::SessionStatus goal,
                                    bool monitor_running, const StageProgressCallback& progress,
                                    std::string_view session_id, std::string_view source_action) {
  std::vector<std::string> started;
  std::string current_action = "reconcile";  // owned: the plan dies with the try block
  try {
    store::PolicyCurrentRow row;
    if (auto failed = ReadCurrent(store, policy, "reconcile", row)) return std::move(*failed);
    const ReconcilePlan plan = PlanReconcileActions(row.state, goal);
    for (const std::string& name : plan) {
      started.push_back(name);
      current_action = name;
      ReconcileStepResult step =
          RunStep(policy, store, name, goal, monitor_running, progress, session_id, source_action);
      if (!step.status.ok()) {
        step.actions = std::move(started);
        return step;
      }
    }
    ReconcileStepResult done = StepOk("policy reconciled to " + store::SessionStatusName(goal));
    done.actions = plan;
    return done;
  } catch (const std::exception& e) {
    // A library fault inside one policy's reconcile must not take the
    // request (or the daemon) down with it.
    ReconcileStepResult failed = StepFail(current_action, policy.policy_id, codes::kInternalError, e.what());
    failed.actions = std::move(started);
    return failed;
  }
}

ReconcileStepResult RunReconcileScriptAction(const resources::Policy& policy, store::Store& store,
                                             std::string_view action_name, PolicyAction action,
                                             store::SessionStatus goal, std::string_view session_id,
                                             std::string_view source_action, const StageProgressCallback& progress) {
  StepStart start;
  if (auto done = BeginStep(store, policy, action_name, action, goal, session_id, source_action, progress, start)) {
    return std::move(*done);
  }
  const TransitionDecision& d = start.decision;

  if (auto s = EmitProgress(progress, action_name, policy.policy_id, "running", std::string(action_name) + " running");
      !s.ok()) {
    return StepFail(action_name, policy.policy_id, s);
  }

  const bool is_backup = action == PolicyAction::kBackup;
  ScriptRunOptions options;
  if (is_backup) {
    options.output_env_var = "VORN_BACKUP_OUT_PATH";
    options.output_file_name = "backup.json";
  }
  const std::optional<std::filesystem::path> script = ScriptPathForAction(policy, action_name);
  if (!script) return StepFail(action_name, policy.policy_id, codes::kInternalError, "missing script for action");

  auto run = RunPolicyScript(policy.policy_id, action_name, policy.policy_dir, *script,
                             start.row.desired_canonical_json, options);
  if (!run.ok()) return StepFail(action_name, policy.policy_id, run.status().code(), run.status().message());
  const ScriptRunResult& result = *run;

  const bool succeeded =
      result.exit_code == 0 &&
      (!is_backup || (result.output_json.has_value() && !result.output_json_error.has_value()));
  const std::optional<store::PolicyState> next = succeeded ? d.next_state_on_success : d.next_state_on_failure;
  if (!next) {
    return StepFail(action_name, policy.policy_id, codes::kInternalError,
                    "state machine missing next_state for accepted action");
  }

  ReconcileEventInput event = MakeEvent(start, source_action, action_name, goal);
  event.script_run = &result;

  if (is_backup && succeeded) {
    auto parsed = base::ParseJsonStrict(*result.output_json);
    if (!parsed.ok()) {
      return StepFail(action_name, policy.policy_id, codes::kInternalError,
                      "backup output json parse failed: " + parsed.status().message());
    }
    auto canonical = resources::ToCanonicalJson(*parsed);
    if (!canonical.ok()) {
      const store::PolicyState failed_state = d.next_state_on_failure.value_or(store::PolicyState::kBackupFailed);
      if (auto s = SetPolicyStateNow(store, policy.policy_id, start.row.state, failed_state); !s.ok()) {
        return StepFail(action_name, policy.policy_id, s);
      }
      event.outcome = "failed";
      event.message = "failed: backup output is not canonical-json compatible (" + canonical.status().code() + ": " +
                      canonical.status().message() + ")";
      if (auto s = RecordReconcileEvent(store, policy.policy_id, session_id, event); !s.ok()) {
        return StepFail(action_name, policy.policy_id, s);
      }
      return StepFail(action_name, policy.policy_id, codes::kPolicyActionFailed, event.message);
    }
    if (auto s = store.UpsertBackup(policy.policy_id, *canonical, base::NowUnixSeconds()); !s.ok()) {
      return StepFail(action_name, policy.policy_id, s);
    }
    event.backup_bytes = canonical->size();
  }

  if (auto s = SetPolicyStateNow(store, policy.policy_id, start.row.state, *next); !s.ok()) {
    return StepFail(action_name, policy.policy_id, s);
  }
  if (succeeded) {
    event.outcome = "ok";
    event.message = "ok: " + std::string(action_name) + " succeeded";
  } else {
    event.outcome = "failed";
    event.message = "failed: " + std::string(action_name) + " failed (" + FormatScriptSummary(result) + ")";
  }
  return FinishStep(store, policy, session_id, event, progress, succeeded);
}

ReconcileStepResult RunStateOnlyAction(const resources::Policy& policy, store::Store& store,
                                       std::string_view action_name, PolicyAction action, store::SessionStatus goal,
                                       bool monitor_running, std::string_view session_id,
                                       std::string_view source_action, const StageProgressCallback& progress) {
  if (action == PolicyAction::kMonitor) {
    if (!monitor_running) {
      return StepFail("monitor", policy.policy_id, codes::kMonitorSchedulerUnavailable, "monitor scheduler is not running");
    }
    if (!policy.capability_monitor) {
      return StepFail("monitor", policy.policy_id, codes::kPolicyMonitorUnsupported,
                      "policy does not support monitor: " + policy.policy_id);
    }
  }
  StepStart start;
  if (auto done = BeginStep(store, policy, action_name, action, goal, session_id, source_action, progress, start)) {
    return std::move(*done);
  }
  const TransitionDecision& d = start.decision;
  if (d.next_state_on_success && *d.next_state_on_success != start.row.state) {
    if (auto s = store.UpdatePolicyState(policy.policy_id, *d.next_state_on_success, base::NowUnixSeconds());
        !s.ok()) {
      return StepFail(action_name, policy.policy_id, s);
    }
  }
  ReconcileEventInput event = MakeEvent(start, source_action, action_name, goal);
  event.outcome = "ok";
  event.message = "ok: " + std::string(action_name) + " succeeded";
  return FinishStep(store, policy, session_id, event, progress, true);
}

ReconcileStepResult RunReconcileRollback(const resources::Policy& policy, store::Store& store,
                                         store::SessionStatus goal, std::string_view session_id,
                                         std::string_view source_action, const StageProgressCallback& progress) {
  constexpr std::string_view kAction = "rollback";
  StepStart start;
  if (auto done =
          BeginStep(store, policy, kAction, PolicyAction::kRollback, goal, session_id, source_action, progress, start)) {
    return std::move(*done);
  }
  const TransitionDecision& d = start.decision;
  const store::PolicyState state = start.row.state;
  ReconcileEventInput event = MakeEvent(start, source_action, kAction, goal);

  // Before apply nothing on the host has changed: no script to run, only
  // the record goes back to CREATED and any backup taken is dropped.
  if (state == store::PolicyState::kPreChecked || state == store::PolicyState::kPreCheckFailed ||
      state == store::PolicyState::kBackedUp || state == store::PolicyState::kBackupFailed) {
    const store::PolicyState target = d.next_state_on_success.value_or(store::PolicyState::kCreated);
    if (auto s = SetPolicyStateNow(store, policy.policy_id, state, target); !s.ok()) {
      return StepFail(kAction, policy.policy_id, s);
    }
    if (auto s = store.DeleteBackup(policy.policy_id); !s.ok()) return StepFail(kAction, policy.policy_id, s);
    event.outcome = "ok";
    event.message = "ok: rollback reset to CREATED";
    return FinishStep(store, policy, session_id, event, progress, true);
  }

  auto backup = store.GetBackupJson(policy.policy_id);
  if (!backup.ok()) return StepFail(kAction, policy.policy_id, backup.status().code(), backup.status().message());
  if (!backup->has_value()) {
    const store::PolicyState target = d.next_state_on_failure.value_or(store::PolicyState::kRollbackFailed);
    if (auto s = SetPolicyStateNow(store, policy.policy_id, state, target); !s.ok()) {
      return StepFail(kAction, policy.policy_id, s);
    }
    event.outcome = "failed";
    event.message = "failed: backup payload is missing";
    if (auto s = RecordReconcileEvent(store, policy.policy_id, session_id, event); !s.ok()) {
      return StepFail(kAction, policy.policy_id, s);
    }
    return StepFail(kAction, policy.policy_id, codes::kPolicyActionFailed, event.message);
  }

  if (auto s = EmitProgress(progress, kAction, policy.policy_id, "running", "rollback running"); !s.ok()) {
    return StepFail(kAction, policy.policy_id, s);
  }
  ScriptRunOptions options;
  options.backup_json = std::move(**backup);
  auto run = RunPolicyScript(policy.policy_id, kAction, policy.policy_dir, policy.policy_dir / policy.scripts.rollback,
                             start.row.desired_canonical_json, options);
  if (!run.ok()) return StepFail(kAction, policy.policy_id, run.status().code(), run.status().message());
  const ScriptRunResult& result = *run;
  const bool succeeded = result.exit_code == 0;

  const std::optional<store::PolicyState> target = succeeded ? d.next_state_on_success : d.next_state_on_failure;
  if (!target) {
    return StepFail(kAction, policy.policy_id, codes::kInternalError,
                    "state machine missing next_state for accepted rollback");
  }
  if (auto s = SetPolicyStateNow(store, policy.policy_id, state, *target); !s.ok()) {
    return StepFail(kAction, policy.policy_id, s);
  }
  event.script_run = &result;
  if (succeeded) {
    if (auto s = store.DeleteBackup(policy.policy_id); !s.ok()) return StepFail(kAction, policy.policy_id, s);
    event.outcome = "ok";
    event.message = "ok: rollback succeeded";
  } else {
    // The backup stays: it is still needed for the next attempt.
    event.outcome = "failed";
    event.message = "failed: rollback failed (" + FormatScriptSummary(result) + ")";
  }
  return FinishStep(store, policy, session_id, event, progress, succeeded);
}

ReconcileStepResult RunReconcileMonitorAction(const resources::Policy& policy, store::Store& store,
                                              std::string_view action_name, const StageProgressCallback& progress,
                                              std::string_view session_id) {
  if (!policy.capability_monitor) {
    return StepFail(action_name, policy.policy_id, codes::kPolicyMonitorUnsupported,
                    "policy does not support monitor: " + policy.policy_id);
  }
  store::PolicyCurrentRow row;
  if (auto failed = ReadCurrent(store, policy, action_name, row)) return std::move(*failed);
  if (auto s = EmitProgress(progress, action_name, policy.policy_id, "running", std::string(action_name) + " running");
      !s.ok()) {
    return StepFail(action_name, policy.policy_id, s);
  }
  // The monitor action decides, runs, stores and records its own event.
  const MonitorActionFn run =
      action_name == "monitor_apply" ? &RunMonitorApply : &RunMonitorVerify;
  auto result = run(store, row, policy, "session", session_id);
  if (!result.ok()) return StepFail(action_name, policy.policy_id, result.status().code(), result.status().message());
  const MonitorActionResult& done = *result;
  if (auto s = EmitProgress(progress, action_name, policy.policy_id, done.outcome, done.message); !s.ok()) {
    return StepFail(action_name, policy.policy_id, s);
  }
  if (done.outcome == "ok") return StepOk(done.message);
  return StepFail(action_name, policy.policy_id, codes::kPolicyActionFailed, done.message);
}

std::optional<std::filesystem::path> ScriptPathForAction(const resources::Policy& policy,
                                                         std::string_view action_name) {
  const std::filesystem::path* relative = nullptr;
  if (action_name == "pre_check") {
    relative = &policy.scripts.pre_check;
  } else if (action_name == "backup") {
    relative = &policy.scripts.backup;
  } else if (action_name == "apply") {
    relative = &policy.scripts.apply;
  } else if (action_name == "verify") {
    relative = &policy.scripts.verify;
  } else if (action_name == "rollback") {
    relative = &policy.scripts.rollback;
  } else {
    return std::nullopt;
  }
  return policy.policy_dir / *relative;
}

base::Status RecordReconcileEvent(store::Store& store, std::string_view policy_id, std::string_view session_id,
                                  const ReconcileEventInput& input) {
  base::Json payload = base::Json::object();
  payload["source_action"] = input.source_action;
  payload["action"] = input.action;
  payload["target_stage"] = store::SessionStatusName(input.target_stage);
  payload["before_state"] = store::PolicyStateName(input.before_state);
  payload["acceptance"] = AcceptanceName(input.acceptance);
  payload["outcome"] = input.outcome;
  payload["message"] = input.message;
  if (input.next_state_on_success) payload["next_state_on_success"] = store::PolicyStateName(*input.next_state_on_success);
  if (input.next_state_on_failure) payload["next_state_on_failure"] = store::PolicyStateName(*input.next_state_on_failure);
  if (input.script_run != nullptr) {
    const ScriptRunResult& run = *input.script_run;
    payload["exit_code"] = run.exit_code;
    payload["stdout_len"] = static_cast<std::uint64_t>(run.stdout_text.size());
    payload["stderr_len"] = static_cast<std::uint64_t>(run.stderr_text.size());
    payload["stdout_truncated"] = run.stdout_truncated;
    payload["stderr_truncated"] = run.stderr_truncated;
    if (run.output_json_error) payload["output_json_error"] = *run.output_json_error;
  }
  if (input.backup_bytes) payload["backup_bytes"] = *input.backup_bytes;
  return store.InsertEvent("policy", policy_id, "session", session_id, session_id, policy_id,
                           "policies.reconcile." + input.action, base::DumpCompact(payload),
                           base::NowUnixSeconds());
}

base::Status EmitProgress(const StageProgressCallback& progress, std::string_view stage, std::string_view policy_id,
                          std::string_view status, std::string_view message) {
  if (!progress) return base::OkStatus();
  return progress(stage, policy_id, status, message);
}

base::Status SetPolicyStateNow(store::Store& store, std::string_view policy_id, store::PolicyState current,
                               store::PolicyState next) {
  if (current == next) return base::OkStatus();
  return store.UpdatePolicyState(policy_id, next, base::NowUnixSeconds());
}

}  // namespace vorn_policy::policy
