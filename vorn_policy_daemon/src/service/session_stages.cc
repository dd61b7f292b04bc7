/*
 * Runs the session stages pre_check, apply, backup, verify, commit and monitor, each as a walk
 * over the session's policies in execution order. Every stage first opens a frame: it reads the
 * open session, checks the stage gate, touches the row, loads a fresh catalog, and builds an order
 * that it checks against the store's policy list. For most stages each policy's turn is a cursor
 * write with a running record, then a state machine decision, then either a declined record or the
 * stage's work, a state write, an event and a progress record. Any error stops the walk and resets
 * the result to a failure. A finished walk advances the stage goal even when some policies failed.
 */
#include "service/session_stages.h"

#include <fmt/format.h>

#include <utility>

#include "base/clock.h"
#include "policy/stage.h"
#include "resources/canonical_json.h"
#include "store/store.h"

namespace vorn_policy::service {

using base::Json;
using base::Result;
using base::Status;
using policy::Acceptance;
using policy::PolicyAction;
using store::PolicyState;
using policy::ScriptRunOptions;
using policy::ScriptRunResult;
using policy::SessionStage;
using policy::TransitionDecision;

// Gives the wire name of a verify result. The trailing return covers a value outside the four
// enumerators, and that value gets the same text as kUnknown.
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

// Exit code 0 is a pass and 2 is unknown. Every other code, including 1, 127 and negative values,
// counts as a failure.
VerifyResult VerifyResultFromExitCode(std::int32_t exit_code) {
  if (exit_code == 0) return VerifyResult::kPass;
  if (exit_code == 2) return VerifyResult::kUnknown;
  return VerifyResult::kFail;
}

// Builds the message for a verify that did not pass. Only kUnknown gets the could-not-decide
// wording. With kUnknown and a script summary S the text is "unknown: verify could not decide
// (S)".
std::string FormatVerifyFailure(VerifyResult result, const ScriptRunResult& run) {
  std::string text = result == VerifyResult::kUnknown ? "unknown: verify could not decide" : "failed: verify failed";
  text += " (";
  text += policy::FormatScriptSummary(run);
  text += ")";
  return text;
}

// An empty emitter makes progress reporting a no-op that returns OK. Otherwise the emitter's own
// status is returned, so a failing emitter stops the stage that called it.
Status EmitPolicyProgress(const ProgressEmitter& emitter, std::string_view policy_id, std::string_view status,
                          std::string_view message) {
  if (!emitter) return base::OkStatus();
  return emitter(policy_id, status, message);
}

// Compares the policies the store lists for the session with the entries of the built execution
// order. The counts must be equal, and each order entry must appear among the owners. A mismatch
// is reported as an internal error, and for a missing entry the message names the first order
// entry that no owner matches.
Status CheckSessionPolicySet(const std::vector<std::string>& owner_ids, const resources::Profile& order) {
  if (owner_ids.size() != order.policies.size()) {
    return base::Status(codes::kInternalError, "session policy set mismatch: owners count != profile policies count");
  }
  for (const resources::ProfilePolicy& entry : order.policies) {
    bool found = false;
    for (const std::string& owner : owner_ids) {
      if (owner == entry.policy_id) {
        found = true;
        break;
      }
    }
    if (!found) {
      return base::Status(codes::kInternalError, "session policy set mismatch: missing policy_id: " + entry.policy_id);
    }
  }
  return base::OkStatus();
}

// The action, before_state, acceptance, outcome and message members are always present; each
// optional member appears only when it is set. When a run is attached, the payload gets the exit
// code, the output lengths and the truncation flags, but never the output text itself.
// output_json_error appears only when the caller asked for it and the run has one.
Json BuildSessionStageEventPayload(const StageEventFields& fields) {
  Json payload = Json::object();
  payload["action"] = std::string(fields.action);
  payload["before_state"] = store::PolicyStateName(fields.before_state);
  payload["acceptance"] = std::string(policy::AcceptanceName(fields.acceptance));
  if (fields.peek_only.has_value()) payload["peek_only"] = *fields.peek_only;
  if (fields.verify_result.has_value()) payload["verify_result"] = std::string(VerifyResultName(*fields.verify_result));
  payload["outcome"] = std::string(fields.outcome);
  payload["message"] = std::string(fields.message);
  if (fields.next_state_on_success.has_value()) {
    payload["next_state_on_success"] = store::PolicyStateName(*fields.next_state_on_success);
  }
  if (fields.next_state_on_failure.has_value()) {
    payload["next_state_on_failure"] = store::PolicyStateName(*fields.next_state_on_failure);
  }
  if (fields.script_run != nullptr) {
    const ScriptRunResult& run = *fields.script_run;
    payload["exit_code"] = static_cast<std::int64_t>(run.exit_code);
    payload["stdout_len"] = static_cast<std::int64_t>(run.stdout_text.size());
    payload["stderr_len"] = static_cast<std::int64_t>(run.stderr_text.size());
    payload["stdout_truncated"] = run.stdout_truncated;
    payload["stderr_truncated"] = run.stderr_truncated;
    if (fields.with_output_json_error && run.output_json_error.has_value()) {
      payload["output_json_error"] = *run.output_json_error;
    }
  }
  if (fields.backup_bytes.has_value()) payload["backup_bytes"] = *fields.backup_bytes;
  return payload;
}

// The event kind is "sessions." followed by the action, so the backup action gives
// "sessions.backup". The payload is stored as compact JSON text, and session_id and policy_id each
// fill two of InsertEvent's slots.
Status WriteSessionStageEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                              const StageEventFields& fields, std::int64_t created_at) {
  const std::string kind = "sessions." + std::string(fields.action);
  return store.InsertEvent("policy", policy_id, "session", session_id, session_id, policy_id, kind,
                           base::DumpCompact(BuildSessionStageEventPayload(fields)), created_at);
}

