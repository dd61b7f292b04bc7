#include "sessions/session_stages.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/policy_step.h"
#include "policy/stage.h"
#include "sessions/session_frame.h"

namespace vorn_policy::sessions {
namespace {

using base::Result;
using base::Status;
using policy::PolicyAction;
using policy::SessionStage;
using policy::StepOutcome;
using policy::StepVerdict;
using store::PolicyState;

// What sets one stage apart from the others, besides its record and counts.
struct StageSpec {
  SessionStage stage;
  std::string_view running_text;
  std::string_view finished_text;
  store::SessionStatus reached;
  std::optional<store::SessionState> state_after;
};

constexpr StageSpec kPreCheck{SessionStage::kPreCheck, "pre_check running", "pre_check finished",
                              store::SessionStatus::kPreChecked, std::nullopt};
constexpr StageSpec kBackup{SessionStage::kBackup, "backup running", "backup finished",
                            store::SessionStatus::kBackedUp, std::nullopt};
constexpr StageSpec kApply{SessionStage::kApply, "apply running", "apply finished", store::SessionStatus::kApplied,
                           std::nullopt};
constexpr StageSpec kVerify{SessionStage::kVerify, "verify running", "verify finished",
                            store::SessionStatus::kVerified, std::nullopt};
constexpr StageSpec kCommit{SessionStage::kCommit, "commit running", "commit finished",
                            store::SessionStatus::kCommitted, store::SessionState::kCommitted};
constexpr StageSpec kMonitorAttach{SessionStage::kMonitor, "monitor attach running", "monitor attach finished",
                                   store::SessionStatus::kMonitoredCommitted, store::SessionState::kCommitted};

// One request's walk of one stage.
struct StageWalk {
  const std::filesystem::path& resources_dir;
  store::Store& store;
  const std::string& session_id;
  const policy::ProgressEmitter& emitter;
  const StageSpec& spec;
};

// What opening the stage leaves for the walk.
struct StageFrame {
  store::SessionRow row;  // the working copy of the session row
  resources::Catalog catalog;
  resources::Profile order;
};

Result<StageFrame> OpenStageFrame(const StageWalk& walk) {
  StageFrame frame;
  VORN_ASSIGN_OR_RETURN(frame.row, ReadOpenSession(walk.store, walk.session_id, "session is closed: "));
  // The gate comes before any write, so a refused stage leaves no trace.
  VORN_RETURN_IF_ERROR(policy::CheckStageGate(frame.row.stage_goal, walk.spec.stage));
  VORN_RETURN_IF_ERROR(TouchSession(walk.store, frame.row));
  VORN_ASSIGN_OR_RETURN(frame.catalog, resources::LoadCleanCatalog(walk.resources_dir));
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> owners, walk.store.ListSessionPolicyIds(walk.session_id));
  VORN_ASSIGN_OR_RETURN(frame.order, policy::BuildSessionExecutionOrder(frame.catalog, walk.store, walk.session_id));
  VORN_RETURN_IF_ERROR(CheckSessionPolicySet(owners, frame.order));
  return frame;
}

policy::StepContext StageStep(const StageWalk& walk, const resources::Policy& policy) {
  return policy::StepContext{.store = walk.store,
                             .policy = policy,
                             .action = policy::SessionStageAction(walk.spec.stage),
                             .caller = policy::StepCaller::kSessionStage,
                             .source_type = "session",
                             .source_id = walk.session_id,
                             .progress = policy::StepProgress(walk.emitter)};
}

// A policy's turn in every stage but monitor attach.
Result<StepOutcome> TakeStep(const StageWalk& walk, const StageFrame& frame, const std::string& policy_id) {
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow row,
                        ReadPolicyCurrentRow(walk.store, policy_id, kOwnerMissingRuntimeState));
  VORN_ASSIGN_OR_RETURN(const resources::Policy* policy, FindOrderedPolicy(frame.catalog, policy_id));
  return policy::RunPolicyStep(StageStep(walk, *policy), row);
}

