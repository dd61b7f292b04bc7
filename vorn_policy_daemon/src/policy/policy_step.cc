#include "policy/policy_step.h"

#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "policy/event_payload.h"
#include "resources/canonical_json.h"

namespace vorn_policy::policy {

using base::Result;
using base::Status;
using store::PolicyState;

namespace {

// The callers that drive a policy towards a goal one action at a time:
// "running" before each script, a rejection fails the step, and a rollback
// drops the stored backup it no longer needs.
bool DrivesTowardsGoal(StepCaller caller) {
  return caller == StepCaller::kReconcile || caller == StepCaller::kParamsImport;
}

bool IsVerifyAction(PolicyAction action) {
  return action == PolicyAction::kVerify || action == PolicyAction::kMonitorVerify;
}

// Scripts that may change the host: the step records the policy as possibly
// changed before one starts.
bool MayChangeHost(PolicyAction action) {
  return action == PolicyAction::kApply || action == PolicyAction::kMonitorApply || action == PolicyAction::kRollback;
}

// Before apply nothing on the host has changed: a rollback only resets the
// record, without a script.
bool IsBeforeApply(PolicyState state) {
  return state == PolicyState::kPreChecked || state == PolicyState::kPreCheckFailed ||
         state == PolicyState::kBackedUp || state == PolicyState::kBackupFailed;
}

// An accepted decision always names its next states; a table that does not
// is a fault of this build, reported in each action's own words.
Status MissingNextState(PolicyAction action) {
  std::string_view name = PolicyActionName(action);
  std::string subject;
  switch (action) {
    case PolicyAction::kPreCheck:
    case PolicyAction::kBackup:
    case PolicyAction::kApply:
    case PolicyAction::kVerify:
      subject = "accepted action";
      break;
    case PolicyAction::kMonitorVerify:
    case PolicyAction::kMonitorApply:
      subject = std::string(name);
      break;
    default:
      subject = "accepted " + std::string(name);
      break;
  }
  return Status(codes::kInternalError, "state machine missing next_state for " + subject);
}

std::string EventKind(const StepContext& context) {
  const std::string action(PolicyActionName(context.action));
  switch (context.caller) {
    case StepCaller::kSessionStage:
      return "sessions." + action;
    case StepCaller::kReconcile:
      return "policies.reconcile." + action;
    case StepCaller::kMonitor:
      return context.action == PolicyAction::kMonitorVerify ? "monitor.verify" : "monitor.apply";
    case StepCaller::kParamsImport:
      return "policies.import_params." + action;
    case StepCaller::kQueryVerify:
      return "policies.query.verify";
    case StepCaller::kSessionClose:
      break;
  }
  return std::string();
}

// A query's verify records what the state machine offered and what the
// script said; it has neither a message nor script figures.
std::string QueryVerifyEventPayload(const StepOutcome& outcome) {
  const TransitionDecision& decision = outcome.decision;
  EventPayload payload;
  payload.State("before_state", outcome.before);
  payload.State("next_state_on_success", decision.next_state_on_success);
  payload.State("next_state_on_failure", decision.next_state_on_failure);
  payload.Text("acceptance", AcceptanceName(decision.acceptance));
  payload.Flag("peek_only", decision.peek_only);
  payload.Text("verify_result", VerifyResultName(outcome.verify_result.value_or(VerifyResult::kNotRun)));
  payload.Text("outcome", StepVerdictName(outcome.verdict));
  return payload.Dump();
}

// Steps outside a session (the monitor's and a query's verify) report no
// progress records of their own.
bool SendsProgress(StepCaller caller) { return caller != StepCaller::kMonitor && caller != StepCaller::kQueryVerify; }

// The members of a step's event. Each caller's events are a stored format
// of their own, so each keeps its members and their order.
std::string StepEventPayload(const StepContext& context, const StepOutcome& outcome) {
  const StepCaller caller = context.caller;
  if (caller == StepCaller::kQueryVerify) return QueryVerifyEventPayload(outcome);
  const TransitionDecision& decision = outcome.decision;
  EventPayload payload;
  if (caller == StepCaller::kReconcile) payload.Text("source_action", context.source_action);
  payload.Text("action", PolicyActionName(context.action));
  if (caller == StepCaller::kReconcile) payload.Stage("target_stage", context.goal);
  payload.State("before_state", outcome.before);
  if (caller == StepCaller::kMonitor) payload.State("after_state", outcome.after);
  payload.Text("acceptance", AcceptanceName(decision.acceptance));
  if (caller == StepCaller::kSessionStage && context.action == PolicyAction::kVerify) {
    payload.Flag("peek_only", decision.peek_only);
    payload.Text("verify_result", VerifyResultName(outcome.verify_result.value_or(VerifyResult::kNotRun)));
  }
  payload.Text("outcome", StepVerdictName(outcome.verdict));
  payload.Text("message", outcome.message);
  if (caller == StepCaller::kMonitor && outcome.verify_result.has_value()) {
    payload.Text("verify_result", VerifyResultName(*outcome.verify_result));
  }
  if (decision.next_state_on_success.has_value()) {
    payload.State("next_state_on_success", *decision.next_state_on_success);
  }
  // A commit cannot fail: a stage's commit event names only its success state.
  const bool names_failure_state = !(caller == StepCaller::kSessionStage && context.action == PolicyAction::kCommit);
  if (decision.next_state_on_failure.has_value() && names_failure_state) {
    payload.State("next_state_on_failure", *decision.next_state_on_failure);
  }
  if (outcome.run.has_value()) payload.ScriptRun(*outcome.run);
  if (outcome.backup_bytes.has_value()) payload.Int("backup_bytes", *outcome.backup_bytes);
  return payload.Dump();
}

// One step on one policy: the decision, then either the declined path or
// one of the three ways an accepted action goes (state only, rollback,
// script), each ending in Finish, which records the event and the closing
// progress record.
class Step {
 public:
  Step(const StepContext& context, const store::PolicyCurrentRow& row)
      : context_(context), row_(row), stored_(row.state) {
    outcome_.before = row.state;
    outcome_.after = row.state;
  }