// A store error passes through unchanged. An absent row becomes kSessionNotFound, and a closed
// session becomes kSessionClosed with closed_prefix followed by the id as its message.
Result<store::SessionRow> ReadOpenSession(store::Store& store, const std::string& session_id,
                                          std::string_view closed_prefix) {
  using R = Result<store::SessionRow>;
  Result<std::optional<store::SessionRow>> read = store.GetSession(session_id);
  if (!read.ok()) return read.status();
  if (!read->has_value()) return base::Status(codes::kSessionNotFound, "session not found: " + session_id);
  if ((*read)->state == store::SessionState::kClosed) {
    return base::Status(codes::kSessionClosed, std::string(closed_prefix) + session_id);
  }
  return R(std::move(**read));
}

// Clears the cursor, bumps updated_at and writes the whole row back. The stages call it when they
// open and when they finish, so in both cases the stored row shows no policy in progress.
Status TouchSession(store::Store& store, store::SessionRow& row) {
  row.cursor_policy_id.reset();
  row.updated_at = base::NowUnixSeconds();
  return store.UpdateSession(row);
}

// Any load issue fails the load, even when a catalog was produced; the message is the formatted
// issue list.
Result<resources::Catalog> LoadSessionCatalog(const std::filesystem::path& resources_dir) {
  resources::LoadResourcesResult loaded = resources::LoadResources(resources_dir);
  if (!loaded.issues.empty() || !loaded.catalog.has_value()) {
    return base::Status(codes::kResourceCheckFailed, resources::FormatIssues(loaded));
  }
  return Result<resources::Catalog>(std::move(*loaded.catalog));
}

// The cursor is written and persisted before "running" is reported, so the store names the policy
// in progress before any listener hears of it. If the write fails, no progress is emitted.
Status BeginPolicyTurn(store::Store& store, store::SessionRow& row, const std::string& policy_id,
                       const ProgressEmitter& emitter, std::string_view running_text) {
  row.cursor_policy_id = policy_id;
  row.updated_at = base::NowUnixSeconds();
  Status status = store.UpdateSession(row);
  if (!status.ok()) return status;
  return EmitPolicyProgress(emitter, policy_id, "running", running_text);
}

// A missing live row is an internal error here, not a not-found, because the callers expect it to
// exist. The message is missing_prefix followed by the id.
Result<store::PolicyCurrentRow> ReadPolicyCurrentRow(store::Store& store, const std::string& policy_id,
                                                     std::string_view missing_prefix) {
  using R = Result<store::PolicyCurrentRow>;
  Result<std::optional<store::PolicyCurrentRow>> read = store.GetPolicyCurrent(policy_id);
  if (!read.ok()) return read.status();
  if (!read->has_value()) return base::Status(codes::kInternalError, std::string(missing_prefix) + policy_id);
  return R(std::move(**read));
}

