/*
 * Turns progress records, whether live exchange envelopes or objects in an answer's progress
 * array, into one table row per stage and policy with a readable message. progress_rows wraps
 * either source as pointers, and progress_fields reads the four text fields from either kind.
 * final_progress_rows keeps the last record for each (stage, policy) pair before
 * render_progress_table draws them. clean_progress_message strips the runner's status wording, and
 * progress_result_message falls back to a phrase built from the stage and status when nothing is
 * left.
 */
#include "render/progress_summary.h"

#include <algorithm>
#include <map>
#include <utility>

#include "render/answer_values.h"
#include "render/summary_primitives.h"
#include "text/case_map.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace vorn_cli::render {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `clean` without its last `suffix_code_points` code points, trimmed.
std::string cut_end(const std::string& clean, std::string_view suffix) {
  // Counting in code points keeps a multi-byte message intact: "已完成 passed" has 10 code points and
  // the suffix " passed" has 7, so the first 3 characters are kept.
  const std::size_t keep = text::code_point_count(clean) - text::code_point_count(suffix);
  return std::string(text::trim(std::string_view(clean).substr(0, text::byte_offset_of(clean, keep))));
}

// Turns an internal stage name into the form shown to the operator, as pre_check to pre-check.
std::string dashed(std::string_view stage) {
  std::string out(stage);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The dedup key. An envelope and an answer object with the same stage and policy give the same
// key, and records with neither share the key of two empty strings.
std::pair<std::string, std::string> progress_key(const ProgressRow& row) {
  const ProgressFields fields = progress_fields(row);
  return {fields.stage, fields.policy_id};
}

// Envelopes always count. An answer element counts only when it is a JSON object, so strings,
// numbers and arrays in the progress list are dropped.
bool is_progress_record(const ProgressRow& row) {
  return std::holds_alternative<const ProgressEnvelope*>(row) || std::get<const Json*>(row)->is_object();
}

}  // namespace

// Each row holds the address of an element of the given vector, so the vector must outlive the
// rows and must not grow or shrink while they are used.
std::vector<ProgressRow> progress_rows(const std::vector<ProgressEnvelope>& envelopes) {
  std::vector<ProgressRow> rows;
  rows.reserve(envelopes.size());
  for (const ProgressEnvelope& envelope : envelopes) rows.emplace_back(&envelope);
  return rows;
}

// Elements are pointed to, not copied, so the array must outlive the rows; a value that is not an
// array gives no rows.
std::vector<ProgressRow> progress_rows(const Json& array) {
  std::vector<ProgressRow> rows;
  if (!array.is_array()) return rows;
  rows.reserve(array.size());
  for (const Json& element : array) rows.emplace_back(&element);
  return rows;
}

ProgressFields progress_fields(const ProgressRow& row) {
  if (const auto* envelope = std::get_if<const ProgressEnvelope*>(&row)) {
    return {(*envelope)->stage, (*envelope)->policy_id, (*envelope)->status, (*envelope)->message};
  }
  const Json& object = *std::get<const Json*>(row);
  // A non-object element reads as four empty fields.
  if (!object.is_object()) return {};
  return {text_if_set(member(object, "stage")), text_if_set(member(object, "policy_id")),
          text_if_set(member(object, "status")), text_if_set(member(object, "message"))};
}

std::vector<ProgressRow> final_progress_rows(const std::vector<ProgressRow>& rows) {
  std::vector<ProgressRow> out;
  // Maps each (stage, policy) key to its index in out, so a repeat replaces the row in the slot
  // its first record took and the order of first appearance is kept. For example, running p1,
  // running p2, then ok p1 gives p1 ok followed by p2 running.
  std::map<std::pair<std::string, std::string>, std::size_t> index_of;
  for (const ProgressRow& row : rows) {
    if (!is_progress_record(row)) continue;
    const auto [it, inserted] = index_of.emplace(progress_key(row), out.size());
    if (inserted) {
      out.push_back(row);
    } else {
      out[it->second] = row;
    }
  }
  return out;
}

