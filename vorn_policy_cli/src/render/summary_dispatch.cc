// Answers carry no type tag: each is recognised by the members of its data,
// tested in a fixed order where the first shape that fits wins. One row per
// shape; the order of the rows is the order of the tests.

#include "render/summary_dispatch.h"

#include "render/answer_shapes.h"
#include "render/answer_values.h"
#include "render/create_summary.h"
#include "render/params_summaries.h"
#include "render/query_summaries.h"
#include "render/resource_summaries.h"
#include "render/session_summaries.h"
#include "render/summary_primitives.h"

namespace vorn_cli::render {
namespace {

using Progress = std::vector<ProgressEnvelope>;

// Each rule pairs a test on the answer's data with the summary it draws. Both are plain function
// pointers, which captureless lambdas convert to, and that lets the rule tables be constexpr.
// Every draw takes the progress list, though only the action summary reads it.
struct Rule {
  bool (*fits)(const Json& data);
  void (*draw)(const Json& data, Console& console, const Progress& progress);
};

// A key counts as present even when its value is null, so {"issues": null} has "issues". The loop
// stops at the first missing key, and an empty key list gives true.
bool has_all(const Json& data, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (!has(data, key)) return false;
  }
  return true;
}

// The daemon sends a check of one resource, or of one type, without
// "issues"; an answer with "issues" is a check of the whole tree.
bool is_resource_check(const Json& data) {
  // {"resource_type": "policy", "issues_count": 0, "issues": []} fails here, because it carries
  // "issues", and falls through to the whole-tree rule further down.
  return has_all(data, {"resource_type", "issues_count"}) && !has(data, "issues");
}

// Only a non-empty array fits. A missing, null, non-array or empty "conflicts" member gives false,
// so an ok answer with {"conflicts": []} is drawn only when "bindings" is also an array, by the
// rule just before this one.
bool has_conflicts(const Json& data) {
  const Json& conflicts = member(data, "conflicts");
  return conflicts.is_array() && !conflicts.empty();
}

// The order settles overlaps. The "resources" tree comes before the list, since a tree answer may
// also carry "items". The one-resource check comes before the bare "issues" rule. The action test
// comes last, so that events without "session_id" or "policy_id" fall through to it.
constexpr Rule kOkRules[] = {
    {[](const Json& d) { return member(d, "resource_type") == "resources"; },
     [](const Json& d, Console& c, const Progress&) { render_resources_tree_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"resource_type", "items"}); },
     [](const Json& d, Console& c, const Progress&) { render_resource_list_tree_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"resource_type", "resource"}); },
     [](const Json& d, Console& c, const Progress&) { render_resource_show_summary(d, c); }},
    {is_resource_check, [](const Json& d, Console& c, const Progress&) { render_resource_check_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"sessions", "count"}); },
     [](const Json& d, Console& c, const Progress&) { render_session_list_summary(d, c); }},
    {[](const Json& d) { return has(d, "issues"); },
     [](const Json& d, Console& c, const Progress&) { render_resources_check_summary(d, c); }},
    {[](const Json& d) { return member(d, "bindings").is_array() && member(d, "conflicts").is_array(); },
     [](const Json& d, Console& c, const Progress&) { render_session_create_summary(d, c); }},
    {has_conflicts, [](const Json& d, Console& c, const Progress&) { render_session_create_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"session", "policies"}); },
     [](const Json& d, Console& c, const Progress&) {
       // The "session" and "policies" shape belongs to two answers. is_session_query_data
       // separates them: the tests send a session with "stage_goal" and known/unknown/unsupported
       // counts to the query summary, and counts {"lagging": 0} to the status summary.
       if (is_session_query_data(d)) {
         render_session_query_summary(d, c);
       } else {
         render_session_status_summary(d, c);
       }
     }},
    {[](const Json& d) { return has_all(d, {"toml_text", "policies_count"}); },
     [](const Json& d, Console& c, const Progress&) { render_params_toml_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"changed_count", "unchanged_count", "changed"}); },
     [](const Json& d, Console& c, const Progress&) { render_params_import_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"policy", "owners"}); },
     [](const Json& d, Console& c, const Progress&) { render_policy_status_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"current", "query_supported", "policy_id"}); },
     [](const Json& d, Console& c, const Progress&) { render_policy_query_summary(d, c); }},
    {is_policy_monitor_data, [](const Json& d, Console& c, const Progress&) { render_policy_monitor_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"profile_id", "policies"}) && is_query_counts(member(d, "counts")); },
     [](const Json& d, Console& c, const Progress&) { render_profile_query_summary(d, c); }},
    {[](const Json& d) { return has_all(d, {"target_id", "profiles"}) && is_query_counts(member(d, "counts")); },
     [](const Json& d, Console& c, const Progress&) { render_target_query_summary(d, c); }},
    {[](const Json& d) { return has(d, "events") && (has(d, "session_id") || has(d, "policy_id")); },
     [](const Json& d, Console& c, const Progress&) { render_events_summary(d, c); }},
    {is_session_action_data,
     [](const Json& d, Console& c, const Progress& p) { render_action_summary(d, c, p); }},
};

// None of the tree, list, show or query rules of the ok table are tried here. A failed
// {"resource_type": "resources"} therefore draws nothing. The query-result shape is tested before
// the action shape, so failed data with both goes to the query error summary.
constexpr Rule kFailedRules[] = {
    {is_resource_check, [](const Json& d, Console& c, const Progress&) { render_resource_check_summary(d, c); }},
    {has_conflicts, [](const Json& d, Console& c, const Progress&) { render_session_create_summary(d, c); }},
    {is_query_result_shape, [](const Json& d, Console& c, const Progress&) { render_query_error_summary(d, c); }},
    {[](const Json& d) { return has(d, "session") && member(d, "session").is_null() && has(d, "session_id"); },
     [](const Json& d, Console& c, const Progress&) {
       // render_summary_table drops null members. With a null "session_id" the table keeps only
       // the "status" column.
       render_summary_table("session", named({{"session", member(d, "session_id")}, {"status", "not found"}}), c);
     }},
    // A failed action shows only the progress its answer carries.
    {is_session_action_data, [](const Json& d, Console& c, const Progress&) { render_action_summary(d, c, {}); }},
    {[](const Json& d) { return has(d, "issues"); },
     [](const Json& d, Console& c, const Progress&) { render_resources_check_summary(d, c); }},
};

// The array size is a template parameter so that both tables pass by reference. At most one
// summary is drawn, the first fit in table order. When nothing fits, the result is false and the
// console is left untouched.
template <std::size_t N>
bool draw_first_fitting(const Rule (&rules)[N], const Json& data, Console& console, const Progress& progress) {
  for (const Rule& rule : rules) {
    if (rule.fits(data)) {
      rule.draw(data, console, progress);
      return true;
    }
  }
  return false;
}

}  // namespace

bool render_data_summary(const Json& data, Console& console, const Progress& progress, bool ok) {
  // For a failed answer the live progress is dropped here; the failure path never sees it.
  if (!ok) return render_error_data_summary(data, console);
  return draw_first_fitting(kOkRules, data, console, progress);
}

bool render_error_data_summary(const Json& data, Console& console) {
  // Live progress is always empty on this path, whether it is reached from render_data_summary or
  // called directly.
  return draw_first_fitting(kFailedRules, data, console, {});
}

}  // namespace vorn_cli::render
