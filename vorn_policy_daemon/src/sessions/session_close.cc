#include "sessions/session_close.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "policy/event_payload.h"
#include "policy/owners.h"
#include "policy/policy_step.h"
#include "policy/reconcile.h"
#include "sessions/session_frame.h"

namespace vorn_policy::sessions {
namespace {

using base::Result;
using base::Status;
using policy::EventPayload;
using policy::ScriptRunResult;

struct CloseWalk : PolicyWalk {
  SessionCloseResult& result;
  const SessionCloseOptions& options;
};

// One policy's turn, as read when it started.
struct CloseTurn {
  const store::PolicyCurrentRow& current;
  std::int64_t owner_count;

  const std::string& policy_id() const { return current.policy_id; }
};

// The "sessions.close" event of one policy.
Status WriteCloseEvent(const CloseWalk& walk, const CloseTurn& turn, std::string_view outcome,
                       std::string_view message, std::optional<std::string_view> end_reason,
                       const ScriptRunResult* rollback_run, std::int64_t created_at) {
  EventPayload payload;
  payload.Text("action", "close").State("before_state", turn.current.state).Int("owner_count", turn.owner_count);
  payload.Flag("no_rollback", walk.options.no_rollback).Text("outcome", outcome).Text("message", message);
  if (end_reason.has_value()) payload.Text("end_reason", *end_reason);
  if (rollback_run != nullptr) payload.ScriptRun(*rollback_run, "rollback_exit_code");
  return walk.store.InsertEvent("policy", turn.policy_id(), "session", walk.session_id, walk.session_id,
                                turn.policy_id(), "sessions.close", payload.Dump(), created_at);
}

// The five writes that move a policy out of the live tables.
Status WriteArchive(const CloseWalk& walk, const CloseTurn& turn, std::string_view end_reason,
                    std::string_view message, const ScriptRunResult* rollback_run, std::int64_t now) {
  const store::PolicyCurrentRow& current = turn.current;
  const std::string related = base::DumpCompact(base::Json::array({walk.session_id}));
  VORN_RETURN_IF_ERROR(walk.store.InsertPolicyArchive(current.policy_id, current.desired_signature,
                                                      current.desired_canonical_json, end_reason, now,
                                                      std::optional<std::string_view>(related)));
  VORN_RETURN_IF_ERROR(walk.store.DeletePolicyOwner(current.policy_id, walk.session_id));
  VORN_RETURN_IF_ERROR(walk.store.DeleteBackup(current.policy_id));
  VORN_RETURN_IF_ERROR(walk.store.DeletePolicyCurrent(current.policy_id));
  return WriteCloseEvent(walk, turn, "closed", message, end_reason, rollback_run, now);
}

// Archives the policy in one transaction, so a failure leaves it fully live
// as it was, then reports it closed.
Status ArchivePolicy(CloseWalk& walk, const CloseTurn& turn, std::string_view end_reason, std::string_view message,
                     const ScriptRunResult* rollback_run) {
  VORN_ASSIGN_OR_RETURN(store::Transaction transaction, walk.store.BeginTransaction());
  Status written = WriteArchive(walk, turn, end_reason, message, rollback_run, base::NowUnixSeconds());
  if (!written.ok()) {
    (void)transaction.Rollback();
    return written;
  }
  // A failed commit leaves the guard active; its release rolls back.
  VORN_RETURN_IF_ERROR(transaction.Commit());
  VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(walk.emitter, turn.policy_id(), "ok", message));
  ++walk.result.closed;
  return base::OkStatus();
}

// The close stops at this policy; counts gathered so far are kept.
void Block(CloseWalk& walk, const std::string& policy_id) {
  walk.result.status = Status(codes::kPolicyActionFailed, "close blocked by policy: " + policy_id);
  walk.result.failed_policy_id = policy_id;
  ++walk.result.failed;
}

// The session lets go of a policy others own too. When it was the only one
// at the deepest stage, the policy is reconciled down to what the others
// need.
Status ReleaseSharedPolicy(CloseWalk& walk, const CloseTurn& turn) {
  const std::string& policy_id = turn.policy_id();
  // Read once for both questions: the owner row deleted in between is this
  // session's own, which the second question leaves out anyway.
  VORN_ASSIGN_OR_RETURN(const std::vector<store::PolicyOwnerRow> active,
                        policy::ListActiveOwners(walk.store, policy_id));
  const bool sole = policy::IsSoleDeepestOwner(active, walk.session_id);
  std::optional<store::SessionStatus> goal;
  if (sole) goal = policy::DeepestOtherOwnerGoal(active, walk.session_id);
  // A record refused here stops the close while the session still owns the
  // policy; inside the reconcile it would fail the reconcile's first step.
  if (goal.has_value()) {
    if (policy::StepJournal* journal = policy::StepJournal::Active(walk.store)) {
      VORN_RETURN_IF_ERROR(journal->Flush());
    }
  }
  VORN_RETURN_IF_ERROR(walk.store.DeletePolicyOwner(policy_id, walk.session_id));
  std::string message = "ok: owner released";
  if (sole) {
    if (goal.has_value()) {
      const std::string_view source_action = walk.options.no_rollback ? "sessions.discard" : "sessions.close";
      VORN_ASSIGN_OR_RETURN(const policy::ReconcileStepResult reconciled,
                            ReconcileForSession(walk, policy_id, *goal, source_action));
      if (!reconciled.status.ok()) {
        message = fmt::format("failed: owner released but policy reconcile failed at {} ({})", reconciled.action,
                              reconciled.status.message());
        VORN_RETURN_IF_ERROR(WriteCloseEvent(walk, turn, "reconcile_failed", message, std::nullopt, nullptr,
                                             base::NowUnixSeconds()));
        VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(walk.emitter, policy_id, "failed", message));
        if (!walk.result.failed_policy_id.has_value()) walk.result.failed_policy_id = policy_id;
        ++walk.result.released;
        ++walk.result.failed;
        return base::OkStatus();
      }
      message = fmt::format("ok: owner released; policy reconciled to {}", store::SessionStatusName(*goal));
    }
  }
  VORN_RETURN_IF_ERROR(
      WriteCloseEvent(walk, turn, "released", message, std::nullopt, nullptr, base::NowUnixSeconds()));
  VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(walk.emitter, policy_id, "ok", message));
  ++walk.result.released;
  return base::OkStatus();
}

