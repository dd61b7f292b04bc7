#pragma once

// sessions.close (and the client's discard, with no_rollback): releases
// shared policies to their other owners, rolls sole-owned ones back where
// something was applied and moves them to the archive, then closes the
// session. A sole-owned policy whose rollback cannot be done blocks the
// close; a later close resumes with the policies the session still owns.

#include <filesystem>
#include <string>
#include <vector>

#include "policy/progress_emitter.h"
#include "sessions/session_options.h"
#include "sessions/session_results.h"
#include "store/store.h"

namespace vorn_policy::sessions {

void RunSessionClose(SessionCloseResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const SessionCloseOptions& options, bool monitor_running, const policy::ProgressEmitter& emitter);

// The owned policies, last in plan order first.
std::vector<std::string> ReverseSessionOwners(std::vector<std::string> owners);

}  // namespace vorn_policy::sessions
