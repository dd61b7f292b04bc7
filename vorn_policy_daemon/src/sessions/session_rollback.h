#pragma once

// sessions.rollback: takes every policy of a session back, last in execution
// order first, as far as no other open session still needs it, and returns
// the session to OPEN / CREATED.

#include <filesystem>

#include "policy/progress_emitter.h"
#include "sessions/session_options.h"
#include "sessions/session_results.h"
#include "store/store.h"

namespace vorn_policy::sessions {

void RunSessionRollback(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const SessionRollbackOptions& options, bool monitor_running, const policy::ProgressEmitter& emitter);

}  // namespace vorn_policy::sessions
