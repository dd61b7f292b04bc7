#pragma once

// sessions.rollback: takes every policy of a session back, last in execution
// order first, as far as no other open session still needs it, and returns
// the session to OPEN / CREATED.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "store/states.h"
#include "service/progress.h"
#include "service/session_options.h"
#include "service/session_results.h"
#include "store/store.h"

namespace vorn_policy::service {

void RunSessionRollback(SessionStageResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const SessionRollbackOptions& options, bool monitor_running, const ProgressEmitter& emitter);

// "sessions.rollback" event of a reconciled (or failed) policy.
base::Status WriteSessionReconcileEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                                        store::PolicyState before, store::SessionStatus target,
                                        std::string_view outcome, std::string_view message,
                                        std::optional<std::int64_t> owner_count, std::int64_t created_at);

// "sessions.rollback" event of a policy left to its other owners.
base::Status WriteSessionOwnerKeepEvent(store::Store& store, std::string_view session_id, std::string_view policy_id,
                                        store::PolicyState before, std::string_view message,
                                        std::optional<std::int64_t> owner_count, std::int64_t created_at);

}  // namespace vorn_policy::service
