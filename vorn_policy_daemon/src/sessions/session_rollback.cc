#include "sessions/session_rollback.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "policy/event_payload.h"
#include "policy/owners.h"
#include "policy/reconcile.h"
#include "policy/stage.h"
#include "sessions/session_frame.h"

namespace vorn_policy::sessions {
namespace {

using base::Result;
using base::Status;
using policy::EventPayload;

struct RollbackWalk : PolicyWalk {
  SessionStageResult& result;
};

// The "sessions.rollback" event of one policy; `action` is "reconcile" for
// a policy taken back, "owner_keep" for one left to its other owners.
Status WriteRollbackEvent(const RollbackWalk& walk, const std::string& policy_id, const EventPayload& payload) {
  return walk.store.InsertEvent("policy", policy_id, "session", walk.session_id, walk.session_id, policy_id,
                                "sessions.rollback", payload.Dump(), base::NowUnixSeconds());
}

// A policy that another open session holds at the same or a deeper stage
// stays where it is.
Status KeepForOtherOwner(RollbackWalk& walk, const std::string& policy_id, store::PolicyState before,
                         std::int64_t owner_count) {
  const std::string message =
      fmt::format("noop: policy kept by another session at the same or deeper stage (owner_count={})", owner_count);
  EventPayload payload;
  payload.Text("action", "owner_keep").State("before_state", before).Text("outcome", "noop");
  payload.Text("message", message).Int("owner_count", owner_count);
  VORN_RETURN_IF_ERROR(WriteRollbackEvent(walk, policy_id, payload));
  VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(walk.emitter, policy_id, "noop", message));
  ++walk.result.noop;
  return base::OkStatus();
}

// Reconciles the policy down to what its other owners still need (CREATED
// when none is left).
Status ReconcileForOthers(RollbackWalk& walk, const std::string& policy_id, store::PolicyState before,
                          std::int64_t owner_count, store::SessionStatus goal) {
  // A record refused here stops the walk; inside the reconcile it would fail
  // this policy's first step instead.
  if (policy::StepJournal* journal = policy::StepJournal::Active(walk.store)) VORN_RETURN_IF_ERROR(journal->Flush());
  VORN_ASSIGN_OR_RETURN(const policy::ReconcileStepResult reconciled,
                        ReconcileForSession(walk, policy_id, goal, "sessions.rollback"));
  const bool ok = reconciled.status.ok();
  const std::string message =
      ok ? fmt::format("ok: policy reconciled to {}", store::SessionStatusName(goal))
         : fmt::format("failed: policy reconcile failed at {} ({})", reconciled.action, reconciled.status.message());
  const std::string_view outcome = ok ? "ok" : "failed";
  EventPayload payload;
  payload.Text("action", "reconcile").State("before_state", before).Stage("target_stage", goal);
  payload.Text("outcome", outcome).Text("message", message).Int("owner_count", owner_count);
  VORN_RETURN_IF_ERROR(WriteRollbackEvent(walk, policy_id, payload));
  VORN_RETURN_IF_ERROR(policy::EmitPolicyProgress(walk.emitter, policy_id, outcome, message));
  if (ok) {
    ++walk.result.succeeded;
  } else {
    ListFailedPolicy(walk.result, policy_id);
    ++walk.result.failed;
  }
  return base::OkStatus();
}

Status RollBackPolicy(RollbackWalk& walk, store::SessionRow& row, const std::string& policy_id) {
  VORN_RETURN_IF_ERROR(BeginPolicyTurn(walk.store, row, policy_id, walk.emitter, "rollback running"));
  VORN_ASSIGN_OR_RETURN(const store::PolicyCurrentRow current,
                        ReadPolicyCurrentRow(walk.store, policy_id, kOwnerMissingRuntimeState));
  VORN_ASSIGN_OR_RETURN(const std::int64_t owner_count, walk.store.CountPolicyOwners(policy_id));
  // Read once for both questions: nothing is written in between.
  VORN_ASSIGN_OR_RETURN(const std::vector<store::PolicyOwnerRow> active,
                        policy::ListActiveOwners(walk.store, policy_id));
  if (!policy::IsSoleDeepestOwner(active, walk.session_id)) {
    return KeepForOtherOwner(walk, policy_id, current.state, owner_count);
  }
  return ReconcileForOthers(walk, policy_id, current.state, owner_count,
                            policy::GoalAfterRelease(active, walk.session_id));
}

// Every owned policy must still have its live record before the session is
// touched: a rollback that would stop half-way for want of one never starts.
Status RequireLiveRecords(store::Store& store, const std::vector<std::string>& policy_ids) {
  for (const std::string& policy_id : policy_ids) {
    VORN_RETURN_IF_ERROR(ReadPolicyCurrentRow(store, policy_id, kOwnerMissingRuntimeState));
  }
  return base::OkStatus();
}

Status RollBackSession(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                       const std::string& session_id, bool monitor_running, const policy::ProgressEmitter& request_emitter) {
  // One commit per policy, its records sent once it is committed; synced
  // before a host-changing script and before the answer.
  policy::StepJournal journal(store);
  const policy::ProgressEmitter emitter = policy::HeldUntilCommitted(journal, request_emitter);
  VORN_ASSIGN_OR_RETURN(store::SessionRow row, ReadOpenSession(store, session_id, "session is closed: "));
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> owners, store.ListSessionPolicyIds(session_id));
  VORN_RETURN_IF_ERROR(RequireLiveRecords(store, owners));
  VORN_RETURN_IF_ERROR(TouchSession(store, row));
  VORN_ASSIGN_OR_RETURN(const resources::Profile order,
                        policy::BuildSessionExecutionOrder(catalog, store, session_id));
  VORN_RETURN_IF_ERROR(CheckSessionPolicySet(owners, order));

  StartSessionWalk(result, session_id, "rollback finished", order.policies.size());
  RollbackWalk walk{{store, catalog, session_id, monitor_running, emitter}, result};
  for (auto it = order.policies.rbegin(); it != order.policies.rend(); ++it) {
    VORN_RETURN_IF_ERROR(RollBackPolicy(walk, row, it->policy_id));
    VORN_RETURN_IF_ERROR(journal.EndTurn());
  }
  row.state = store::SessionState::kOpen;
  row.stage_goal = store::SessionStatus::kCreated;
  VORN_RETURN_IF_ERROR(TouchSession(store, row));
  return journal.Finish();
}

}  // namespace

void RunSessionRollback(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const SessionRollbackOptions& options, bool monitor_running, const policy::ProgressEmitter& emitter) {
  Status done = RollBackSession(result, resources_dir, store, options.session_id, monitor_running, emitter);
  if (!done.ok()) ResetSessionResultToFailure(result, options.session_id, std::move(done));
}

}  // namespace vorn_policy::sessions
