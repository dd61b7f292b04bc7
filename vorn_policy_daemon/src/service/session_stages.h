#pragma once

// The six stage actions of a session (pre-check, backup, apply, verify,
// commit, monitor attach) and the frame they share: session checks, stage
// gate, touch, catalog, policy-set check, then one turn per policy in
// execution order with a cursor write, two progress records, at most one
// script run, one event, and finally the session's status advanced.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/states.h"
#include "policy/script_runner.h"
#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "service/progress.h"
#include "service/session_results.h"
#include "store/store.h"


namespace vorn_policy::service {

// How a verify run is judged: 0 passes, 2 cannot decide, anything else fails.
enum class VerifyResult : std::uint32_t {
  kPass = 0,
  kFail = 1,
  kUnknown = 2,
  kNotRun = 3,
};

// "pass", "fail", "unknown", "not_run".
std::string_view VerifyResultName(VerifyResult result);

VerifyResult VerifyResultFromExitCode(std::int32_t exit_code);

// "unknown: verify could not decide (<summary>)" or
// "failed: verify failed (<summary>)".
std::string FormatVerifyFailure(VerifyResult result, const policy::ScriptRunResult& run);

// Calls the emitter and hands back its status (an unset emitter counts as a
// success).
base::Status EmitPolicyProgress(const ProgressEmitter& emitter, std::string_view policy_id, std::string_view status,
                                std::string_view message);

// The owner list and the execution order must name the same policies.
base::Status CheckSessionPolicySet(const std::vector<std::string>& owner_ids, const resources::Profile& order);

// The members of one stage event payload; the writer emits them in the fixed
// order action, before_state, acceptance, [peek_only, verify_result],
// outcome, message, [next states], [script figures], [output_json_error],
// [backup_bytes], each optional group only when set.
struct StageEventFields {
  std::string_view action;
  store::PolicyState before_state = store::PolicyState::kCreated;
  policy::Acceptance acceptance = policy::Acceptance::kRejected;
  std::optional<bool> peek_only;                  // verify only
  std::optional<VerifyResult> verify_result;      // verify only
  std::string_view outcome;
  std::string_view message;
  std::optional<store::PolicyState> next_state_on_success;
  std::optional<store::PolicyState> next_state_on_failure;
  const policy::ScriptRunResult* script_run = nullptr;
  bool with_output_json_error = false;            // backup only
  std::optional<std::int64_t> backup_bytes;       // backup only
};

base::Json BuildSessionStageEventPayload(const StageEventFields& fields);

// One "sessions.<action>" event of a policy, in the session's name.
base::Status WriteSessionStageEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                                    const StageEventFields& fields, std::int64_t created_at);

// The steps every lifecycle body (the stages, rollback, close) opens with.

// The session's row, failing with SESSION_NOT_FOUND, or SESSION_CLOSED and
// closed_prefix + session id.
base::Result<store::SessionRow> ReadOpenSession(store::Store& store, const std::string& session_id,
                                                std::string_view closed_prefix);

// Clears the cursor and stamps the row, then writes it.
base::Status TouchSession(store::Store& store, store::SessionRow& row);

// The catalog, or RESOURCE_CHECK_FAILED with every issue.
base::Result<resources::Catalog> LoadSessionCatalog(const std::filesystem::path& resources_dir);

// Cursor write and the "running" record that open every policy's turn.
base::Status BeginPolicyTurn(store::Store& store, store::SessionRow& row, const std::string& policy_id,
                             const ProgressEmitter& emitter, std::string_view running_text);

// The policy's live row; a missing one is an INTERNAL_ERROR named by
// missing_prefix + policy id.
base::Result<store::PolicyCurrentRow> ReadPolicyCurrentRow(store::Store& store, const std::string& policy_id,
                                                           std::string_view missing_prefix);

inline constexpr std::string_view kOwnerMissingRuntimeState = "owner points to missing policy runtime state: ";

void RunSessionPreCheck(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const std::string& session_id, const ProgressEmitter& emitter);
void RunSessionBackup(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const ProgressEmitter& emitter);
void RunSessionApply(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& session_id, const ProgressEmitter& emitter);
void RunSessionVerify(SessionVerifyResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const ProgressEmitter& emitter);
void RunSessionCommit(SessionCommitResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const ProgressEmitter& emitter);
void RunSessionMonitor(SessionMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                       const std::string& session_id, bool monitor_running, const ProgressEmitter& emitter);

}  // namespace vorn_policy::service
