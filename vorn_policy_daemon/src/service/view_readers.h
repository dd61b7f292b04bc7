#pragma once

// Request readers of the status, query, on-demand monitor and event-listing
// requests, in the shape of the session readers: each takes the request's
// `data` exactly as sent, checks its members in a fixed order, reports the
// first failure only and ignores members it does not name.

#include <string>

#include "base/json.h"
#include "base/status.h"
#include "events/events_list.h"

namespace vorn_policy::service {

base::Result<std::string> ParseSessionStatusOptions(const base::Json& data);
base::Result<std::string> ParseSessionQueryOptions(const base::Json& data);
base::Result<std::string> ParsePolicyStatusOptions(const base::Json& data);
base::Result<std::string> ParsePolicyQueryOptions(const base::Json& data);
base::Result<std::string> ParsePolicyMonitorOptions(const base::Json& data);
base::Result<std::string> ParseProfileQueryOptions(const base::Json& data);
base::Result<std::string> ParseTargetQueryOptions(const base::Json& data);

// Exactly one of session_id and policy_id; page_size -1 (no limit) or at
// least 1, -1 when absent; after_event_id at least 0 when given. Only
// integer literals within the signed 64-bit range pass as numbers: 10.0, 1e1
// and anything beyond INT64_MAX are refused as the wrong kind.
base::Result<events::EventsListOptions> ParseEventsListOptions(const base::Json& data);

}  // namespace vorn_policy::service
