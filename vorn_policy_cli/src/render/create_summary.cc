/*
 * Draws the summary of a session-create plan or result. It prints a header table with the session
 * and policy count, then the bound policies. For conflicts or adjustments it adds a yellow warning
 * line and a per-parameter table. Both tables go through render_clash_table, steered by a
 * ClashTable that gives the title, headings, the item members to compare and the reason function.
 * Each item expands into one row per differing parameter from conflict_parameter_rows. Known
 * daemon reasons are replaced by fixed text, and unknown ones are shown as sent.
 */
#include "render/create_summary.h"

#include <algorithm>

#include "render/answer_values.h"
#include "render/json_display.h"
#include "render/summary_primitives.h"

namespace vorn_cli::render {
namespace {

constexpr std::string_view kConflictShown = "该 policy 已被其他未关闭 session 使用，且参数不同。";
constexpr std::string_view kAdjustmentShown = "该 policy 已执行且未关闭，必须沿用当前参数。";

// The Chinese text for the reasons the client knows (and for none), any
// other reason as it came.
std::string known_reason(const Json& item, std::initializer_list<std::string_view> known, std::string_view shown) {
  // text_if_set makes a missing, null or empty reason read as "", so it gets the fixed text; only
  // an exact match with a known wording is replaced. For example, {"reason": null} gives "", which
  // shows `shown`.
  const std::string reason = text_if_set(member(item, "reason"));
  if (reason.empty() || std::find(known.begin(), known.end(), reason) != known.end()) return std::string(shown);
  return reason;
}

// The conflict table and the adjustment table differ only in these.
struct ClashTable {
  const char* title;
  const char* left_column;
  const char* right_column;
  // left and right are the member names read from each item for the two sides; left_column and
  // right_column are only headings.
  const char* left;
  const char* right;
  // Maps an item to the text of its reason column.
  std::string (*reason)(const Json&);
};

// Items that are not objects are skipped, and a missing or empty policy_id shows "-". The reason
// is computed once per item and repeated on each of its rows. conflict_parameter_rows returns at
// least one row, so any object item adds rows, and the table is printed only when some item was an
// object.
void render_clash_table(const ClashTable& spec, const Json& items, Console& console) {
  Table table = make_table(spec.title, {"policy", "parameter", spec.left_column, spec.right_column, "reason"});
  bool has_rows = false;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json& id = member(item, "policy_id");
    const std::string policy_id = is_set(id) ? text_of(id) : std::string("-");
    const std::string reason = spec.reason(item);
    for (ParameterRow& row : conflict_parameter_rows(member(item, spec.left), member(item, spec.right))) {
      add_row(table, {policy_id, std::move(row.parameter), std::move(row.left), std::move(row.right), reason});
      has_rows = true;
    }
  }
  if (has_rows) console.print(table);
}

// Anything that is not an array counts as zero items, so a non-array member neither blocks nor
// warns.
std::size_t array_count(const Json& value) { return value.is_array() ? value.size() : 0; }

}  // namespace

std::string conflict_reason(const Json& item) {
  // The daemon words its conflicts as the second text; both mean the same
  // to the operator.
  return known_reason(item,
                      {"existing open session uses different configured parameters",
                       "existing open session has different configured parameters before apply"},
                      kConflictShown);
}

std::string adjustment_reason(const Json& item) {
  return known_reason(item, {"active open policy already uses different configured parameters"}, kAdjustmentShown);
}

std::vector<ParameterRow> conflict_parameter_rows(const Json& existing, const Json& requested) {
  std::vector<ParameterRow> rows;
  if (existing.is_object() && requested.is_object()) {
    std::vector<std::string> keys;
    // Takes the union of both key sets, sorted and deduplicated, so a key held on one side only is
    // still compared, with member giving null for the other side. For example, {"mode":"a","b":1}
    // against {"mode":"b"} gives the keys b and mode, and both differ.
    for (auto it = existing.begin(); it != existing.end(); ++it) keys.push_back(it.key());
    for (auto it = requested.begin(); it != requested.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& key : keys) {
      const Json& current = member(existing, key);
      const Json& wanted = member(requested, key);
      // Through loose_equal, an absent member against an explicit null is no difference, and
      // neither is 1 against 1.0.
      if (!loose_equal(current, wanted)) rows.push_back({key, json_inline(current), json_inline(wanted)});
    }
  }
  // When nothing differs, or either side is not an object, a single "-" row carries both whole
  // values, so the item still appears.
  if (rows.empty()) rows.push_back({"-", json_inline(existing), json_inline(requested)});
  return rows;
}

void render_conflict_parameter_table(const Json& conflicts, Console& console) {
  static constexpr ClashTable kConflicts = {
      "policy parameter conflicts", "current",      "requested", "existing_configured",
      "requested_configured",       conflict_reason};
  render_clash_table(kConflicts, conflicts, console);
}

void render_session_create_adjustments(const Json& adjustments, Console& console) {
  static constexpr ClashTable kAdjustments = {"automatic parameter adjustments",
                                              "target default",
                                              "used for session",
                                              "requested_configured",
                                              "adjusted_configured",
                                              adjustment_reason};
  render_clash_table(kAdjustments, adjustments, console);
}

void render_session_create_summary(const Json& data, Console& console) {
  const Json& bindings = member(data, "bindings");
  const Json& conflicts = member(data, "conflicts");
  const Json& adjustments = member(data, "adjustments");
  const Json& session_id = member(data, "session_id");
  const std::size_t conflict_count = array_count(conflicts);
  const std::size_t adjustment_count = array_count(adjustments);

  // Any conflict makes the create blocked, whatever the adjustments. Adjustments without a
  // session_id need confirmation. Adjustments with a session_id still count as created.
  const char* title = "session created";
  if (conflict_count > 0) {
    title = "session create blocked";
  } else if (adjustment_count > 0 && !is_set(session_id)) {
    title = "session create needs confirmation";
  }
  // Counts every bindings element, objects or not, and shows "-" when bindings is not an array.
  // For example, 2 bindings and 1 adjustment give "2 policies, 1 adjusted"; conflicts take
  // precedence over adjustments.
  std::string policies = bindings.is_array() ? std::to_string(bindings.size()) : std::string("-");
  if (conflict_count > 0) {
    policies += " requested, " + std::to_string(conflict_count) + " conflict";
  } else if (adjustment_count > 0) {
    policies += " policies, " + std::to_string(adjustment_count) + " adjusted";
  }
  Table table = make_table(title, {"session", "policies"});
  // The session cell is the session_id value itself when set, else the text "not created".
  add_row(table, {is_set(session_id) ? session_id : Json("not created"), policies});
  console.print(table);

  // Only object bindings get a row, but all of them were counted above.
  if (bindings.is_array() && !bindings.empty()) {
    Table bound = make_table("bound policies", {"policy"});
    for (const Json& binding : bindings) {
      if (binding.is_object()) add_row(bound, {member(binding, "policy_id")});
    }
    console.print(bound);
  }
  // Conflicts print before adjustments, and both sections appear when both are present.
  if (conflict_count > 0) {
    console.print(
        "存在 policy 参数冲突：已有未关闭 session 使用了不同参数。请先关闭旧 session，或改成本次需要的参数后重试。",
        Style::kBoldYellow);
    render_conflict_parameter_table(conflicts, console);
  }
  if (adjustment_count > 0) {
    console.print("发现 target 默认参数与已执行且未关闭的 policy 参数不同；将自动改用当前正在生效的参数。",
                  Style::kBoldYellow);
    render_session_create_adjustments(adjustments, console);
  }
}

}  // namespace vorn_cli::render
