#pragma once

// What the lifecycle bodies take besides the resources root and the store:
// the options their request readers produce. Kept apart so that the bodies
// never depend on the request side that calls them.

#include <string>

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

}  // namespace vorn_policy::sessions
