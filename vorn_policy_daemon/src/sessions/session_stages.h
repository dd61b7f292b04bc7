#pragma once

// The six stage actions of a session (pre-check, backup, apply, verify,
// commit, monitor attach) and the walk they share: session checks, stage
// gate, touch, catalog, policy-set check, then one turn per policy in
// execution order (a cursor write, the "running" record and one policy
// step), and finally the session's status advanced, whatever the policies
// did. A failure that ends the walk leaves a fresh failed record; whatever
// was written before it stays.

#include <filesystem>
#include <string>

#include "policy/progress_emitter.h"
#include "sessions/session_options.h"
#include "sessions/session_results.h"
#include "store/store.h"

namespace vorn_policy::sessions {

void RunSessionPreCheck(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const std::string& session_id, const policy::ProgressEmitter& emitter);
void RunSessionBackup(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const policy::ProgressEmitter& emitter);
void RunSessionApply(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& session_id, const policy::ProgressEmitter& emitter);
void RunSessionVerify(SessionVerifyResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const policy::ProgressEmitter& emitter);
void RunSessionCommit(SessionCommitResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& session_id, const policy::ProgressEmitter& emitter);
// MONITOR_SCHEDULER_UNAVAILABLE before anything else when the scheduler
// does not run.
void RunSessionMonitor(SessionMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                       const std::string& session_id, bool monitor_running, const policy::ProgressEmitter& emitter);

}  // namespace vorn_policy::sessions
