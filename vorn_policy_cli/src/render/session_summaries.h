#pragma once

// The summaries of session answers: a stage action with its progress, the
// session and event lists, and the status of a session or a policy. Called
// by the summary dispatch and the query summaries; single-threaded.

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

// Whether a session record's "state" is "CLOSED", in any case.
bool is_session_closed(const Json& session);

std::string format_failed_policy_ids(const Json& value, const Json& fallback);
Json session_action_fields(const Json& session_id, const std::string& failed_policy_ids, const std::string& summary);
// `live` is the progress of the exchange; the answer's own list stands in
// only when no envelope arrived.
void render_action_summary(const Json& data, Console& console, const std::vector<ProgressEnvelope>& live);

void render_session_list_summary(const Json& data, Console& console);
void render_events_summary(const Json& data, Console& console);
void render_session_status_summary(const Json& data, Console& console);
void render_policy_status_summary(const Json& data, Console& console);

}  // namespace vorn_cli::render