namespace {

// Routes a failing status into any of the four stage result types, taking its code and message.
template <typename R>
void SetFailure(R& result, const std::string& session_id, const Status& status) {
  ResetSessionResultToFailure(result, session_id, status.code(), status.message());
}

// What steps 1 to 7 of the frame leave for the walk.
struct StageFrame {
  store::SessionRow row;  // the working copy of the session row
  // The resources loaded fresh for this stage; the scripts run from here.
  resources::Catalog catalog;
  // The execution order; its policies list is what the walk iterates.
  resources::Profile order;
};

// The steps run in a fixed order, and each failure returns at once. A failure after the touch
// leaves that touch written in the store.
Result<StageFrame> OpenStageFrame(const std::filesystem::path& resources_dir, store::Store& store,
                                  const std::string& session_id, SessionStage stage) {
  using R = Result<StageFrame>;
  Result<store::SessionRow> read = ReadOpenSession(store, session_id, "session is closed: ");
  if (!read.ok()) return read.status();
  StageFrame frame;
  frame.row = std::move(*read);
  // The gate comes before any write, so a refused stage leaves no trace.
  Status gate = policy::CheckStageGate(frame.row.stage_goal, stage);
  if (!gate.ok()) return gate;

  // Clearing the cursor here drops any policy left marked by an earlier walk that stopped partway,
  // since a failed walk returns without touching the row.
  Status touched = TouchSession(store, frame.row);
  if (!touched.ok()) return touched;

  Result<resources::Catalog> catalog = LoadSessionCatalog(resources_dir);
  if (!catalog.ok()) return catalog.status();
  frame.catalog = std::move(*catalog);

  // The owners are listed before the order is built, and the two are compared only after both
  // reads succeed.
  Result<std::vector<std::string>> owners = store.ListSessionPolicyIds(session_id);
  if (!owners.ok()) return owners.status();
  Result<resources::Profile> order = policy::BuildSessionExecutionOrder(frame.catalog, store, session_id);
  if (!order.ok()) return order.status();
  frame.order = std::move(*order);
  Status set = CheckSessionPolicySet(*owners, frame.order);
  if (!set.ok()) return set;
  return R(std::move(frame));
}

// The shared message used when an accepted action's decision lacks the next state that the outcome
// calls for.
const char kMissingNextState[] = "state machine missing next_state for accepted action";

// What a stage turn works from once its prologue is through.
struct PolicyTurn {
  store::PolicyCurrentRow current;
  TransitionDecision decision;
  // The state read at the start of the turn; every later state write in the turn compares against
  // it.
  PolicyState before() const { return current.state; }
};

// The prologue of a turn: cursor write and "running" record, the policy's
// live row, and the state machine's word on the action.
Result<PolicyTurn> OpenPolicyTurn(store::Store& store, store::SessionRow& row, const std::string& policy_id,
                                  const ProgressEmitter& emitter, std::string_view running_text,
                                  PolicyAction action) {
  using R = Result<PolicyTurn>;
  // The cursor is written before the live row is read, so a missing row still leaves the cursor on
  // this policy when the walk stops.
  Status status = BeginPolicyTurn(store, row, policy_id, emitter, running_text);
  if (!status.ok()) return status;
  Result<store::PolicyCurrentRow> current = ReadPolicyCurrentRow(store, policy_id, kOwnerMissingRuntimeState);
  if (!current.ok()) return current.status();
  PolicyTurn turn{std::move(*current), {}};
  // The decision depends only on the state and the action; the acceptance, the next states and
  // peek_only all come from it.
  turn.decision = policy::DecideTransition(turn.before(), action);
  return R(std::move(turn));
}

// The event members every turn that reached the state machine carries.
StageEventFields DecidedEventFields(std::string_view action, PolicyState before, const TransitionDecision& decision) {
  // The decision's next states are copied whether or not they will be used, so declined turns
  // carry them in their events too.
  StageEventFields fields;
  fields.action = action;
  fields.before_state = before;
  fields.acceptance = decision.acceptance;
  fields.next_state_on_success = decision.next_state_on_success;
  fields.next_state_on_failure = decision.next_state_on_failure;
  return fields;
}

// Sets the stage goal and, when one is given, the session state, then touches the row, which also
// clears the cursor. Only commit and monitor pass a state.
Status FinishStage(store::Store& store, store::SessionRow& row, store::SessionStatus status,
                   std::optional<store::SessionState> state) {
  row.stage_goal = status;
  if (state.has_value()) row.state = *state;
  return TouchSession(store, row);
}

// Skips the store write when next equals before, so an accepted action that keeps the state
// records only its event.
Status WriteStateIfChanged(store::Store& store, const std::string& policy_id, PolicyState before, PolicyState next) {
  if (next == before) return base::OkStatus();
  return store.UpdatePolicyState(policy_id, next, base::NowUnixSeconds());
}

// Names the state the policy was in before the turn, the one that was rejected.
std::string SkippedMessage(PolicyState state) {
  return fmt::format("skipped: rejected by state machine (state={})", store::PolicyStateName(state));
}

// Yields, for example, "noop: accepted_noop (state=NAME)", where NAME is the name of the policy's
// state before the turn.
std::string NoopMessage(PolicyState state) {
  return fmt::format("noop: accepted_noop (state={})", store::PolicyStateName(state));
}

// Event then progress record of a finished turn, both with the fields'
// outcome and message.
Status RecordTurn(store::Store& store, const std::string& session_id, const std::string& policy_id,
                  const StageEventFields& fields, const ProgressEmitter& emitter) {
  // The event is written first. If that write fails the emitter is not called, so a turn's final
  // progress record follows a stored event.
  Status status = WriteSessionStageEvent(store, session_id, policy_id, fields, base::NowUnixSeconds());
  if (!status.ok()) return status;
  return EmitPolicyProgress(emitter, policy_id, fields.outcome, fields.message);
}

// Records a turn the state machine did not accept: "skipped" when it was
// rejected, "noop" when it was already done. The caller counts it.
Status RecordDeclinedTurn(store::Store& store, const std::string& session_id, const std::string& policy_id,
                          StageEventFields fields, const ProgressEmitter& emitter) {
  // Every acceptance other than kRejected gets the noop outcome and message. The fields come by
  // value, so the caller's copy keeps an empty outcome.
  const bool rejected = fields.acceptance == Acceptance::kRejected;
  const std::string message = rejected ? SkippedMessage(fields.before_state) : NoopMessage(fields.before_state);
  fields.outcome = rejected ? "skipped" : "noop";
  fields.message = message;
  return RecordTurn(store, session_id, policy_id, fields, emitter);
}

// The parameters pre-check and apply differ in.
struct ScriptStageParams {
  std::string_view label;
  SessionStage stage;
  PolicyAction action;
  // Selects which script path in the policy's scripts this stage runs, such as the pre_check or
  // apply member.
  std::filesystem::path resources::PolicyScripts::*script;
  store::SessionStatus final_status;
  std::string_view running_text;
  std::string_view success_text;
  // Ends with "(", which RunScriptStage closes after the script summary.
  std::string_view failure_prefix;
  // Given to StartSessionWalk when the walk begins.
  std::string_view final_message;
};

// Runs one of the policy's scripts on its desired parameters.
Result<ScriptRunResult> RunStageScript(const resources::Catalog& catalog, const std::string& policy_id,
                                       std::string_view label,
                                       std::filesystem::path resources::PolicyScripts::*script,
                                       const std::string& desired_json, const ScriptRunOptions& options) {
  // The order was built from this same catalog, so a policy id missing from it is reported as an
  // internal error, not a missing reference.
  auto policy = catalog.policies.find(policy_id);
  if (policy == catalog.policies.end()) {
    return base::Status(codes::kInternalError, "profile references missing policy_id: " + policy_id);
  }
  const resources::Policy& found = policy->second;
  // The script path is the policy directory joined with the relative path the member pointer
  // selects; the directory is also passed on its own.
  return policy::RunPolicyScript(found.policy_id, label, found.policy_dir, found.policy_dir / (found.scripts.*script),
                                 desired_json, options);
}

// The shared walk for pre_check and apply. Declined turns are recorded and counted. Accepted turns
// run the stage script on the policy's desired canonical JSON, choose the next state by whether
// the exit code is 0, write that state if it changed, then record and count the turn. Any error
// returns at once: later policies get no turn, and the stage goal stays where it was.
void RunScriptStage(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                    const std::string& session_id, const ProgressEmitter& emitter, const ScriptStageParams& params) {
  Result<StageFrame> opened = OpenStageFrame(resources_dir, store, session_id, params.stage);
  if (!opened.ok()) return SetFailure(result, session_id, opened.status());
  StageFrame& frame = *opened;
  // The walk is opened with the number of policies in the order, before any turn starts.
  StartSessionWalk(result, session_id, params.final_message, frame.order.policies.size());

  for (const resources::ProfilePolicy& entry : frame.order.policies) {
    const std::string& policy_id = entry.policy_id;
    Result<PolicyTurn> turn =
        OpenPolicyTurn(store, frame.row, policy_id, emitter, params.running_text, params.action);
    if (!turn.ok()) return SetFailure(result, session_id, turn.status());
    const PolicyState before = turn->before();
    const TransitionDecision& decision = turn->decision;
    StageEventFields fields = DecidedEventFields(params.label, before, decision);

    if (decision.acceptance != Acceptance::kAccepted) {
      Status status = RecordDeclinedTurn(store, session_id, policy_id, fields, emitter);
      if (!status.ok()) return SetFailure(result, session_id, status);
      // Picks the counter by acceptance: a rejected turn counts as skipped and any other declined
      // turn as noop.
      ++(decision.acceptance == Acceptance::kRejected ? result.skipped : result.noop);
      continue;
    }

    Result<ScriptRunResult> run = RunStageScript(frame.catalog, policy_id, params.label, params.script,
                                                 turn->current.desired_canonical_json, ScriptRunOptions{});
    if (!run.ok()) return SetFailure(result, session_id, run.status());
    // Only exit code 0 is a success here; code 2 has no special meaning outside verify.
    const bool succeeded = run->exit_code == 0;
    const std::optional<PolicyState> next =
        succeeded ? decision.next_state_on_success : decision.next_state_on_failure;
    // This check runs after the script, so the walk stops with the script already run, no state
    // written and no event recorded.
    if (!next.has_value()) {
      return SetFailure(result, session_id, base::Status(codes::kInternalError, kMissingNextState));
    }
    // The state is written before the event, so a failed event write leaves the new state in
    // place.
    Status status = WriteStateIfChanged(store, policy_id, before, *next);
    if (!status.ok()) return SetFailure(result, session_id, status);

    const std::string message =
        succeeded ? std::string(params.success_text)
                  : std::string(params.failure_prefix) + policy::FormatScriptSummary(*run) + ")";
    fields.outcome = succeeded ? "ok" : "failed";
    fields.message = message;
    // Points at the local run result, which outlives the RecordTurn call that reads it.
    fields.script_run = &*run;
    status = RecordTurn(store, session_id, policy_id, fields, emitter);
    if (!status.ok()) return SetFailure(result, session_id, status);
    if (succeeded) {
      ++result.succeeded;
    } else {
      // A non-zero exit fails only this policy; the walk goes on to the next one.
      ListFailedPolicy(result, policy_id);
      ++result.failed;
    }
  }

  // Reached only after every policy's turn was recorded; the goal advances even if some policies
  // failed or were skipped.
  Status finished = FinishStage(store, frame.row, params.final_status, std::nullopt);
  if (!finished.ok()) return SetFailure(result, session_id, finished);
}

}  // namespace