  Result<StepOutcome> Run() {
    outcome_.decision = DecideTransition(row_.state, context_.action);
    // A query re-checks a policy whose verify the state machine counts as
    // done, so that the answer shows what the host says now.
    const bool recheck = context_.caller == StepCaller::kQueryVerify &&
                         outcome_.decision.acceptance == Acceptance::kAcceptedNoop;
    if (outcome_.decision.acceptance != Acceptance::kAccepted && !recheck) return Declined();
    if (context_.action == PolicyAction::kRollback) return Rollback();
    if (!ScriptPathFor(context_.policy, context_.action).has_value()) return StateOnly();
    return Script();
  }

 private:
  const std::string& policy_id() const { return row_.policy_id; }
  std::string action_name() const { return std::string(PolicyActionName(context_.action)); }

  Result<StepOutcome> Declined() {
    const bool rejected = outcome_.decision.acceptance == Acceptance::kRejected;
    const std::string state = store::PolicyStateName(row_.state);
    if (IsVerifyAction(context_.action)) outcome_.verify_result = VerifyResult::kNotRun;
    switch (context_.caller) {
      case StepCaller::kSessionStage:
        if (!rejected && context_.action == PolicyAction::kBackup) VORN_RETURN_IF_ERROR(RequireStoredBackup());
        if (rejected) {
          return Finish(StepVerdict::kSkipped, fmt::format("skipped: rejected by state machine (state={})", state));
        }
        return Finish(StepVerdict::kNoop, fmt::format("noop: accepted_noop (state={})", state));
      case StepCaller::kReconcile:
      case StepCaller::kParamsImport:
        if (rejected) {
          const std::string_view who =
              context_.caller == StepCaller::kReconcile ? "reconcile" : "policy params import replay";
          return Finish(StepVerdict::kFailed,
                        fmt::format("{} {} rejected by state machine: {}", who, action_name(), state),
                        /*closing_record=*/false);
        }
        return Finish(StepVerdict::kNoop, context_.action == PolicyAction::kRollback ? "noop: rollback accepted_noop"
                                                                                     : "noop: accepted_noop");
      case StepCaller::kMonitor:
        return Finish(StepVerdict::kSkipped, "skipped: rejected by state machine");
      case StepCaller::kQueryVerify:
        // Nothing ran, so nothing is recorded.
        outcome_.verdict = StepVerdict::kSkipped;
        return std::move(outcome_);
      case StepCaller::kSessionClose:
        break;
    }
    return Finish(rejected ? StepVerdict::kSkipped : StepVerdict::kNoop, std::string());
  }

