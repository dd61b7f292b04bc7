#pragma once

// Read-only questions about the sessions that share one policy. A shared
// policy stays where its most demanding active owner needs it: a session may
// undo or change it only when no other active owner is at the same or a
// deeper goal, and then only down to the deepest goal of the others.
//
// Each call reads the store once on the caller's connection and caches
// nothing, so a query after an owner row was deleted sees it gone.

#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/store.h"

namespace vorn_policy::policy {

// The owners whose session is not CLOSED, in the store's order (oldest
// session first, ties by session id).
base::Result<std::vector<store::PolicyOwnerRow>> ListActiveOwners(store::Store& store, std::string_view policy_id);

// True exactly when `session_id` is an active owner and no other active owner
// has the same or a deeper goal.
base::Result<bool> IsSoleDeepestOwner(store::Store& store, std::string_view policy_id, std::string_view session_id);

// The deepest goal among the other active owners (the earliest owner wins a
// tie); empty when there is no other active owner.
base::Result<std::optional<store::SessionStatus>> DeepestOtherOwnerGoal(store::Store& store,
                                                                       std::string_view policy_id,
                                                                       std::string_view session_id);

// The goal the policy keeps once `session_id` lets go of it: the deepest goal
// of the other active owners, CREATED when there is none.
base::Result<store::SessionStatus> GoalAfterRelease(store::Store& store, std::string_view policy_id,
                                                    std::string_view session_id);

// The same questions asked of owners already read with ListActiveOwners, for
// a caller that asks more than one of them while those owners stay as read
// (deleting the asking session's own row in between changes no answer about
// the other owners).
bool IsSoleDeepestOwner(const std::vector<store::PolicyOwnerRow>& active, std::string_view session_id);
std::optional<store::SessionStatus> DeepestOtherOwnerGoal(const std::vector<store::PolicyOwnerRow>& active,
                                                          std::string_view session_id);
store::SessionStatus GoalAfterRelease(const std::vector<store::PolicyOwnerRow>& active,
                                      std::string_view session_id);

}  // namespace vorn_policy::policy