void RunSessionPreCheck(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const std::string& session_id, const ProgressEmitter& emitter) {
  // Built on first use and shared by later calls; only the labels, the script member and the final
  // status differ from apply.
  static const ScriptStageParams kParams{"pre_check",
                                         SessionStage::kPreCheck,
                                         PolicyAction::kPreCheck,
                                         &resources::PolicyScripts::pre_check,
                                         store::SessionStatus::kPreChecked,
                                         "pre_check running",
                                         "ok: pre_check succeeded",
                                         "failed: pre_check failed (",
                                         "pre_check finished"};
  RunScriptStage(result, resources_dir, store, session_id, emitter, kParams);
}

void RunSessionApply(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& session_id, const ProgressEmitter& emitter) {
  // The same shape as pre_check's parameters, with the apply script and the kApplied goal.
  static const ScriptStageParams kParams{"apply",
                                         SessionStage::kApply,
                                         PolicyAction::kApply,
                                         &resources::PolicyScripts::apply,
                                         store::SessionStatus::kApplied,
                                         "apply running",
                                         "ok: apply succeeded",
                                         "failed: apply failed (",
                                         "apply finished"};
  RunScriptStage(result, resources_dir, store, session_id, emitter, kParams);
}

// The backup walk. Unlike the shared script stage, it gives its script output options, checks the
// stored payload on a noop, and parses the output. Success needs exit 0, an output and no output
// error. The output is then stored as canonical JSON before the policy's state moves.
void RunSessionBackup(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const ProgressEmitter& emitter) {
  Result<StageFrame> opened = OpenStageFrame(resources_dir, store, session_id, SessionStage::kBackup);
  if (!opened.ok()) return SetFailure(result, session_id, opened.status());
  StageFrame& frame = *opened;
  StartSessionWalk(result, session_id, "backup finished", frame.order.policies.size());

  // Only backup sets these output options; the other stages run with defaults.
  ScriptRunOptions run_options;
  run_options.output_env_var = "VORN_BACKUP_OUT_PATH";
  run_options.output_file_name = "backup.json";

  for (const resources::ProfilePolicy& entry : frame.order.policies) {
    const std::string& policy_id = entry.policy_id;
    Result<PolicyTurn> turn = OpenPolicyTurn(store, frame.row, policy_id, emitter, "backup running", PolicyAction::kBackup);
    if (!turn.ok()) return SetFailure(result, session_id, turn.status());
    const PolicyState before = turn->before();
    const TransitionDecision& decision = turn->decision;
    StageEventFields fields = DecidedEventFields("backup", before, decision);
    // Backup events include the run's output_json_error when the run has one.
    fields.with_output_json_error = true;

    if (decision.acceptance == Acceptance::kAcceptedNoop) {
      // A policy counted as backed up must really have its backup, or a
      // later rollback would have nothing to restore.
      Result<std::optional<std::string>> stored = store.GetBackupJson(policy_id);
      if (!stored.ok()) return SetFailure(result, session_id, stored.status());
      // A store error or a missing payload stops the whole walk, not just this policy's turn.
      if (!stored->has_value()) {
        return SetFailure(result, session_id,
                          base::Status(codes::kInternalError, "accepted_noop but backup payload is missing: " + policy_id));
      }
    }
    if (decision.acceptance != Acceptance::kAccepted) {
      Status status = RecordDeclinedTurn(store, session_id, policy_id, fields, emitter);
      if (!status.ok()) return SetFailure(result, session_id, status);
      ++(decision.acceptance == Acceptance::kRejected ? result.skipped : result.noop);
      continue;
    }

    Result<ScriptRunResult> run = RunStageScript(frame.catalog, policy_id, "backup", &resources::PolicyScripts::backup,
                                                 turn->current.desired_canonical_json, run_options);
    if (!run.ok()) return SetFailure(result, session_id, run.status());
    const ScriptRunResult& script = *run;
    fields.script_run = &script;

    // A failed policy: state (when the decision names one), event, record,
    // counts; nothing is stored.
    auto fail_policy = [&](const std::string& message) -> Status {
      // Captures fields, result and decision by reference, so the outcome and message it sets land
      // in this turn's event and counts.
      if (decision.next_state_on_failure.has_value()) {
        Status s = WriteStateIfChanged(store, policy_id, before, *decision.next_state_on_failure);
        if (!s.ok()) return s;
      }
      fields.outcome = "failed";
      fields.message = message;
      Status s = RecordTurn(store, session_id, policy_id, fields, emitter);
      if (!s.ok()) return s;
      ListFailedPolicy(result, policy_id);
      ++result.failed;
      return base::OkStatus();
    };

    // Any one of these fails the policy: a non-zero exit, no output, or an output error. For
    // example, exit 0 with an output_json_error still fails, and the event then carries that
    // error.
    if (script.exit_code != 0 || !script.output_json.has_value() || script.output_json_error.has_value()) {
      // On this path a decision without a failure state stops the whole walk instead of failing
      // just the policy.
      if (!decision.next_state_on_failure.has_value()) {
        return SetFailure(result, session_id, base::Status(codes::kInternalError, kMissingNextState));
      }
      Status status = fail_policy("failed: backup failed (" + policy::FormatScriptSummary(script) + ")");
      if (!status.ok()) return SetFailure(result, session_id, status);
      continue;
    }

    // Checked before parsing, so nothing is stored for a decision that could not record a success.
    if (!decision.next_state_on_success.has_value()) {
      return SetFailure(result, session_id, base::Status(codes::kInternalError, kMissingNextState));
    }
    // A strict parse failure stops the walk as an internal error, unlike the output error checked
    // above, which fails only this policy.
    Result<Json> parsed = base::ParseJsonStrict(*script.output_json);
    if (!parsed.ok()) {
      return SetFailure(result, session_id,
                        base::Status(codes::kInternalError, "backup output json parse failed (unexpected): " + parsed.status().message()));
    }
    // The canonical text is what gets stored, and its size is reported as backup_bytes.
    Result<std::string> canonical = resources::ToCanonicalJson(*parsed);
    if (!canonical.ok()) {
      // Here a decision without a failure state just leaves the state alone.
      Status status = fail_policy("failed: backup output is not canonical-json compatible (" + canonical.status().code() + ": " +
                                  canonical.status().message() + ")");
      if (!status.ok()) return SetFailure(result, session_id, status);
      continue;
    }

    // The payload is upserted before the state moves, so a failed state write leaves the new
    // payload stored under the old state.
    Status status = store.UpsertBackup(policy_id, *canonical, base::NowUnixSeconds());
    if (!status.ok()) return SetFailure(result, session_id, status);
    status = WriteStateIfChanged(store, policy_id, before, *decision.next_state_on_success);
    if (!status.ok()) return SetFailure(result, session_id, status);
    fields.outcome = "ok";
    fields.message = "ok: backup succeeded";
    fields.backup_bytes = static_cast<std::int64_t>(canonical->size());
    status = RecordTurn(store, session_id, policy_id, fields, emitter);
    if (!status.ok()) return SetFailure(result, session_id, status);
    ++result.succeeded;
  }

  Status finished = FinishStage(store, frame.row, store::SessionStatus::kBackedUp, std::nullopt);
  if (!finished.ok()) return SetFailure(result, session_id, finished);
}

