#pragma once

// JSON views of the session lifecycle results, and the small JSON helpers
// every session, policy, query and event view shares. Views are pure: they
// read a record and build a new object whose members are in wire order.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sessions/session_results.h"

namespace vorn_policy::service {

// The parsed text when it is a JSON object, else {}; never fails.
base::Json ParseJsonObjectText(std::string_view text);

base::Json BuildSessionCreateView(const sessions::SessionCreateResult& result);
base::Json BuildStageActionView(const sessions::SessionStageResult& result);
base::Json BuildVerifyView(const sessions::SessionVerifyResult& result);
base::Json BuildCommitView(const sessions::SessionCommitResult& result);
base::Json BuildMonitorAttachView(const sessions::SessionMonitorResult& result);
base::Json BuildSessionCloseView(const sessions::SessionCloseResult& result);

}  // namespace vorn_policy::service
