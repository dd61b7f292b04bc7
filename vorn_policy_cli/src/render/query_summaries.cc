/*
 * Renders query answers as tables of policy states, set beside the configured parameters and the
 * system values read by query scripts, and draws a monitor run's steps. The session, profile,
 * policy and target summaries all end in render_policy_query_items. It draws one table row per
 * policy object and then, after a dim note, a JSON block for each configured value and each system
 * value worth showing. render_query_error_summary picks one of these summaries by which keys a
 * failed answer carries, and the monitor summary cleans step messages with the progress rules.
 */
#include "render/query_summaries.h"

#include <utility>

#include "render/answer_values.h"
#include "render/progress_summary.h"
#include "render/session_summaries.h"
#include "render/summary_primitives.h"

namespace vorn_cli::render {
namespace {

// Printed dim once, between the policy table and the first JSON block, and only when at least one
// block follows.
constexpr std::string_view kQueryNote =
    "configured parameters 是本工具期望写入的参数；system value 是 query 脚本从系统读取的实际状态。";

// A non-string value is never equal, so a numeric or missing kind does not match.
bool is_string_equal(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The id shown for a policy of a query: "-" when it has none.
std::string query_policy_id(const Json& item) {
  const Json& id = member(item, "policy_id");
  return is_set(id) ? text_of(id) : std::string("-");
}

// The counts of a session or profile query and its policies.
void render_counts_and_policies(const Json& data, Console& console) {
  render_query_counts(member(data, "counts"), console);
  render_policy_query_items("policy query", member(data, "policies"), console);
}

}  // namespace

// An object keeps its members and gains or overwrites verify. Any other value, null included, is
// wrapped with value and verify members, so 5 with pass becomes {"value":5,"verify":"pass"}.
Json desired_with_verify(const Json& desired, const Json& verify_status) {
  if (desired.is_object()) {
    Json out = desired;
    out["verify"] = verify_status;
    return out;
  }
  return named({{"value", desired}, {"verify", verify_status}});
}

std::string current_label(bool query_supported, const Json& current) {
  // Checked first, so an unsupported policy gets this label even when its current value is known.
  if (!query_supported) return "not provided by this policy";
  if (!current.is_object()) return "unknown";
  const Json& kind_value = member(current, "kind");
  // The kind is matched exactly: "Known" is not known and, like any kind besides known and error,
  // falls to the not-run labels.
  const std::string kind = is_set(kind_value) ? text_of(kind_value) : std::string("unknown");
  const Json& message = member(current, "message");
  if (kind == "known") {
    const Json& queried_at = member(current, "queried_at");
    // A null queried_at leaves the time out; any other value is formatted and appended.
    return queried_at.is_null() ? std::string("known") : "known at " + format_time(queried_at);
  }
  if (kind == "error") return is_set(message) ? "error: " + text_of(message) : std::string("error");
  // This exact message adds nothing to "not run", so it is not repeated after it.
  if (is_string_equal(message, "query did not run")) return "not run";
  return is_set(message) ? "not run: " + text_of(message) : std::string("not run");
}

void render_query_counts(const Json& counts, Console& console) {
  // A counts value that is not an object draws no summary table.
  if (!counts.is_object()) return;
  render_summary_table("query summary",
                       named({{"policies", member(counts, "policies_total")},
                              {"known", member(counts, "known")},
                              {"unknown", member(counts, "unknown")},
                              {"error", member(counts, "error")},
                              {"unsupported", member(counts, "unsupported")}}),
                       console);
}

void render_policy_query_items(const std::string& title, const Json& policies, Console& console) {
  // A non-array or empty list draws nothing, not even the header.
  if (!policies.is_array() || policies.empty()) return;
  Table table = make_table(title, {"policy", "status", "verify", "query", "system value"});
  // Blocks are gathered while rows are added, so that all of them print after the table, in row
  // order.
  std::vector<std::pair<std::string, Json>> complex_blocks;
  for (const Json& item : policies) {
    if (!item.is_object()) continue;
    const Json& current = member(item, "current");
    const std::string policy_id = query_policy_id(item);
    const bool query_supported = is_set(member(item, "query_supported"));
    add_row(table, {policy_id, member(item, "state"), member(item, "verify_status"),
                    query_supported ? "available" : "not available", current_label(query_supported, current)});
    // A desired value that is null, or absent as the tests show, adds no configured-parameters
    // block.
    if (!member(item, "desired").is_null()) {
      complex_blocks.emplace_back(policy_id + " configured parameters",
                                  desired_with_verify(member(item, "desired"), member(item, "verify_status")));
    }
    // A system value block needs a supported query, a current object whose kind is not exactly
    // "unknown", and a value member. The value may itself be null, which prints as null.
    if (query_supported && current.is_object() && !is_string_equal(member(current, "kind"), "unknown") &&
        has(current, "value")) {
      complex_blocks.emplace_back(policy_id + " system value", member(current, "value"));
    }
  }
  console.print(table);
  if (complex_blocks.empty()) return;
  console.print(kQueryNote, Style::kDim);
  for (const auto& [block_title, value] : complex_blocks) render_json_block(block_title, value, console);
}

void render_session_query_summary(const Json& data, Console& console) {
  const Json& session = member(data, "session");
  if (session.is_object()) {
    // The session column uses the answer's session_id, not the one inside the session object.
    render_summary_table("session query",
                         named({{"session", member(data, "session_id")},
                                {"is_closed", is_session_closed(session)},
                                {"status", member(session, "stage_goal")},
                                {"failed policy", member(data, "failed_policy_id")}}),
                         console);
  }
  render_counts_and_policies(data, console);
}

void render_profile_query_summary(const Json& data, Console& console) {
  render_summary_table(
      "profile query",
      named({{"profile", member(data, "profile_id")}, {"failed policy", member(data, "failed_policy_id")}}), console);
  render_counts_and_policies(data, console);
}

void render_policy_query_summary(const Json& data, Console& console) {
  // Wraps the single answer in a one-element array so it draws the same table as one policy of a
  // longer query.
  render_policy_query_items("policy query", Json::array({data}), console);
}

void render_target_query_summary(const Json& data, Console& console) {
  const Json values = named({{"target", member(data, "target_id")},
                             {"failed profile", member(data, "failed_profile_id")},
                             {"failed policy", member(data, "failed_policy_id")}});
  render_summary_table("target query", values, console);
  render_query_counts(member(data, "counts"), console);
  const Json& profiles = member(data, "profiles");
  // When profiles is not an array, only the target and counts tables are drawn; an empty array
  // still draws a bare tree.
  if (!profiles.is_array()) return;
  Tree tree("profiles");
  for (const Json& profile : profiles) {
    if (!profile.is_object()) continue;
    TreeNode& node = tree.add("profile " + text_of(member(profile, "profile_id")));
    const Json& policies = member(profile, "policies");
    // A profile whose policies is not an array stays a leaf in the tree and draws no table below.
    if (!policies.is_array()) continue;
    for (const Json& policy : policies) {
      if (policy.is_object()) node.add("policy " + text_of(member(policy, "policy_id")));
    }
  }
  console.print(tree);
  // The second pass draws one policy table per profile object, after the whole tree.
  for (const Json& profile : profiles) {
    if (!profile.is_object()) continue;
    render_policy_query_items("policy query: " + text_of(member(profile, "profile_id")), member(profile, "policies"),
                              console);
  }
}

void render_query_error_summary(const Json& data, Console& console) {
  // The checks run in this order, so an answer with target_id and profiles is a target query even
  // when it also has profile or policy keys. An answer that matches none of the pairs shows only
  // its counts.
  if (has(data, "target_id") && has(data, "profiles")) {
    render_target_query_summary(data, console);
  } else if (has(data, "profile_id") && has(data, "policies")) {
    render_profile_query_summary(data, console);
  } else if (has(data, "policy_id") && has(data, "current")) {
    render_policy_query_summary(data, console);
  } else {
    render_query_counts(member(data, "counts"), console);
  }
}

void render_policy_monitor_summary(const Json& data, Console& console) {
  const Json values = named({{"policy", member(data, "policy_id")},
                             {"initial", member(data, "initial_state")},
                             {"final", member(data, "final_state")}});
  render_summary_table("policy monitor", values, console);
  const Json& steps = member(data, "steps");
  // Without a non-empty steps array only the state table is drawn, while an array of non-objects
  // still draws an empty steps table.
  if (!steps.is_array() || steps.empty()) return;
  Table table = make_table("monitor steps", {"action", "result", "message"});
  for (const Json& step : steps) {
    if (!step.is_object()) continue;
    const std::string action = text_if_set(member(step, "action"));
    // Strips a leading monitor_ once for display, since rfind at position 0 tests for a prefix, so
    // monitor_monitor_x shows as monitor_x. The full action still goes to the cleaning as the
    // stage.
    const std::string_view shown = std::string_view(action).substr(action.rfind("monitor_", 0) == 0 ? 8 : 0);
    // The message is cleaned without the fallback of progress_result_message, so a step whose
    // message cleans to empty shows an empty cell.
    add_row(table, {std::string(shown), member(step, "outcome"),
                    clean_progress_message(text_if_set(member(step, "message")), action,
                                           text_if_set(member(step, "outcome")))});
  }
  console.print(table);
}

}  // namespace vorn_cli::render
