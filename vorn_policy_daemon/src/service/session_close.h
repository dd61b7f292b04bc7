#pragma once

// sessions.close (and the client's discard, with no_rollback): releases
// shared policies to their other owners, rolls sole-owned ones back where
// something was applied and moves them to the archive, then closes the
// session. A sole-owned policy whose rollback cannot be done blocks the
// close; a later close resumes with the policies the session still owns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/states.h"
#include "policy/script_runner.h"
#include "service/progress.h"
#include "service/session_options.h"
#include "service/session_results.h"
#include "store/store.h"

namespace vorn_policy::service {

void RunSessionClose(SessionCloseResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const SessionCloseOptions& options, bool monitor_running, const ProgressEmitter& emitter);

// The owned policies, last in plan order first.
base::Result<std::vector<std::string>> ReverseSessionOwners(const base::Result<std::vector<std::string>>& owners);

// One "sessions.close" event of a policy.
base::Status WriteSessionCloseEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                                    store::PolicyState before, std::int64_t owner_count, bool no_rollback,
                                    std::string_view outcome, std::string_view message,
                                    std::optional<std::string_view> end_reason,
                                    const policy::ScriptRunResult* rollback_run, std::int64_t created_at);

// What archiving one sole-owned policy needs to know about its turn.
struct ClosedPolicyTurn {
  std::string_view session_id;
  bool no_rollback = false;
  const store::PolicyCurrentRow* current = nullptr;  // as read at the start of the turn
  store::PolicyState before = store::PolicyState::kCreated;
  std::int64_t owner_count = 0;
};

// Moves the policy out of the live tables: archive row, owner row, backup,
// current row, then the close event. All five writes form one transaction,
// so a failure leaves the policy fully live as it was.
base::Status ArchiveClosedPolicy(store::Store& store, const ClosedPolicyTurn& turn, std::string_view end_reason,
                                 std::string_view message, const policy::ScriptRunResult* rollback_run);

}  // namespace vorn_policy::service
