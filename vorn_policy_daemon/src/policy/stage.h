#pragma once

// What every stage action shares before it touches a policy: the six stage
// names, the gate that lets a stage run only right after the one before it,
// and the order in which a session's policies are driven.

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "store/states.h"
#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policy {

// A stage's number equals the number of the session status it requires.
enum class SessionStage : std::uint32_t {
  kPreCheck = 0,
  kBackup = 1,
  kApply = 2,
  kVerify = 3,
  kCommit = 4,
  kMonitor = 5,
};

inline constexpr int kSessionStageCount = 6;

// "pre-check", "backup", "apply", "verify", "commit", "monitor". Only the six
// stages exist; any other value is a programming error and aborts.
std::string_view SessionStageName(SessionStage stage);

// The policy action the stage runs on each policy (pre-check runs
// pre_check, and so on).
PolicyAction SessionStageAction(SessionStage stage);

// The session status the stage requires.
store::SessionStatus SessionStageRequiredStatus(SessionStage stage);

// Ok when the session's status is the one the stage requires; else
// SESSION_STAGE_REJECTED with a message naming the stage, the status, the
// required status and the next action offered for the status.
base::Status CheckStageGate(store::SessionStatus status, SessionStage stage);

// The session's owned policies in execution order (order index, then policy
// id), as a profile named after the session with empty params. Fails with
// the store's status, or MISSING_REFERENCE for the first owned policy the
// catalog does not have.
base::Result<resources::Profile> BuildSessionExecutionOrder(const resources::Catalog& catalog, store::Store& store,
                                                            std::string_view session_id);

}  // namespace vorn_policy::policy