  // A policy counted as backed up must really have its backup, or a later
  // rollback would have nothing to restore.
  Status RequireStoredBackup() {
    VORN_ASSIGN_OR_RETURN(std::optional<std::string> stored, context_.store.GetBackupJson(policy_id()));
    if (!stored.has_value()) {
      return Status(codes::kInternalError, "accepted_noop but backup payload is missing: " + policy_id());
    }
    return base::OkStatus();
  }

  // commit and monitor: no script, only the state moves.
  Result<StepOutcome> StateOnly() {
    const std::optional<PolicyState>& next = outcome_.decision.next_state_on_success;
    if (!next.has_value()) return MissingNextState(context_.action);
    VORN_RETURN_IF_ERROR(WriteState(*next));
    const bool attach = context_.caller == StepCaller::kSessionStage && context_.action == PolicyAction::kMonitor;
    return Finish(StepVerdict::kOk, attach ? "ok: monitor attached" : "ok: " + action_name() + " succeeded");
  }

  Result<StepOutcome> Rollback() {
    const TransitionDecision& decision = outcome_.decision;
    const bool reconcile = DrivesTowardsGoal(context_.caller);
    if (IsBeforeApply(row_.state)) {
      VORN_RETURN_IF_ERROR(WriteState(decision.next_state_on_success.value_or(PolicyState::kCreated)));
      // Close drops the backup together with the rest of the policy.
      if (reconcile) VORN_RETURN_IF_ERROR(context_.store.DeleteBackup(policy_id()));
      return Finish(StepVerdict::kOk, reconcile ? "ok: rollback reset to CREATED" : "ok: rolled back and closed");
    }
    VORN_ASSIGN_OR_RETURN(std::optional<std::string> backup, context_.store.GetBackupJson(policy_id()));
    if (!backup.has_value()) {
      VORN_RETURN_IF_ERROR(WriteState(decision.next_state_on_failure.value_or(PolicyState::kRollbackFailed)));
      return Finish(StepVerdict::kFailed, "failed: backup payload is missing", /*closing_record=*/false);
    }
    ScriptRunOptions options;
    options.backup_json = std::move(*backup);
    VORN_ASSIGN_OR_RETURN(const bool ran, RunScript(options));
    if (!ran) return ChangedMeanwhile();
    const bool succeeded = outcome_.run->exit_code == 0;
    const std::optional<PolicyState>& next =
        succeeded ? decision.next_state_on_success : decision.next_state_on_failure;
    if (!next.has_value()) return MissingNextState(context_.action);
    VORN_RETURN_IF_ERROR(WriteState(*next));
    // A failed rollback keeps the backup: the next attempt needs it.
    if (succeeded && reconcile) VORN_RETURN_IF_ERROR(context_.store.DeleteBackup(policy_id()));
    return Finish(succeeded ? StepVerdict::kOk : StepVerdict::kFailed, RunMessage(succeeded));
  }

