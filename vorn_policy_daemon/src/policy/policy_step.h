#pragma once

// One step of one policy, the only place where a policy is changed: ask the
// state machine whether the action may run in the policy's state, run the
// policy's script for it, judge the run, store a backup's output and the
// next state, record the step's event and report its closing progress
// record. The session stages, the reconcile executor, session close and the
// monitor actions all go through RunPolicyStep; what differs between them
// (the event they record, their texts, their progress records, how the
// state is stored) is chosen by the step's caller.
//
// Runs on its caller's thread, which holds the policy runtime mutex; every
// store call uses the caller's connection. Scripts run synchronously.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "policy/script_runner.h"
#include "policy/state_machine.h"
#include "policy/step_journal.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policy {

// How a verify script's exit status is judged: 0 passes, 2 cannot decide,
// anything else fails; a verify that was not run has no verdict of its own.
enum class VerifyResult : std::uint32_t {
  kPass = 0,
  kFail = 1,
  kUnknown = 2,
  kNotRun = 3,
};

// "pass", "fail", "unknown", "not_run".
std::string_view VerifyResultName(VerifyResult result);

VerifyResult VerifyResultFromExitCode(std::int32_t exit_code);

// (stage, policy id, status, message). Steps name their action as the stage.
using StageProgressCallback = std::function<base::Status(std::string_view stage, std::string_view policy_id,
                                                         std::string_view status, std::string_view message)>;

// The callback's status; an empty callback accepts every record.
base::Status EmitProgress(const StageProgressCallback& progress, std::string_view stage, std::string_view policy_id,
                          std::string_view status, std::string_view message);

// The script a policy runs for `action`: the policy's directory joined with
// the path its definition names (monitor_verify runs the verify script,
// monitor_apply the apply script, query the query script when the policy
// names one). Nothing for an action without a script.
std::optional<std::filesystem::path> ScriptPathFor(const resources::Policy& policy, PolicyAction action);

// Who asks for a step.
enum class StepCaller {
  // A session stage: a "sessions.<action>" event and a closing record for
  // every policy, declined ones included; a backup counted as already done
  // must have its stored backup.
  kSessionStage,
  // A reconcile step: a "policies.reconcile.<action>" event naming the
  // caller's label and goal; "running" before a script; a rejection fails.
  kReconcile,
  // A monitor action: a "monitor.<verb>" event outside any session, the
  // state stored by compare-and-set, no progress records.
  kMonitor,
  // Session close's rollback: only the state; close records the outcome
  // together with the policy's archive.
  kSessionClose,
  // A parameter import's rollback and replay of a policy that no single
  // session owns: taken as a reconcile step would be, but in the policy's
  // own name, outside any session, with a
  // "policies.import_params.<action>" event.
  kParamsImport,
  // A query's verify: re-checks a policy before its query script runs, also
  // where the state machine counts the verify as done or as a peek; a
  // "policies.query.verify" event outside any session, no progress records.
  kQueryVerify,
};

// How a step ended: its event's outcome and its closing record's status.
enum class StepVerdict { kOk, kFailed, kNoop, kSkipped };

// "ok", "failed", "noop", "skipped".
std::string_view StepVerdictName(StepVerdict verdict);

// What a step acts on and in whose name.
struct StepContext {
  store::Store& store;
  const resources::Policy& policy;
  PolicyAction action;
  StepCaller caller;
  // The event's source. Outside the monitor the source is a session, whose
  // id is also filed as the event's session.
  std::string_view source_type;
  std::string_view source_id;
  // kReconcile: the caller's label ("sessions.rollback") and the goal.
  std::string_view source_action = {};
  store::SessionStatus goal = store::SessionStatus::kCreated;
  // Receives the step's records with the action's name as the stage; may be
  // empty.
  StageProgressCallback progress = {};
};

struct StepOutcome {
  TransitionDecision decision;
  store::PolicyState before = store::PolicyState::kCreated;
  // The state this step stored; `before` when it stored none.
  store::PolicyState after = store::PolicyState::kCreated;
  StepVerdict verdict = StepVerdict::kFailed;
  std::string message;
  // Verify and monitor_verify.
  std::optional<VerifyResult> verify_result;
  // Set whenever a script ran.
  std::optional<ScriptRunResult> run;
  // Byte length of the backup this step stored.
  std::optional<std::int64_t> backup_bytes;
};

// Takes one step on the policy whose record, as read for this step, is
// `row`. A policy that fails, is rejected or has nothing to do is an
// outcome; a failure is what the step could not get past (the store, the
// script runner, a refused progress record, an inconsistent decision), and
// whatever was written before it stays. Never throws for expected failures.
//
// A script that may change the host (apply, monitor_apply, rollback) is
// recorded as possibly changed before it starts: the policy's failure state
// is stored, and durable, first. A daemon that dies under the script thus
// leaves a policy that rollback treats as applied, running its rollback
// script with its backup. A script that may not run (SCRIPT_REFUSED) fails
// the step before anything is stored.
//
// When the thread has a StepJournal open on the store, the step commits
// through it right before its script starts (synced before a script that
// may change the host) and opens it again after; without one every write
// commits, synced, by itself.
base::Result<StepOutcome> RunPolicyStep(const StepContext& context, const store::PolicyCurrentRow& row);

// Records the event of `outcome` as the caller of `context` records it;
// for an outcome a caller decides without running a step (a session stage
// reports a policy that cannot be monitored this way).
base::Status RecordStepEvent(const StepContext& context, const StepOutcome& outcome);

}  // namespace vorn_policy::policy