// A policy that cannot be monitored fails its turn without a step; its
// state stays and its event shows what the state machine would have said.
Result<StepOutcome> RefuseMonitor(const policy::StepContext& context, const std::string& policy_id) {
  VORN_ASSIGN_OR_RETURN(const std::optional<store::PolicyCurrentRow> row, context.store.GetPolicyCurrent(policy_id));
  StepOutcome outcome;
  outcome.before = row.has_value() ? row->state : PolicyState::kCreated;
  outcome.after = outcome.before;
  outcome.decision = policy::DecideTransition(outcome.before, PolicyAction::kMonitor);
  outcome.verdict = StepVerdict::kFailed;
  outcome.message = "failed: policy does not support monitor";
  VORN_RETURN_IF_ERROR(policy::RecordStepEvent(context, outcome));
  VORN_RETURN_IF_ERROR(policy::EmitProgress(context.progress, "monitor", policy_id, "failed", outcome.message));
  return outcome;
}

// Monitor attach looks the policy up before its live row, since a policy
// without the capability need not have one.
Result<StepOutcome> TakeMonitorAttachStep(const StageWalk& walk, const StageFrame& frame,
                                          const std::string& policy_id) {
  auto found = frame.catalog.policies.find(policy_id);
  if (found == frame.catalog.policies.end()) {
    return Status(codes::kMissingReference, "policy resource not found: " + policy_id);
  }
  const policy::StepContext context = StageStep(walk, found->second);
  if (!found->second.capability_monitor) return RefuseMonitor(context, policy_id);
  constexpr std::string_view kMissingRow = "session references missing policy runtime state: ";
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow row, ReadPolicyCurrentRow(walk.store, policy_id, kMissingRow));
  return policy::RunPolicyStep(context, row);
}

// The walk every stage shares; `turn` takes one policy's step and `count`
// books its outcome in the record.
template <typename Record, typename Turn, typename Count>
Status Walk(Record& result, const StageWalk& request, Turn turn, Count count) {
  // One commit per policy, its records sent once it is committed; synced
  // before a host-changing script and before the answer.
  policy::StepJournal journal(request.store);
  const policy::ProgressEmitter emitter = policy::HeldUntilCommitted(journal, request.emitter);
  const StageWalk walk{request.resources_dir, request.store, request.session_id, emitter, request.spec};
  VORN_ASSIGN_OR_RETURN(StageFrame frame, OpenStageFrame(walk));
  StartSessionWalk(result, walk.session_id, walk.spec.finished_text, frame.order.policies.size());
  for (const resources::ProfilePolicy& entry : frame.order.policies) {
    VORN_RETURN_IF_ERROR(
        BeginPolicyTurn(walk.store, frame.row, entry.policy_id, walk.emitter, walk.spec.running_text));
    VORN_ASSIGN_OR_RETURN(const StepOutcome outcome, turn(walk, frame, entry.policy_id));
    count(result, entry.policy_id, outcome);
    VORN_RETURN_IF_ERROR(journal.EndTurn());
  }
  // The stage is reached whatever its policies did.
  frame.row.stage_goal = walk.spec.reached;
  if (walk.spec.state_after.has_value()) frame.row.state = *walk.spec.state_after;
  VORN_RETURN_IF_ERROR(TouchSession(walk.store, frame.row));
  return journal.Finish();
}

template <typename Record, typename Turn, typename Count>
void RunStage(Record& result, const StageWalk& walk, Turn turn, Count count) {
  Status walked = Walk(result, walk, turn, count);
  if (!walked.ok()) ResetSessionResultToFailure(result, walk.session_id, std::move(walked));
}

