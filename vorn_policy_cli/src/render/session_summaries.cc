/*
 * Renders the session answers: a stage action's summary with its progress table, the session and
 * event lists, and the status of one session or one policy. render_action_summary builds its
 * summary row with format_failed_policy_ids and session_action_fields, and takes progress from the
 * live envelopes before the answer's own list. Entries that are not objects are skipped row by
 * row. Each renderer decides on its own whether an empty or missing list prints a header, a line
 * or nothing.
 */
#include "render/session_summaries.h"

#include "render/answer_values.h"
#include "render/progress_summary.h"
#include "render/summary_primitives.h"
#include "text/case_map.h"

namespace vorn_cli::render {

bool is_session_closed(const Json& session) {
  // Case is folded, so "Closed" also counts; a missing, null or empty state counts as not closed.
  return text::to_upper(text_if_set(member(session, "state"))) == "CLOSED";
}

std::string format_failed_policy_ids(const Json& value, const Json& fallback) {
  if (value.is_array()) {
    std::string out;
    for (const Json& id : value) {
      // Null and empty entries are skipped, so ["p1", "", null, "p2"] gives "p1, p2".
      if (!is_set(id)) continue;
      if (!out.empty()) out += ", ";
      out += text_of(id);
    }
    // An array never consults the fallback, so [] with fallback "p3" still gives "-".
    return out.empty() ? std::string("-") : out;
  }
  // Any non-array value uses the fallback, e.g. null with "p3" gives "p3", and a string "p1" with
  // a null fallback gives "-".
  return is_set(fallback) ? text_of(fallback) : std::string("-");
}

Json session_action_fields(const Json& session_id, const std::string& failed_policy_ids, const std::string& summary) {
  Json fields = named({{"session", session_id}});
  // "-" marks the case with no failed policies, so the row is omitted instead of showing a dash.
  if (failed_policy_ids != "-") fields["failed policies"] = failed_policy_ids;
  fields["summary"] = summary;
  return fields;
}

void render_action_summary(const Json& data, Console& console, const std::vector<ProgressEnvelope>& live) {
  const std::string failed =
      format_failed_policy_ids(member(data, "failed_policy_ids"), member(data, "failed_policy_id"));
  // The two sources are never merged: once an envelope arrived, the
  // answer's own list is not read.
  std::vector<ProgressRow> rows = progress_rows(live);
  // An answer "progress" that is not a list, or that holds only strings, yields no rows here
  // either.
  if (rows.empty()) rows = progress_rows(member(data, "progress"));
  // The action taken from the rows sets the summary's wording; with the same counts, pre_check
  // rows give "2 个策略预检查通过" and backup rows give "2 个策略已备份".
  const std::string summary = format_action_counts(member(data, "counts"), session_action_from_progress(rows));
  render_summary_table("session action", session_action_fields(member(data, "session_id"), failed, summary), console);
  // When neither source yields rows, no progress table is drawn.
  if (!rows.empty()) render_progress_table(rows, console);
}

void render_session_list_summary(const Json& data, Console& console) {
  const Json& sessions = member(data, "sessions");
  if (!sessions.is_array()) return;
  Table table = make_table("sessions", {"session", "is_closed", "status", "created", "updated"});
  for (const Json& session : sessions) {
    if (!session.is_object()) continue;
    add_row(table, {member(session, "session_id"), is_session_closed(session), member(session, "stage_goal"),
                    format_time(member(session, "created_at")), format_time(member(session, "updated_at"))});
  }
  console.print(table);
}

void render_events_summary(const Json& data, Console& console) {
  const Json& events = member(data, "events");
  // A null, non-array or empty list prints a single line and no table.
  if (!events.is_array() || events.empty()) {
    console.print("没有事件");
    return;
  }
  Table table = make_table("事件列表", {"行号", "时间", "类型"});
  std::int64_t number = 0;
  for (const Json& event : events) {
    // A skipped entry still uses up its number.
    ++number;
    if (!event.is_object()) continue;
    add_row(table, {number, format_time(member(event, "created_at")), member(event, "kind")});
  }
  console.print(table);
}

void render_session_status_summary(const Json& data, Console& console) {
  const Json& session = member(data, "session");
  if (session.is_object()) {
    const Json values = named({{"session", member(session, "session_id")},
                               {"is_closed", is_session_closed(session)},
                               {"status", member(session, "stage_goal")}});
    render_summary_table("session", values, console);
  }
  const Json& policies = member(data, "policies");
  // A missing or empty list skips the table, but a list of only non-objects still prints its
  // header.
  if (!policies.is_array() || policies.empty()) return;
  Table table = make_table("policies", {"policy", "status"});
  for (const Json& policy : policies) {
    if (policy.is_object()) add_row(table, {member(policy, "policy_id"), member(policy, "state")});
  }
  console.print(table);
}

void render_policy_status_summary(const Json& data, Console& console) {
  const Json& policy = member(data, "policy");
  if (policy.is_object()) {
    const Json values = named({{"policy", member(policy, "policy_id")},
                               {"status", member(policy, "state")},
                               {"updated", format_time(member(policy, "updated_at"))}});
    render_summary_table("policy", values, console);
  }
  const Json& owners = member(data, "owners");
  // Owners that are not an object, and an empty or missing session list, end output after the
  // policy table.
  if (!owners.is_object()) return;
  const Json& sessions = member(owners, "sessions");
  if (!sessions.is_array() || sessions.empty()) return;
  Table table = make_table("linked sessions", {"session"});
  // Each entry is added as it is, and a null one shows as "-".
  for (const Json& session : sessions) add_row(table, {session});
  console.print(table);
}

}  // namespace vorn_cli::render
