#pragma once

// JSON views of the status, on-demand monitor and event-listing results.
// Views are pure: they read a record and build a new object whose members
// are in wire order; an optional field without a value is shown as null.

#include <optional>

#include "base/json.h"
#include "events/events_list.h"
#include "policies/policy_monitor.h"
#include "policies/policy_status.h"
#include "sessions/session_status.h"

namespace vorn_policy::service {

// The session as the status and query answers show it, or null: unlike a
// sessions.list row it has no reason and no times, and its selectors are
// the stored object ({} when the stored text holds none).
base::Json BuildSessionSummaryView(const std::optional<sessions::SessionSummary>& session);

base::Json BuildSessionStatusView(const sessions::SessionStatusResult& result);
base::Json BuildPolicyStatusView(const policies::PolicyStatusResult& result);
base::Json BuildPolicyMonitorView(const policies::PolicyMonitorResult& result);
base::Json BuildEventsPageView(const events::EventsPage& page);

}  // namespace vorn_policy::service