// A policy only this session owns is rolled back where needed and archived;
// a rollback that fails blocks the close (false).
Result<bool> CloseSoleOwnedPolicy(CloseWalk& walk, const CloseTurn& turn) {
  const std::string& policy_id = turn.policy_id();
  if (walk.options.no_rollback) {
    VORN_RETURN_IF_ERROR(ArchivePolicy(walk, turn, "close_no_rollback", "ok: closed without rollback", nullptr));
    ++walk.result.no_rollback;
    return true;
  }
  VORN_ASSIGN_OR_RETURN(const resources::Policy* policy, FindOrderedPolicy(walk.catalog, policy_id));
  const policy::StepContext context{.store = walk.store,
                                    .policy = *policy,
                                    .action = policy::PolicyAction::kRollback,
                                    .caller = policy::StepCaller::kSessionClose,
                                    .source_type = "session",
                                    .source_id = walk.session_id};
  VORN_ASSIGN_OR_RETURN(const policy::StepOutcome rollback, policy::RunPolicyStep(context, turn.current));
  const ScriptRunResult* run = rollback.run.has_value() ? &*rollback.run : nullptr;
  switch (rollback.verdict) {
    case policy::StepVerdict::kNoop:
    case policy::StepVerdict::kSkipped:
      VORN_RETURN_IF_ERROR(ArchivePolicy(walk, turn, "close_not_needed", "ok: closed; rollback not needed", nullptr));
      ++walk.result.rollback_not_needed;
      return true;
    case policy::StepVerdict::kOk:
      VORN_RETURN_IF_ERROR(ArchivePolicy(walk, turn, "rollback_succeeded", rollback.message, run));
      ++walk.result.rollback_succeeded;
      return true;
    case policy::StepVerdict::kFailed:
      break;
  }
  VORN_RETURN_IF_ERROR(
      WriteCloseEvent(walk, turn, "failed", rollback.message, std::nullopt, run, base::NowUnixSeconds()));
  VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(walk.emitter, policy_id, "failed", rollback.message));
  Block(walk, policy_id);
  return false;
}