// The verify walk. The exit code maps to pass, fail or unknown. A peek-only decision still runs
// the script and records the result but writes no state, and it counts toward peek as well as
// toward succeeded, failed or unknown.
void RunSessionVerify(SessionVerifyResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const ProgressEmitter& emitter) {
  Result<StageFrame> opened = OpenStageFrame(resources_dir, store, session_id, SessionStage::kVerify);
  if (!opened.ok()) return SetFailure(result, session_id, opened.status());
  StageFrame& frame = *opened;
  StartSessionWalk(result, session_id, "verify finished", frame.order.policies.size());

  for (const resources::ProfilePolicy& entry : frame.order.policies) {
    const std::string& policy_id = entry.policy_id;
    Result<PolicyTurn> turn = OpenPolicyTurn(store, frame.row, policy_id, emitter, "verify running", PolicyAction::kVerify);
    if (!turn.ok()) return SetFailure(result, session_id, turn.status());
    const PolicyState before = turn->before();
    const TransitionDecision& decision = turn->decision;
    StageEventFields fields = DecidedEventFields("verify", before, decision);
    // peek_only is copied into every verify event, declined ones included.
    fields.peek_only = decision.peek_only;

    if (decision.acceptance != Acceptance::kAccepted) {
      // Declined turns run no script, so their events record not_run.
      fields.verify_result = VerifyResult::kNotRun;
      Status status = RecordDeclinedTurn(store, session_id, policy_id, fields, emitter);
      if (!status.ok()) return SetFailure(result, session_id, status);
      ++(decision.acceptance == Acceptance::kRejected ? result.skipped : result.noop);
      continue;
    }

    Result<ScriptRunResult> run = RunStageScript(frame.catalog, policy_id, "verify", &resources::PolicyScripts::verify,
                                                 turn->current.desired_canonical_json, ScriptRunOptions{});
    if (!run.ok()) return SetFailure(result, session_id, run.status());
    const VerifyResult outcome = VerifyResultFromExitCode(run->exit_code);
    const bool passed = outcome == VerifyResult::kPass;

    if (decision.peek_only) {
      ++result.peek;
    } else {
      const std::optional<PolicyState> next =
          passed ? decision.next_state_on_success : decision.next_state_on_failure;
      // Only non-peek turns need a next state; a missing one stops the walk after the script has
      // already run.
      if (!next.has_value()) {
        return SetFailure(result, session_id, base::Status(codes::kInternalError, kMissingNextState));
      }
      Status status = WriteStateIfChanged(store, policy_id, before, *next);
      if (!status.ok()) return SetFailure(result, session_id, status);
    }

    // The peek-only wording appears only on a pass; a failing peek turn gets the same failure
    // message as any other.
    const std::string message = passed ? (decision.peek_only ? "ok: verify passed (peek-only)" : "ok: verify passed")
                                       : FormatVerifyFailure(outcome, *run);
    fields.verify_result = outcome;
    fields.outcome = passed ? "ok" : "failed";
    fields.message = message;
    fields.script_run = &*run;
    Status status = RecordTurn(store, session_id, policy_id, fields, emitter);
    if (!status.ok()) return SetFailure(result, session_id, status);

    if (passed) {
      ++result.succeeded;
      continue;
    }
    ListFailedPolicy(result, policy_id);
    // Keeps the first non-passing outcome in walk order. If one policy is unknown and a later one
    // fails, "unknown" stays.
    if (!result.verify_result.has_value()) result.verify_result = std::string(VerifyResultName(outcome));
    // Unknown outcomes count apart from failures, but both kinds are listed as failed policies.
    ++(outcome == VerifyResult::kUnknown ? result.unknown : result.failed);
  }

  Status finished = FinishStage(store, frame.row, store::SessionStatus::kVerified, std::nullopt);
  if (!finished.ok()) return SetFailure(result, session_id, finished);
}