  // pre_check, backup, apply, verify, monitor_verify, monitor_apply.
  Result<StepOutcome> Script() {
    ScriptRunOptions options;
    if (context_.action == PolicyAction::kBackup) {
      options.output_env_var = "VORN_BACKUP_OUT_PATH";
      options.output_file_name = "backup.json";
    }
    VORN_ASSIGN_OR_RETURN(const bool ran, RunScript(options));
    if (!ran) return ChangedMeanwhile();
    const ScriptRunResult& run = *outcome_.run;
    bool succeeded = run.exit_code == 0;
    if (IsVerifyAction(context_.action)) {
      outcome_.verify_result = VerifyResultFromExitCode(run.exit_code);
      succeeded = *outcome_.verify_result == VerifyResult::kPass;
    }
    // A backup script that exits 0 without a usable output file has failed.
    if (context_.action == PolicyAction::kBackup) {
      succeeded = succeeded && run.output_json.has_value() && !run.output_json_error.has_value();
    }
    // A peek, or a query's re-check of a verified policy, reports what the
    // script says and stores nothing.
    if (outcome_.decision.peek_only || outcome_.decision.acceptance == Acceptance::kAcceptedNoop) {
      return Finish(succeeded ? StepVerdict::kOk : StepVerdict::kFailed, RunMessage(succeeded));
    }
    const std::optional<PolicyState>& next =
        succeeded ? outcome_.decision.next_state_on_success : outcome_.decision.next_state_on_failure;
    if (!next.has_value()) return MissingNextState(context_.action);
    if (succeeded && context_.action == PolicyAction::kBackup) {
      Result<base::Json> parsed = base::ParseJsonStrict(*run.output_json);
      if (!parsed.ok()) {
        return Status(codes::kInternalError, "backup output json parse failed: " + parsed.status().message());
      }
      Result<std::string> canonical = resources::ToCanonicalJson(*parsed);
      if (!canonical.ok()) return RefuseBackup(canonical.status());
      VORN_RETURN_IF_ERROR(context_.store.UpsertBackup(policy_id(), *canonical, base::NowUnixSeconds()));
      outcome_.backup_bytes = static_cast<std::int64_t>(canonical->size());
    }
    VORN_ASSIGN_OR_RETURN(const bool stored, WriteState(*next));
    if (!stored) return ChangedMeanwhile();
    return Finish(succeeded ? StepVerdict::kOk : StepVerdict::kFailed, RunMessage(succeeded));
  }

  // A monitor action whose record another writer changed: nothing was
  // stored, so there is nothing to record either.
  Result<StepOutcome> ChangedMeanwhile() {
    outcome_.verdict = StepVerdict::kSkipped;
    outcome_.message = "skipped: policy state changed while monitor action was running";
    return std::move(outcome_);
  }

  // Output without a canonical form (a number beyond int64, say) cannot be
  // stored as a backup: the policy fails its backup instead.
  Result<StepOutcome> RefuseBackup(const Status& why) {
    VORN_RETURN_IF_ERROR(WriteState(outcome_.decision.next_state_on_failure.value_or(PolicyState::kBackupFailed)));
    return Finish(StepVerdict::kFailed,
                  "failed: backup output is not canonical-json compatible (" + why.code() + ": " + why.message() + ")",
                  /*closing_record=*/!DrivesTowardsGoal(context_.caller));
  }

  // Returns false (and the step is skipped) only when a monitor action
  // finds the record changed before its script could start.
  Result<bool> RunScript(ScriptRunOptions options) {
    const std::optional<std::filesystem::path> script = ScriptPathFor(context_.policy, context_.action);
    if (!script.has_value()) return Status(codes::kInternalError, "missing script for action");
    options.resources_root = context_.policy.resources_root;
    VORN_RETURN_IF_ERROR(CheckScriptMayRun(options.resources_root, *script));
    options.judged_script = *script;
    if (DrivesTowardsGoal(context_.caller)) {
      VORN_RETURN_IF_ERROR(Progress("running", action_name() + " running"));
    }
    if (MayChangeHost(context_.action)) {
      VORN_ASSIGN_OR_RETURN(const bool recorded, RecordPossibleChange());
      if (!recorded) return false;
    }
    VORN_RETURN_IF_ERROR(BeforeScript());
    Result<ScriptRunResult> run = RunPolicyScript(policy_id(), action_name(), context_.policy.policy_dir, *script,
                                                  row_.desired_canonical_json, options);
    if (StepJournal* journal = StepJournal::Active(context_.store)) journal->AfterScript();
    VORN_ASSIGN_OR_RETURN(outcome_.run, std::move(run));
    return true;
  }

