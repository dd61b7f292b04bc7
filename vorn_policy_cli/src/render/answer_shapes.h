#pragma once

// What kind of answer a data object is. Answers carry no type tag: each is
// recognised by the members of its data, and these are the shapes that
// take more than a look at one or two members. Pure functions; any thread.

#include "protocol/envelope.h"

namespace vorn_cli::render {

// An object with "known", "unknown" and "unsupported", whatever their values.
bool is_query_counts(const Json& value);
bool is_session_query_data(const Json& data);
// The data of a query of a target, profile, policy or session, failed or not.
bool is_query_result_shape(const Json& data);
bool is_policy_monitor_data(const Json& data);
// "failed_policy_id" or "counts", and neither a query nor a monitor run.
bool is_session_action_data(const Json& data);
// A stage's answer that names policies which failed or were skipped: a
// non-empty "failed_policy_ids", a "failed_policy_id", or a "failed" or
// "skipped" count above 0 in "counts". A policy the state machine turned
// away is only counted as skipped by some stages, and only listed by others.
bool names_failed_policies(const Json& data);

}  // namespace vorn_cli::render
