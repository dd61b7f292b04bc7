#pragma once

// What a parameter import changes, and the signed plan an operator confirms.
// The plan's signature covers the replay it will run and the old and new
// signature of every changed policy, so confirming a plan confirms exactly
// those parameters and that replay. The signed text is a stored contract
// with clients that echo it back: its members and their order never change.
//
// Pure functions of their arguments; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "resources/catalog.h"

namespace vorn_policy::resources {

inline constexpr std::string_view kSessionParamsPlanType = "session_params_import_v1";
inline constexpr std::string_view kPolicyParamsPlanType = "policy_params_import_v1";

// One changed leaf of the desired parameters. `path` joins object keys and
// array indices with "."; a side on which the leaf does not exist is null.
struct ParameterChange {
  std::string path;
  std::string description;
  base::Json old_value;
  base::Json new_value;
};

// One policy named by a table of the imported document.
struct PolicyImportEntry {
  std::string policy_id;
  std::string old_signature;
  std::string desired_signature;
  std::string desired_canonical_json;
  std::vector<ParameterChange> parameter_changes;
  bool unchanged = false;  // same signature and byte-identical canonical text
};

struct ChangedPolicy {
  std::string policy_id;
  std::string old_signature;
  std::string desired_signature;
  std::vector<ParameterChange> parameter_changes;
};

// What the calling import decided about rollback and replay.
struct ImportReplayDecision {
  std::string current_session_state;
  std::string current_stage;
  std::string target_stage_after_replay;
  bool rollback_required = false;
  std::vector<std::string> replay_actions;  // stage actions, in run order
  // Policies of the document whose parameters are stored already but which
  // have not completed the stage their session stands at (a replay that
  // failed before): the replay runs for them as for a change.
  std::vector<std::string> lagging;
};

struct ImportPreparedPlan {
  std::vector<ChangedPolicy> changed;  // entry order
  std::uint64_t unchanged_count = 0;
  // All entries: what an execute stores. Their parameter changes have moved
  // to `changed`.
  std::vector<PolicyImportEntry> policies;
  std::string current_session_state;
  std::string current_stage;
  std::string target_stage_after_replay;
  bool rollback_required = false;
  std::vector<std::string> replay_actions;
  std::vector<std::string> lagging;
  std::string plan_signature;
};

// Whether carrying the plan out stores or replays anything: some policy
// changed, or some lags behind its session.
bool ImportHasWork(const ImportPreparedPlan& plan);

// Appends the leaves in which `new_value` differs from `old_value`, depth
// first: object members in byte order of their keys, array elements by
// index. A null member and a missing one are the same; a container that
// replaces a leaf (or the other way round) is one change with the whole
// values. `path` is where the two values stand (empty for the root, where a
// leaf difference is not reported).
void DiffParams(const base::Json& old_value, const base::Json& new_value, const base::Json& schema,
                std::vector<std::string>& path, std::vector<ParameterChange>& changes);

// The new desired parameters of `policy` from its imported table (the
// policy's whole overlay over its schema defaults), compared with what is
// stored. Fails with ResolveDesiredParams' failure, or "INVALID_STORED_PARAMS"
// when a canonical text does not parse.
base::Result<PolicyImportEntry> ResolvePolicyImportEntry(const Policy& policy, const base::Json& table,
                                                         std::string_view stored_signature,
                                                         std::string_view stored_canonical_json);

// Splits the entries into changed and unchanged, takes the decision over and
// signs the plan: Sha256Hex of the compact plan object whose `changed` is
// sorted by policy id, so the order of the document's tables does not count.
// Lagging policies are signed after the plan's own members, and only when
// there are any, so a plan without them signs as it always has.
// The members of `scope`, when it is an object, are signed after the plan's
// own: what else the import acts on, so that a confirmation given for one
// set of sessions does not carry over to another.
ImportPreparedPlan BuildImportPlan(std::vector<PolicyImportEntry> entries, const ImportReplayDecision& decision,
                                   std::string_view plan_type, const base::Json& scope = base::Json());

}  // namespace vorn_policy::resources
