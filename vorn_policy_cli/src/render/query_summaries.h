#pragma once

// The summaries of queries (of a session, profile, target or policy, also
// failed ones) and of an on-demand monitor run: configured parameters
// beside the system values the query scripts read. Called by the summary
// dispatch; single-threaded.

#include <string>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::render {

Json desired_with_verify(const Json& desired, const Json& verify_status);
std::string current_label(bool query_supported, const Json& current);

void render_query_counts(const Json& counts, Console& console);
void render_policy_query_items(const std::string& title, const Json& policies, Console& console);
void render_session_query_summary(const Json& data, Console& console);
void render_profile_query_summary(const Json& data, Console& console);
void render_policy_query_summary(const Json& data, Console& console);
void render_target_query_summary(const Json& data, Console& console);
void render_query_error_summary(const Json& data, Console& console);
void render_policy_monitor_summary(const Json& data, Console& console);

}  // namespace vorn_cli::render