  // The failure state, stored before a script that may change the host
  // starts, so that a daemon dying under it leaves the policy as possibly
  // changed; the run's own verdict replaces it.
  Result<bool> RecordPossibleChange() {
    const std::optional<PolicyState>& failure = outcome_.decision.next_state_on_failure;
    if (!failure.has_value() || *failure == stored_) return true;
    if (context_.caller == StepCaller::kMonitor) {
      VORN_ASSIGN_OR_RETURN(const bool changed,
                            context_.store.CompareAndSetPolicyState(policy_id(), stored_, *failure,
                                                                    row_.desired_signature, base::NowUnixSeconds()));
      if (!changed) return false;
    } else {
      VORN_RETURN_IF_ERROR(context_.store.UpdatePolicyState(policy_id(), *failure, base::NowUnixSeconds()));
    }
    stored_ = *failure;
    return true;
  }

  // Commits what is written (durably before a script that may change the
  // host), then lets the held records go. A record refused before the
  // script starts ends the step; the script has not run, so the record of a
  // possible change is taken back.
  Status BeforeScript() {
    StepJournal* journal = StepJournal::Active(context_.store);
    if (journal == nullptr) return base::OkStatus();
    VORN_RETURN_IF_ERROR(journal->BeforeScript(MayChangeHost(context_.action)));
    Status sent = journal->SendHeld();
    if (!sent.ok() && stored_ != row_.state) {
      (void)context_.store.UpdatePolicyState(policy_id(), row_.state, base::NowUnixSeconds());
      stored_ = row_.state;
    }
    return sent;
  }

  // Stores `next` unless it is the state already stored. A monitor action
  // stores it only while the record is still the one it read (same state and
  // desired signature): false when another writer came first.
  Result<bool> WriteState(PolicyState next) {
    const std::int64_t now = base::NowUnixSeconds();
    if (context_.caller == StepCaller::kMonitor) {
      VORN_ASSIGN_OR_RETURN(const bool changed, context_.store.CompareAndSetPolicyState(
                                                     policy_id(), stored_, next, row_.desired_signature, now));
      if (changed) {
        outcome_.after = next;
        stored_ = next;
      }
      return changed;
    }
    if (next != stored_) VORN_RETURN_IF_ERROR(context_.store.UpdatePolicyState(policy_id(), next, now));
    stored_ = next;
    if (next != row_.state) outcome_.after = next;
    return true;
  }

  std::string RunMessage(bool succeeded) const {
    const std::string action = action_name();
    const bool verify = IsVerifyAction(context_.action);
    if (succeeded) {
      if (context_.caller == StepCaller::kSessionClose) return "ok: rolled back and closed";
      if (verify && !DrivesTowardsGoal(context_.caller)) {
        return "ok: " + action + " passed" + (outcome_.decision.peek_only ? " (peek-only)" : "");
      }
      return "ok: " + action + " succeeded";
    }
    const std::string summary = FormatScriptSummary(*outcome_.run);
    if (verify && context_.caller == StepCaller::kSessionStage && outcome_.verify_result == VerifyResult::kUnknown) {
      return "unknown: verify could not decide (" + summary + ")";
    }
    if (verify && context_.caller == StepCaller::kMonitor) {
      return "failed: " + action + " " + std::string(VerifyResultName(*outcome_.verify_result)) + " (" + summary +
             ")";
    }
    return "failed: " + action + " failed (" + summary + ")";
  }

  Status Progress(std::string_view status, std::string_view message) {
    return EmitProgress(context_.progress, PolicyActionName(context_.action), policy_id(), status, message);
  }