// The commit walk runs no script: an accepted policy moves straight to its success state. A
// rejected policy is listed as failed and counted as skipped, unlike the script stages. The walk
// ends by setting both the stage goal and the session state to committed.
void RunSessionCommit(SessionCommitResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const ProgressEmitter& emitter) {
  Result<StageFrame> opened = OpenStageFrame(resources_dir, store, session_id, SessionStage::kCommit);
  if (!opened.ok()) return SetFailure(result, session_id, opened.status());
  StageFrame& frame = *opened;
  StartSessionWalk(result, session_id, "commit finished", frame.order.policies.size());

  for (const resources::ProfilePolicy& entry : frame.order.policies) {
    const std::string& policy_id = entry.policy_id;
    Result<PolicyTurn> turn = OpenPolicyTurn(store, frame.row, policy_id, emitter, "commit running", PolicyAction::kCommit);
    if (!turn.ok()) return SetFailure(result, session_id, turn.status());
    const PolicyState before = turn->before();
    const TransitionDecision& decision = turn->decision;
    StageEventFields fields = DecidedEventFields("commit", before, decision);
    fields.next_state_on_failure.reset();  // the commit payload names only the success state

    if (decision.acceptance != Acceptance::kAccepted) {
      Status status = RecordDeclinedTurn(store, session_id, policy_id, fields, emitter);
      if (!status.ok()) return SetFailure(result, session_id, status);
      if (decision.acceptance == Acceptance::kRejected) {
        ListFailedPolicy(result, policy_id);
        ++result.skipped;
      } else {
        ++result.noop;
      }
      continue;
    }

    // Reported with its own commit-specific message rather than the shared one.
    if (!decision.next_state_on_success.has_value()) {
      return SetFailure(result, session_id,
                        base::Status(codes::kInternalError, "state machine missing next_state for accepted commit"));
    }
    // An accepted commit whose success state equals its current state writes only the event.
    Status status = WriteStateIfChanged(store, policy_id, before, *decision.next_state_on_success);
    if (!status.ok()) return SetFailure(result, session_id, status);
    fields.outcome = "ok";
    fields.message = "ok: commit succeeded";
    status = RecordTurn(store, session_id, policy_id, fields, emitter);
    if (!status.ok()) return SetFailure(result, session_id, status);
    ++result.succeeded;
  }

  Status finished =
      FinishStage(store, frame.row, store::SessionStatus::kCommitted, store::SessionState::kCommitted);
  if (!finished.ok()) return SetFailure(result, session_id, finished);
}

