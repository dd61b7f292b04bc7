/*
 * Renders the answers for parameter commands on a console: the TOML text of parameters, and the
 * result of a validate or import. The import summary prints, in this order, a status line, a
 * summary table, the changed policies with per-policy detail tables, any embedded progress table
 * and, when the answer is not ok, a failure table and a closing notice. Missing members are shown
 * through the helpers as they stand, and non-object items in lists are skipped.
 */
#include "render/params_summaries.h"

#include "render/answer_values.h"
#include "render/json_display.h"
#include "render/progress_summary.h"
#include "render/summary_primitives.h"

namespace vorn_cli::render {
namespace {

// Missing counts as true; a present value by its truth.
bool ok_of(const Json& data) { return !has(data, "ok") || is_set(member(data, "ok")); }

}  // namespace

void render_params_toml_summary(const Json& data, Console& console) {
  const Json& toml_text = member(data, "toml_text");
  // When "toml_text" is absent or not a string, nothing is printed.
  if (toml_text.is_string()) render_text_block("params", toml_text.get_ref<const std::string&>(), console);
}

void render_params_import_summary(const Json& data, Console& console) {
  const bool ok = ok_of(data);
  const Json& mode = member(data, "mode");
  // Only the mode string "execute" selects the first label; a missing mode or any other value
  // selects the second.
  const std::string status_label =
      mode.is_string() && mode.get_ref<const std::string&>() == "execute" ? "参数修改" : "参数校验";
  if (ok) {
    console.print(status_label + "：通过", Style::kBoldGreen);
  } else {
    console.print(status_label + "：失败", Style::kBoldRed);
  }
  const Json values = named({{"session", member(data, "session_id")},
                             {"policy", member(data, "policy_id")},
                             {"changed policies", member(data, "changed_count")}});
  render_summary_table("params", values, console);

  const Json& changed = member(data, "changed");
  // A missing, non-array or empty "changed" prints a single notice line in place of the table.
  if (changed.is_array() && !changed.empty()) {
    Table table = make_table("changed policies", {"policy", "changed parameters"});
    for (const Json& item : changed) {
      if (!item.is_object()) continue;
      const Json& param_changes = member(item, "parameter_changes");
      // The second column is the number of parameter changes, or "-" when "parameter_changes" is
      // not an array.
      add_row(table, {member(item, "policy_id"), param_changes.is_array() ? Json(param_changes.size()) : Json("-")});
    }
    console.print(table);
    // The per-policy detail tables come after the whole overview table, in the same order.
    for (const Json& item : changed) {
      if (item.is_object()) render_parameter_change_details(item, console);
    }
  } else {
    console.print("没有发现需要修改的参数。");
  }

  const Json& embedded_progress = member(data, "progress");
  // The progress table is shown only for a non-empty array, and it is shown whether or not the
  // answer is ok.
  if (embedded_progress.is_array() && !embedded_progress.empty()) {
    render_progress_table(progress_rows(embedded_progress), console);
  }
  // The failure table and notice appear only when "ok" is present and false.
  if (!ok) {
    const Json failure =
        named({{"failed action", member(data, "failed_action")}, {"failed policy", member(data, "failed_policy_id")}});
    render_summary_table("failure", failure, console);
    console.print("参数修改未完成。请先处理上面显示的失败动作和 policy，再重新执行 validate 或 import。",
                  Style::kBoldYellow);
  }
}

void render_parameter_change_details(const Json& policy_change, Console& console) {
  const Json& id = member(policy_change, "policy_id");
  // An unset id is shown as "-" in both the notice line and the table title.
  const std::string policy_id = is_set(id) ? text_of(id) : std::string("-");
  const Json& param_changes = member(policy_change, "parameter_changes");
  // Without per-field changes, only a one-line notice for the policy is printed and no table.
  if (!param_changes.is_array() || param_changes.empty()) {
    console.print(policy_id + ": 参数内容有变化；字段级差异需要 daemon 返回 parameter_changes。");
    return;
  }
  Table table = make_table("parameter changes: " + policy_id, {"parameter", "description", "current", "new"});
  for (const Json& change : param_changes) {
    if (!change.is_object()) continue;
    // Old and new values go through json_text, while path and description are passed as JSON
    // values.
    add_row(table, {member(change, "path"), member(change, "description"), json_text(member(change, "old_value")),
                    json_text(member(change, "new_value"))});
  }
  console.print(table);
}

}  // namespace vorn_cli::render
