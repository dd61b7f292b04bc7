#pragma once

// How sessions.list shows one stored session, members in wire order. Pure:
// reads the row and builds a new object; callable from any thread.

#include "base/json.h"
#include "store/store.h"

namespace vorn_policy::service {

// One sessions.list row: session_id, state, stage_goal, target_id,
// profile_id, cursor_policy_id (or null), reason_json (raw text, or null),
// selectors (the stored selector text as an object, {} when it is not one),
// created_at, updated_at. No `ok` member.
base::Json BuildSessionRowView(const store::SessionRow& row);

}  // namespace vorn_policy::service