// The monitor walk. It is refused before the session is read when the scheduler is not running, so
// nothing is written.
void RunSessionMonitor(SessionMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                       const std::string& session_id, bool monitor_running, const ProgressEmitter& emitter) {
  if (!monitor_running) {
    return SetFailure(result, session_id,
                      base::Status(codes::kMonitorSchedulerUnavailable, "monitor scheduler is not running"));
  }
  Result<StageFrame> opened = OpenStageFrame(resources_dir, store, session_id, SessionStage::kMonitor);
  if (!opened.ok()) return SetFailure(result, session_id, opened.status());
  StageFrame& frame = *opened;
  StartSessionWalk(result, session_id, "monitor attach finished", frame.order.policies.size());

  // Unlike the other stages, monitor looks the policy up before its live row,
  // and a policy without the capability may have no live row at all.
  for (const resources::ProfilePolicy& entry : frame.order.policies) {
    const std::string& policy_id = entry.policy_id;
    // The cursor and the running record come first, so even a policy that fails the catalog lookup
    // below is left as the cursor when the walk stops.
    Status status = BeginPolicyTurn(store, frame.row, policy_id, emitter, "monitor attach running");
    if (!status.ok()) return SetFailure(result, session_id, status);

    auto policy = frame.catalog.policies.find(policy_id);
    if (policy == frame.catalog.policies.end()) {
      // Unlike RunStageScript's internal error, a policy missing from the catalog is reported here
      // as a missing reference.
      return SetFailure(result, session_id,
                        base::Status(codes::kMissingReference, "policy resource not found: " + policy_id));
    }

    if (!policy->second.capability_monitor) {
      Result<std::optional<store::PolicyCurrentRow>> read = store.GetPolicyCurrent(policy_id);
      if (!read.ok()) return SetFailure(result, session_id, read.status());
      // A policy with no live row is treated as kCreated. The decision only fills the event, since
      // this turn fails whatever it says and writes no state.
      const PolicyState before = read->has_value() ? (*read)->state : PolicyState::kCreated;
      StageEventFields fields =
          DecidedEventFields("monitor", before, policy::DecideTransition(before, PolicyAction::kMonitor));
      fields.outcome = "failed";
      fields.message = "failed: policy does not support monitor";
      status = RecordTurn(store, session_id, policy_id, fields, emitter);
      if (!status.ok()) return SetFailure(result, session_id, status);
      ListFailedPolicy(result, policy_id);
      ++result.failed;
      continue;
    }

    Result<store::PolicyCurrentRow> current =
        ReadPolicyCurrentRow(store, policy_id, "session references missing policy runtime state: ");
    if (!current.ok()) return SetFailure(result, session_id, current.status());
    const PolicyState before = current->state;
    // Taken by value here, straight from the state machine, since monitor does not go through
    // OpenPolicyTurn.
    const TransitionDecision decision = policy::DecideTransition(before, PolicyAction::kMonitor);
    StageEventFields fields = DecidedEventFields("monitor", before, decision);

    if (decision.acceptance != Acceptance::kAccepted) {
      status = RecordDeclinedTurn(store, session_id, policy_id, fields, emitter);
      if (!status.ok()) return SetFailure(result, session_id, status);
      // Like commit, a rejected monitor turn is listed as failed as well as counted as skipped.
      if (decision.acceptance == Acceptance::kRejected) {
        ListFailedPolicy(result, policy_id);
        ++result.skipped;
      } else {
        ++result.noop;
      }
      continue;
    }

    if (!decision.next_state_on_success.has_value()) {
      return SetFailure(result, session_id,
                        base::Status(codes::kInternalError, "state machine missing next_state for accepted monitor"));
    }
    // Unlike WriteStateIfChanged, this writes even when the success state equals the current
    // state.
    status = store.UpdatePolicyState(policy_id, *decision.next_state_on_success, base::NowUnixSeconds());
    if (!status.ok()) return SetFailure(result, session_id, status);
    fields.outcome = "ok";
    fields.message = "ok: monitor attached";
    status = RecordTurn(store, session_id, policy_id, fields, emitter);
    if (!status.ok()) return SetFailure(result, session_id, status);
    // Accepted policies count as attached; monitor has no succeeded counter in this walk.
    ++result.attached;
  }

  // Sets the monitored-committed goal and the committed session state, even when some policies
  // failed or were skipped.
  Status finished =
      FinishStage(store, frame.row, store::SessionStatus::kMonitoredCommitted, store::SessionState::kCommitted);
  if (!finished.ok()) return SetFailure(result, session_id, finished);
}

}  // namespace vorn_policy::service
