#pragma once

// JSON views of the session lifecycle results, and the small JSON helpers
// every session, policy, query and event view shares. Views are pure: they
// read a record and build a new object whose members are in wire order.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "service/session_results.h"

namespace vorn_policy::service {

base::Json StringListToJson(const std::vector<std::string>& values);

// The parsed text when it is a JSON object, else {}; never fails.
base::Json ParseJsonObjectText(std::string_view text);

// The parsed value of any kind, else the text itself as a JSON string.
base::Json ParseJsonValueOrText(std::string_view text);

base::Json BuildSessionCreateView(const SessionCreateResult& result);
base::Json BuildStageActionView(const SessionStageResult& result);
base::Json BuildVerifyView(const SessionVerifyResult& result);
base::Json BuildCommitView(const SessionCommitResult& result);
base::Json BuildMonitorAttachView(const SessionMonitorResult& result);
base::Json BuildSessionCloseView(const SessionCloseResult& result);

}  // namespace vorn_policy::service
