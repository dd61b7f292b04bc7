#pragma once

// The steps every lifecycle body (the stages, rollback, close) opens a
// session and each policy's turn with. Each reads or writes the caller's
// store connection on the request thread, under the policy runtime mutex.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "policy/policy_step.h"
#include "policy/progress_emitter.h"
#include "policy/reconcile.h"
#include "policy/step_journal.h"
#include "resources/catalog.h"
#include "sessions/session_options.h"
#include "store/store.h"

namespace vorn_policy::sessions {

inline constexpr std::string_view kOwnerMissingRuntimeState = "owner points to missing policy runtime state: ";

// The session's row, whatever its state; SESSION_NOT_FOUND
// "session not found: <id>" when there is none.
base::Result<store::SessionRow> ReadSessionRow(store::Store& store, const std::string& session_id);

// The session's row; SESSION_NOT_FOUND, or SESSION_CLOSED with
// closed_prefix + session id.
base::Result<store::SessionRow> ReadOpenSession(store::Store& store, const std::string& session_id,
                                                std::string_view closed_prefix);

// Clears the cursor and stamps the row, then writes it.
base::Status TouchSession(store::Store& store, store::SessionRow& row);

// The owner list and the execution order must name the same policies.
base::Status CheckSessionPolicySet(const std::vector<std::string>& owner_ids, const resources::Profile& order);

// Cursor write and the "running" record that open every policy's turn.
base::Status BeginPolicyTurn(store::Store& store, store::SessionRow& row, const std::string& policy_id,
                             const policy::ProgressEmitter& emitter, std::string_view running_text);

// The policy's live row; a missing one is an INTERNAL_ERROR named by
// missing_prefix + policy id.
base::Result<store::PolicyCurrentRow> ReadPolicyCurrentRow(store::Store& store, const std::string& policy_id,
                                                           std::string_view missing_prefix);

// The catalog's record of a policy the session's order names; INTERNAL_ERROR
// "profile references missing policy_id: <id>" when it has none.
base::Result<const resources::Policy*> FindOrderedPolicy(const resources::Catalog& catalog,
                                                         const std::string& policy_id);

// What a walk over a session's policies (rollback, close) works with,
// policy after policy.
struct PolicyWalk {
  store::Store& store;
  const resources::Catalog& catalog;
  const std::string& session_id;
  bool monitor_running;
  const policy::ProgressEmitter& emitter;
};

// Brings a policy the session lets go of to the goal its other owners need,
// in the session's name. The reconcile's own progress records would only
// repeat the walk's, so they go nowhere. Fails only when the catalog lacks
// the policy; a reconcile that fails is in the result.
base::Result<policy::ReconcileStepResult> ReconcileForSession(const PolicyWalk& walk, const std::string& policy_id,
                                                store::SessionStatus goal, std::string_view source_action);

}  // namespace vorn_policy::sessions