// One policy's turn; false when it blocks the close.
Result<bool> ClosePolicy(CloseWalk& walk, store::SessionRow& row, const std::string& policy_id) {
  VORN_RETURN_IF_ERROR(BeginPolicyTurn(walk.store, row, policy_id, walk.emitter, "close running"));
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow current,
                        ReadPolicyCurrentRow(walk.store, policy_id, kOwnerMissingRuntimeState));
  VORN_ASSIGN_OR_RETURN(const std::int64_t owner_count, walk.store.CountPolicyOwners(policy_id));
  if (owner_count <= 0) {
    return Status(codes::kInternalError, "owner count is zero for session-owned policy: " + policy_id);
  }
  const CloseTurn turn{current, owner_count};
  if (owner_count > 1) {
    VORN_RETURN_IF_ERROR(ReleaseSharedPolicy(walk, turn));
    return true;
  }
  return CloseSoleOwnedPolicy(walk, turn);
}

Status CloseSession(SessionCloseResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                    const SessionCloseOptions& options, bool monitor_running, const policy::ProgressEmitter& request_emitter) {
  // One commit per policy, its records sent once it is committed; synced
  // before a host-changing script and before the answer.
  policy::StepJournal journal(store);
  const policy::ProgressEmitter emitter = policy::HeldUntilCommitted(journal, request_emitter);
  const std::string& session_id = options.session_id;
  VORN_ASSIGN_OR_RETURN(store::SessionRow row, ReadOpenSession(store, session_id, "session is already closed: "));
  VORN_RETURN_IF_ERROR(TouchSession(store, row));
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> owners, store.ListSessionPolicyIds(session_id));
  for (const std::string& policy_id : owners) {
    if (catalog.policies.find(policy_id) == catalog.policies.end()) {
      return Status(codes::kMissingReference, "owner references missing policy_id: " + policy_id);
    }
  }
  const std::vector<std::string> walk_order = ReverseSessionOwners(std::move(owners));

  StartSessionWalk(result, session_id, "close finished", walk_order.size());
  CloseWalk walk{{store, catalog, session_id, monitor_running, emitter}, result, options};
  for (const std::string& policy_id : walk_order) {
    VORN_ASSIGN_OR_RETURN(const bool closed, ClosePolicy(walk, row, policy_id));
    if (!closed) return journal.Finish();  // blocked: the session stays open, its cursor on the policy
    VORN_RETURN_IF_ERROR(journal.EndTurn());
  }
  row.state = store::SessionState::kClosed;
  VORN_RETURN_IF_ERROR(TouchSession(store, row));
  return journal.Finish();
}

}  // namespace

std::vector<std::string> ReverseSessionOwners(std::vector<std::string> owners) {
  std::reverse(owners.begin(), owners.end());
  return owners;
}

void RunSessionClose(SessionCloseResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const SessionCloseOptions& options, bool monitor_running, const policy::ProgressEmitter& emitter) {
  Status done = CloseSession(result, resources_dir, store, options, monitor_running, emitter);
  if (!done.ok()) ResetSessionResultToFailure(result, options.session_id, std::move(done));
}

}  // namespace vorn_policy::sessions