void render_progress_table(const std::vector<ProgressRow>& rows, Console& console) {
  const std::vector<ProgressRow> last = final_progress_rows(rows);
  // With no object records there is no table at all, not even a header.
  if (last.empty()) return;
  Table table = make_table("policy progress", {"action", "policy", "message"});
  for (const ProgressRow& row : last) {
    const ProgressFields f = progress_fields(row);
    // An empty stage shows as "-" while an empty policy id is left as an empty cell.
    add_row(table, {f.stage.empty() ? std::string("-") : dashed(f.stage), f.policy_id,
                    progress_result_message(f.stage, f.status, f.message)});
  }
  console.print(table);
}

std::string clean_progress_message(std::string_view message, std::optional<std::string_view> stage,
                                   std::optional<std::string_view> status) {
  // Prefix and suffix tests run on a lowercased copy so that "OK: " matches, but the kept text is
  // cut from the trimmed original and keeps its case.
  std::string clean(text::trim(message));
  // Only the first matching prefix is removed, so "ok: running apply" becomes "running apply".
  for (const std::string_view prefix : {"ok: ", "ok ", "running: ", "running "}) {
    if (starts_with(text::to_lower(clean), prefix)) {
      // The prefixes are ASCII, so their byte length equals the number of code points to skip.
      clean = std::string(text::trim(std::string_view(clean).substr(text::byte_offset_of(clean, prefix.size()))));
      break;
    }
  }
  // For example, with stage apply, "OK: apply passed" is reduced to "apply passed" by the prefix
  // step and to "apply" here, and the stage match below then returns an empty string.
  for (const std::string_view suffix : {" succeeded", " passed"}) {
    if (ends_with(text::to_lower(clean), suffix)) {
      clean = cut_end(clean, suffix);
      break;
    }
  }
  if (status) {
    // The status is matched as a trailing word after a blank, so "apply failed" with status failed
    // becomes "apply". An empty status gives a lone blank as the suffix, which a trimmed message
    // cannot end with.
    const std::string status_suffix = " " + text::to_lower(*status);
    if (ends_with(text::to_lower(clean), status_suffix)) clean = cut_end(clean, status_suffix);
  }
  // Drops the eight-byte "monitor_" prefix once, after the prefix and suffix steps. So "ok:
  // monitor_apply succeeded" under stage monitor_apply ends as "apply" and no longer equals the
  // stage below.
  if (starts_with(clean, "monitor_")) clean.erase(0, 8);
  // A dump of script output means nothing to the operator; name what failed.
  if (clean.find("stdout_len=") != std::string::npos || clean.find("stderr_len=") != std::string::npos) {
    // The stage is matched by substring on its lowercased form, so monitor_verify and
    // monitor_apply pick the same text as verify and apply; a missing stage falls to the generic
    // text.
    const std::string action = stage ? text::to_lower(*stage) : std::string();
    if (action.find("verify") != std::string::npos) return "system value differs from configured parameters";
    if (action.find("apply") != std::string::npos) return "repair action failed";
    return "policy script failed";
  }
  if (!stage) return clean;
  const std::string lowered = text::to_lower(clean);
  // A message that only repeats the stage says nothing beyond the action and status columns, so it
  // becomes empty and the caller can substitute its own phrase.
  if (lowered == text::to_lower(*stage)) return "";
  if (!status) return clean;
  if (lowered == text::to_lower(std::string(*stage) + " " + std::string(*status))) return "";
  return clean;
}

std::string progress_result_message(std::string_view stage, std::string_view status, std::string_view message) {
  // An empty cleaned message is replaced below. For example, stage pre_check, status ok and
  // message "ok: pre_check succeeded" clean to an empty string and give "pre-check completed".
  std::string clean = clean_progress_message(message, stage, status);
  if (!clean.empty()) return clean;
  std::string action = dashed(stage);
  if (action.empty()) action = "action";
  if (status == "ok") return action + " completed";
  if (status == "running") return action + " running";
  // With no status the cell is "-", whatever the stage.
  if (status.empty()) return "-";
  return action + " " + std::string(status);
}

std::string session_action_from_progress(const std::vector<ProgressRow>& rows) {
  for (const ProgressRow& row : rows) {
    // Returns the first non-empty stage as given, not dashed; non-object elements and objects
    // without a stage are passed over.
    std::string stage = progress_fields(row).stage;
    if (!stage.empty()) return stage;
  }
  return "";
}

}  // namespace vorn_cli::render