  // The event goes in before the closing record, so a refused record still
  // leaves the step recorded. The monitor sends no records; close records
  // the outcome itself.
  Result<StepOutcome> Finish(StepVerdict verdict, std::string message, bool closing_record = true) {
    outcome_.verdict = verdict;
    outcome_.message = std::move(message);
    if (context_.caller == StepCaller::kSessionClose) return std::move(outcome_);
    VORN_RETURN_IF_ERROR(RecordStepEvent(context_, outcome_));
    if (closing_record && SendsProgress(context_.caller)) {
      VORN_RETURN_IF_ERROR(Progress(StepVerdictName(verdict), outcome_.message));
    }
    return std::move(outcome_);
  }

  const StepContext& context_;
  const store::PolicyCurrentRow& row_;
  // The state stored now: the row's, the possible-change record, or the
  // step's own write.
  PolicyState stored_;
  StepOutcome outcome_;
};

}  // namespace

std::string_view VerifyResultName(VerifyResult result) {
  switch (result) {
    case VerifyResult::kPass:
      return "pass";
    case VerifyResult::kFail:
      return "fail";
    case VerifyResult::kUnknown:
      return "unknown";
    case VerifyResult::kNotRun:
      return "not_run";
  }
  return "unknown";
}

VerifyResult VerifyResultFromExitCode(std::int32_t exit_code) {
  if (exit_code == 0) return VerifyResult::kPass;
  if (exit_code == 2) return VerifyResult::kUnknown;
  return VerifyResult::kFail;
}

std::string_view StepVerdictName(StepVerdict verdict) {
  switch (verdict) {
    case StepVerdict::kOk:
      return "ok";
    case StepVerdict::kFailed:
      return "failed";
    case StepVerdict::kNoop:
      return "noop";
    case StepVerdict::kSkipped:
      return "skipped";
  }
  return "failed";
}

Status EmitProgress(const StageProgressCallback& progress, std::string_view stage, std::string_view policy_id,
                    std::string_view status, std::string_view message) {
  if (!progress) return base::OkStatus();
  return progress(stage, policy_id, status, message);
}

std::optional<std::filesystem::path> ScriptPathFor(const resources::Policy& policy, PolicyAction action) {
  const std::filesystem::path* relative = nullptr;
  switch (action) {
    case PolicyAction::kPreCheck:
      relative = &policy.scripts.pre_check;
      break;
    case PolicyAction::kBackup:
      relative = &policy.scripts.backup;
      break;
    case PolicyAction::kApply:
    case PolicyAction::kMonitorApply:
      relative = &policy.scripts.apply;
      break;
    case PolicyAction::kVerify:
    case PolicyAction::kMonitorVerify:
      relative = &policy.scripts.verify;
      break;
    case PolicyAction::kRollback:
      relative = &policy.scripts.rollback;
      break;
    case PolicyAction::kQuery:
      if (!policy.scripts.query.has_value()) return std::nullopt;
      relative = &*policy.scripts.query;
      break;
    default:
      return std::nullopt;
  }
  return resources::PolicyScriptFile(policy.policy_dir, *relative);
}

Result<StepOutcome> RunPolicyStep(const StepContext& context, const store::PolicyCurrentRow& row) {
  return Step(context, row).Run();
}

Status RecordStepEvent(const StepContext& context, const StepOutcome& outcome) {
  if (context.caller == StepCaller::kSessionClose) return base::OkStatus();
  const std::string& policy_id = context.policy.policy_id;
  // Monitor and query events and a policy's own import steps belong to no
  // session.
  const bool sessionless = context.caller == StepCaller::kMonitor || context.caller == StepCaller::kParamsImport ||
                           context.caller == StepCaller::kQueryVerify;
  const std::optional<std::string_view> session_id =
      sessionless ? std::nullopt : std::optional<std::string_view>(context.source_id);
  return context.store.InsertEvent("policy", policy_id, context.source_type, context.source_id, session_id, policy_id,
                                   EventKind(context), StepEventPayload(context, outcome), base::NowUnixSeconds());
}

}  // namespace vorn_policy::policy
