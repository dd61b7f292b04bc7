#pragma once

// What the lifecycle bodies take besides the resources root and the store:
// the options their request readers produce, and where their progress
// records go. Kept apart so that the bodies never depend on the request
// side that calls them.

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vorn_policy::sessions {

struct SessionCreateOptions {
  std::string target_id;
  std::string mode = "execute";  // "plan" or "execute"
  bool confirmed = false;
  std::string confirmed_plan_signature;
};

struct SessionRollbackOptions {
  std::string session_id;
};

struct SessionCloseOptions {
  std::string session_id;
  bool no_rollback = false;
};

// Bound to the request's stage for the whole request: (policy id, status,
// message). Its status is that of sending the record; an empty emitter
// accepts every record.
using ProgressEmitter =
    std::function<base::Status(std::string_view policy_id, std::string_view status, std::string_view message)>;

}  // namespace vorn_policy::sessions
