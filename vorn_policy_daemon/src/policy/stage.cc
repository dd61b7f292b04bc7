/*
 * Maps each session stage, by its number, to a name, a policy action and the session status it
 * requires, and gates a stage on the session's current status. Out-of-range stage or status values
 * abort the process. BuildSessionExecutionOrder turns the store's list of a session's policy ids
 * into a profile and checks each id against the catalog.
 */
#include "policy/stage.h"

#include <array>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vorn_policy::policy {
namespace {

constexpr std::array<std::string_view, kSessionStageCount> kStageNames = {"pre-check", "backup", "apply",
                                                                          "verify",    "commit", "monitor"};

// Statuses are numbered 0 to 6. MONITORED_COMMITTED (6) has no stage with the same index.
constexpr int kSessionStatusCount = 7;

int StageIndex(SessionStage stage) {
  // The unsigned conversion makes every value outside 0..5 fail the single comparison below and
  // abort.
  const auto i = static_cast<std::uint32_t>(stage);
  if (i >= static_cast<std::uint32_t>(kSessionStageCount)) std::abort();
  return static_cast<int>(i);
}

int StatusIndex(store::SessionStatus status) {
  const auto i = static_cast<std::int32_t>(status);
  if (i < 0 || i >= kSessionStatusCount) std::abort();
  return i;
}

// The stage offered next for a status; MONITORED_COMMITTED has none.
std::string_view NextActionFor(store::SessionStatus status) {
  const int i = StatusIndex(status);
  // Status i is the one that stage i requires, so stage i's name is the next action. For example,
  // APPLIED (3) offers "verify".
  if (i >= kSessionStageCount) return "no further lifecycle action";
  return kStageNames[static_cast<std::size_t>(i)];
}

}  // namespace

std::string_view SessionStageName(SessionStage stage) {
  return kStageNames[static_cast<std::size_t>(StageIndex(stage))];
}

PolicyAction SessionStageAction(SessionStage stage) {
  // The six stage actions open the action enumeration in stage order.
  return static_cast<PolicyAction>(StageIndex(stage));
}

store::SessionStatus SessionStageRequiredStatus(SessionStage stage) {
  return static_cast<store::SessionStatus>(StageIndex(stage));
}

base::Status CheckStageGate(store::SessionStatus status, SessionStage stage) {
  // Both indices are taken before they are compared, so an invalid stage or status aborts instead
  // of being reported as a rejection.
  const int stage_index = StageIndex(stage);
  const int status_index = StatusIndex(status);
  if (stage_index == status_index) return base::OkStatus();
  return base::Status(
      codes::kSessionStageRejected,
      fmt::format("cannot run {} when session status is {}; expected status is {}; next action is {}",
                  SessionStageName(stage), store::SessionStatusName(status),
                  store::SessionStatusName(SessionStageRequiredStatus(stage)), NextActionFor(status)));
}

base::Result<resources::Profile> BuildSessionExecutionOrder(const resources::Catalog& catalog, store::Store& store,
                                                            std::string_view session_id) {
  VORN_ASSIGN_OR_RETURN(auto ids, store.ListSessionPolicyIds(session_id));
  resources::Profile order;
  order.profile_id = std::string(session_id);
  order.name = std::string(session_id);
  order.description = "session execution order";
  order.policies.reserve(ids.size());
  // Entries keep the store's order, and no sorting happens here. Only policy_id is set, so params
  // keep their default.
  for (const std::string& id : ids) {
    // The check runs during the loop, so the first missing id in execution order is the one
    // reported, and no partial profile is returned.
    if (catalog.policies.find(id) == catalog.policies.end()) {
      return base::Status(codes::kMissingReference, "owner references missing policy_id: " + id);
    }
    resources::ProfilePolicy entry;
    entry.policy_id = id;
    order.policies.push_back(std::move(entry));
  }
  return order;
}

}  // namespace vorn_policy::policy