// Books one turn in a walk's record: a success in `ok_count`, a failure in
// `failed_count` and listed, a no-op and a skip as such; stages that hold a
// rejected policy against the session list its skip too.
template <typename Record>
void CountTurn(Record& result, const std::string& policy_id, StepVerdict verdict, std::int64_t Record::*ok_count,
               std::int64_t Record::*failed_count, bool list_skipped) {
  switch (verdict) {
    case StepVerdict::kOk:
      ++(result.*ok_count);
      break;
    case StepVerdict::kFailed:
      ListFailedPolicy(result, policy_id);
      ++(result.*failed_count);
      break;
    case StepVerdict::kNoop:
      ++result.noop;
      break;
    case StepVerdict::kSkipped:
      if (list_skipped) ListFailedPolicy(result, policy_id);
      ++result.skipped;
      break;
  }
}

void CountStageTurn(SessionStageResult& result, const std::string& policy_id, const StepOutcome& outcome) {
  CountTurn(result, policy_id, outcome.verdict, &SessionStageResult::succeeded, &SessionStageResult::failed,
            /*list_skipped=*/false);
}

// A verify that cannot decide counts as unknown; the first failure's
// verdict names the whole stage's.
void CountVerifyTurn(SessionVerifyResult& result, const std::string& policy_id, const StepOutcome& outcome) {
  if (outcome.decision.peek_only) ++result.peek;
  const policy::VerifyResult verdict = outcome.verify_result.value_or(policy::VerifyResult::kFail);
  if (outcome.verdict == StepVerdict::kFailed && !result.verify_result.has_value()) {
    result.verify_result = std::string(policy::VerifyResultName(verdict));
  }
  CountTurn(result, policy_id, outcome.verdict, &SessionVerifyResult::succeeded,
            verdict == policy::VerifyResult::kUnknown ? &SessionVerifyResult::unknown : &SessionVerifyResult::failed,
            /*list_skipped=*/false);
}

// A commit cannot fail; a rejected one is held against the session.
void CountCommitTurn(SessionCommitResult& result, const std::string& policy_id, const StepOutcome& outcome) {
  CountTurn(result, policy_id, outcome.verdict, &SessionCommitResult::succeeded, &SessionCommitResult::skipped,
            /*list_skipped=*/true);
}

void CountMonitorAttachTurn(SessionMonitorResult& result, const std::string& policy_id,
                            const StepOutcome& outcome) {
  CountTurn(result, policy_id, outcome.verdict, &SessionMonitorResult::attached, &SessionMonitorResult::failed,
            /*list_skipped=*/true);
}

}  // namespace

void RunSessionPreCheck(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const std::string& session_id, const policy::ProgressEmitter& emitter) {
  RunStage(result, StageWalk{resources_dir, store, session_id, emitter, kPreCheck}, TakeStep, CountStageTurn);
}

void RunSessionBackup(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const policy::ProgressEmitter& emitter) {
  RunStage(result, StageWalk{resources_dir, store, session_id, emitter, kBackup}, TakeStep, CountStageTurn);
}

void RunSessionApply(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& session_id, const policy::ProgressEmitter& emitter) {
  RunStage(result, StageWalk{resources_dir, store, session_id, emitter, kApply}, TakeStep, CountStageTurn);
}

void RunSessionVerify(SessionVerifyResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const policy::ProgressEmitter& emitter) {
  RunStage(result, StageWalk{resources_dir, store, session_id, emitter, kVerify}, TakeStep, CountVerifyTurn);
}

void RunSessionCommit(SessionCommitResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const policy::ProgressEmitter& emitter) {
  RunStage(result, StageWalk{resources_dir, store, session_id, emitter, kCommit}, TakeStep, CountCommitTurn);
}

void RunSessionMonitor(SessionMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                       const std::string& session_id, bool monitor_running, const policy::ProgressEmitter& emitter) {
  if (!monitor_running) {
    return ResetSessionResultToFailure(
        result, session_id, Status(codes::kMonitorSchedulerUnavailable, "monitor scheduler is not running"));
  }
  RunStage(result, StageWalk{resources_dir, store, session_id, emitter, kMonitorAttach}, TakeMonitorAttachStep,
           CountMonitorAttachTurn);
}

}  // namespace vorn_policy::sessions
