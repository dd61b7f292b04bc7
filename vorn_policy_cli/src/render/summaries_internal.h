#pragma once

// The summaries of the daemon's answers and the pieces they are made of.
// Internal to the render area: console.cc chooses and calls them, tests
// call them one by one through a recording console.
//
// Every summary reads `data` leniently (answer_values.h), prints only on
// the console it is given and never fails on the daemon's data. Titles and
// column names are English, verdict lines and notes Chinese; every text
// here is shown to the operator exactly as written. Single-threaded, like
// the consoles they print on.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/envelope.h"
#include "render/answer_values.h"
#include "render/json_display.h"
#include "render/terminal.h"

namespace vorn_cli::render {

// --- tables, cells, panels (summary_primitives.cc) ---

// Every table of the client is made here (layout in layout.h).
Table make_table(std::string title, std::vector<std::string> columns);
// One row of format_cell of each value, in order.
void add_row(Table& table, const std::vector<Json>& values);
// "-" for null, true/false, the number text, a string unchanged, any other
// value as the indented JSON text of its cleaned copy.
std::string format_cell(const Json& value);

void render_json_block(const std::string& title, const Json& value, Console& console);
// The text without its trailing white space, or "-" when nothing remains.
void render_text_block(const std::string& title, std::string_view text, Console& console);

// "-" when the member is missing or null, else its text.
std::string resource_label(const Json& item, std::string_view key);
std::size_t count_items(const Json& value);

// One row under the names of the members of `values` that are neither
// hidden nor null; nothing at all when none is left.
void render_summary_table(const std::string& title, const Json& values, Console& console);

// Local time "%Y-%m-%d %H:%M:%S" of seconds, or of milliseconds from 1e12
// on; "-" for null; the value's own text when it is no time.
std::string format_time(const Json& value);

std::string policy_count_text(const Json& count, std::string_view label);
// The per-outcome counts of a session action as one Chinese sentence.
std::string format_action_counts(const Json& counts, std::string_view action);

// --- progress rows (summaries_progress.cc) ---

// A progress envelope from the exchange, or an element of the "progress"
// array of an answer (any JSON value; only objects are progress records).
using ProgressRow = std::variant<const ProgressEnvelope*, const Json*>;

struct ProgressFields {
  std::string stage;
  std::string policy_id;
  std::string status;
  std::string message;
};

std::vector<ProgressRow> progress_rows(const std::vector<ProgressEnvelope>& envelopes);
std::vector<ProgressRow> progress_rows(const Json& array);

ProgressFields progress_fields(const ProgressRow& row);
// The last record of each (stage, policy) pair, where the pair first stood.
std::vector<ProgressRow> final_progress_rows(const std::vector<ProgressRow>& rows);
void render_progress_table(const std::vector<ProgressRow>& rows, Console& console);
std::string clean_progress_message(std::string_view message, std::optional<std::string_view> stage = std::nullopt,
                                   std::optional<std::string_view> status = std::nullopt);
std::string progress_result_message(std::string_view stage, std::string_view status, std::string_view message);
std::string session_action_from_progress(const std::vector<ProgressRow>& rows);

// --- session actions and failures (summaries_sessions.cc) ---

bool is_session_action_data(const Json& data);
std::string format_failed_policy_ids(const Json& value, const Json& fallback);
Json session_action_fields(const Json& session_id, const std::string& failed_policy_ids, const std::string& summary);
// `live` is the progress of the exchange; the answer's own list stands in
// only when no envelope arrived.
void render_action_summary(const Json& data, Console& console, const std::vector<ProgressEnvelope>& live);
std::string friendly_error_message(const FinalEnvelope& final);

void render_session_list_summary(const Json& data, Console& console);
void render_events_summary(const Json& data, Console& console);
void render_session_status_summary(const Json& data, Console& console);
void render_policy_status_summary(const Json& data, Console& console);

// --- session create and parameters (summaries_create_params.cc) ---

std::string conflict_reason(const Json& item);
std::string adjustment_reason(const Json& item);

struct ParameterRow {
  std::string parameter;
  std::string left;
  std::string right;
};
std::vector<ParameterRow> conflict_parameter_rows(const Json& existing, const Json& requested);
void render_conflict_parameter_table(const Json& conflicts, Console& console);
void render_session_create_adjustments(const Json& adjustments, Console& console);
void render_session_create_summary(const Json& data, Console& console);

void render_params_toml_summary(const Json& data, Console& console);
void render_params_import_summary(const Json& data, Console& console);
void render_parameter_change_details(const Json& policy_change, Console& console);

// --- resources (summaries_resources.cc) ---

void add_target_nodes(TreeNode& tree, const Json& targets);
void add_profile_nodes(TreeNode& tree, const Json& profiles);
void add_policy_nodes(TreeNode& tree, const Json& policies);
// A two-column table of the members of `values` that are not null.
void render_resource_details(const std::string& title, const Json& values, Console& console);
void render_policy_resource(const Json& policy, Console& console);

void render_resources_tree_summary(const Json& data, Console& console);
void render_resource_list_tree_summary(const Json& data, Console& console);
void render_resource_show_summary(const Json& data, Console& console);
// One resource, or one type, checked: a verdict line and the issue count.
void render_resource_check_summary(const Json& data, Console& console);
// The whole tree checked: a verdict line, counts per kind and the issues.
void render_resources_check_summary(const Json& data, Console& console);

struct IssueCounts {
  int target = 0;
  int profile = 0;
  int policy = 0;
};
IssueCounts resource_issue_counts(const Json& issues);

// --- queries and monitor runs (summaries_queries.cc) ---

bool is_query_counts(const Json& value);
bool is_session_query_data(const Json& data);
bool is_query_result_shape(const Json& data);
bool is_session_closed(const Json& session);
bool is_policy_monitor_data(const Json& data);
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

// --- choice of summary (summary_dispatch.cc) ---

// Whether a summary was drawn; for `ok` false, that of the failure summary.
bool render_data_summary(const Json& data, Console& console, const std::vector<ProgressEnvelope>& progress, bool ok);
bool render_error_data_summary(const Json& data, Console& console);

// --- final rendering (console.cc) ---

// The summary of the answer, else for an ok answer with data the "details"
// panel of its cleaned data.
void render_summary_or_details(const FinalEnvelope& final, Console& console,
                               const std::vector<ProgressEnvelope>& progress);
// What the summary looks like on `console`, as uncoloured text.
std::string render_final_summary_as_plain_text(const FinalEnvelope& final,
                                               const std::vector<ProgressEnvelope>& progress, const Console& console);

}  // namespace vorn_cli::render
