/*
 * Recognises answers by which members their data has. Only presence is judged, so a member set to
 * null still counts, as the tests show. The checks can overlap, and is_session_action_data rules
 * out the query and monitor shapes in turn.
 */
#include "render/answer_shapes.h"

#include "render/answer_values.h"

namespace vorn_cli::render {

bool is_query_counts(const Json& value) {
  return value.is_object() && has(value, "known") && has(value, "unknown") && has(value, "unsupported");
}

bool is_session_query_data(const Json& data) { return is_query_counts(member(data, "counts")); }

bool is_query_result_shape(const Json& data) {
  if (has(data, "current") && has(data, "query_supported") && has(data, "policy_id")) return true;
  const bool counts = is_query_counts(member(data, "counts"));
  // Without the single-query members, a list of profiles or policies counts only beside query
  // counts.
  return (has(data, "profiles") && counts) || (has(data, "policies") && counts);
}

bool is_policy_monitor_data(const Json& data) {
  return has(data, "steps") && has(data, "initial_state") && has(data, "final_state");
}

bool is_session_action_data(const Json& data) {
  if (!has(data, "failed_policy_id") && !has(data, "counts")) return false;
  // Query counts mean a query, even when failed_policy_id is present.
  if (is_query_counts(member(data, "counts"))) return false;
  return !is_policy_monitor_data(data);
}

bool names_failed_policies(const Json& data) {
  const Json& listed = member(data, "failed_policy_ids");
  if ((listed.is_array() && !listed.empty()) || is_set(member(data, "failed_policy_id"))) return true;
  const Json& counts = member(data, "counts");
  for (const char* count : {"failed", "skipped"}) {
    const Json& value = member(counts, count);
    // Only numbers count; a "failed" of "1" or true is passed over.
    if (value.is_number() && value.get<double>() > 0) return true;
  }
  return false;
}

}  // namespace vorn_cli::render
