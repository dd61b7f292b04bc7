/*
 * These are the pieces the summaries share: tables whose cells come from format_cell, panels of
 * JSON or text, lenient labels and item counts, local time text of time stamps, and Chinese
 * sentences of action counts. format_time takes a JSON number or a plain decimal string, scales
 * millisecond stamps to seconds, and hands the result to local_time_text. That function reloads
 * the time zone only when TZ changed, converts with localtime_r and keeps years 1 to 9999. Its
 * zone cache is function-local static state, so it relies on the single-threaded use.
 */
#include "render/summary_primitives.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "render/answer_values.h"
#include "render/json_display.h"
#include "text/white_space.h"

namespace vorn_cli::render {
namespace {

// Only JSON integers count. A float such as 2.0 or a string "2" is never taken as a count.
bool is_integer(const Json& value) { return value.is_number_integer(); }

bool is_nonzero_integer(const Json& value) { return is_integer(value) && is_set(value); }

// A decimal number as text, blanks around it allowed; hexadecimal and other
// forms that are not plain decimal are refused.
std::optional<double> parse_decimal(std::string_view raw) {
  std::string_view s = text::trim(raw);
  // from_chars refuses a leading '+', so exactly one is removed here; "++1" still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// TZ may change within the process; the zone is read again when it does.
// (tzset itself would also look at the zone file on every call, a system
// call per time stamp of a long list.)
void reload_zone_if_changed() {
  // The first call always runs tzset, since loaded starts false. An unset TZ and an empty TZ are
  // different values of the optional, so switching between them reloads the zone.
  static std::optional<std::string> last;
  static bool loaded = false;
  const char* tz = std::getenv("TZ");
  std::optional<std::string> now = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
  if (loaded && now == last) return;
  ::tzset();
  last = std::move(now);
  loaded = true;
}

std::optional<std::string> local_time_text(double seconds) {
  // Far outside the years 1 to 9999 whatever the zone; also keeps the
  // conversion below clear of overflow.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13) return std::nullopt;
  // Flooring keeps negative stamps correct: -1.5 becomes -2, not -1.
  double whole = std::floor(seconds);
  // Fractions are rounded to microseconds before they are dropped.
  if (std::nearbyint((seconds - whole) * 1e6) >= 1e6) whole += 1;
  const auto instant = static_cast<std::time_t>(whole);
  reload_zone_if_changed();
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return std::nullopt;
  // The year is widened to long before 1900 is added, so an extreme tm_year cannot overflow int.
  const long year = static_cast<long>(local.tm_year) + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  char buf[64];
  // The formatted text is 19 characters. strftime returns 0 when it fails, and that case falls
  // back to the value's own text.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

}  // namespace

Table make_table(std::string title, std::vector<std::string> columns) {
  return Table(std::move(title), std::move(columns));
}

void add_row(Table& table, const std::vector<Json>& values) {
  std::vector<std::string> cells;
  cells.reserve(values.size());
  for (const Json& value : values) cells.push_back(format_cell(value));
  table.add_row(std::move(cells));
}

// Unsigned and float numbers share number_text with integers. Arrays and objects, and any other
// kind of value, fall to json_text.
std::string format_cell(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "-";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return number_text(value);
    case Json::value_t::string: return value.get<std::string>();
    default: return json_text(value);
  }
}

void render_json_block(const std::string& title, const Json& value, Console& console) {
  console.print(Panel(title, json_text(value)));
}

void render_text_block(const std::string& title, std::string_view body, Console& console) {
  // Only trailing white space is trimmed. Leading blanks and the body's inner lines are kept as
  // they are.
  const std::string_view kept = text::trim_end(body);
  console.print(Panel(title, kept.empty() ? std::string("-") : std::string(kept)));
}

std::string resource_label(const Json& item, std::string_view key) {
  const Json& value = member(item, key);
  return value.is_null() ? std::string("-") : text_of(value);
}

// Objects, strings and null all count as 0. Only an array gives its size.
std::size_t count_items(const Json& value) { return value.is_array() ? value.size() : 0; }

// Columns follow the iteration order of `values`, and each kept member gives one column with its
// cell from format_cell. For example, {"session": null, "status": "not found"} gives the single
// column "status".
void render_summary_table(const std::string& title, const Json& values, Console& console) {
  std::vector<std::string> columns;
  std::vector<Json> cells;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (is_hidden_key(it.key()) || it.value().is_null()) continue;
    columns.push_back(it.key());
    cells.push_back(it.value());
  }
  if (columns.empty()) return;
  Table table = make_table(title, std::move(columns));
  add_row(table, cells);
  console.print(table);
}

// For example, 1700000000000 is treated as milliseconds and becomes 1700000000 seconds, and the
// string "1.7e9" is parsed as 1.7e9 seconds. A boolean, or a value outside the year range, comes
// back as its own text.
std::string format_time(const Json& value) {
  if (value.is_null()) return "-";
  std::optional<double> seconds;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    seconds = parse_decimal(value.get_ref<const std::string&>());
  }
  if (!seconds) return text_of(value);
  // From 1e12 on a time stamp counts milliseconds.
  if (std::fabs(*seconds) >= 1e12) *seconds /= 1000;
  std::optional<std::string> formatted = local_time_text(*seconds);
  return formatted ? *formatted : text_of(value);
}

// A count of 3 with the label "已回滚" gives "3 个策略已回滚".
std::string policy_count_text(const Json& count, std::string_view label) {
  std::string out = text_of(count);
  out += " 个策略";
  out += label;
  return out;
}

// "succeeded" takes the label of `action`, or "完成" when the action is not in the table. The
// outcome parts follow in table order, whatever order the daemon sent them in, joined by "；". With
// no part at all, {"policies_total": 4} gives "4 个策略已处理".
std::string format_action_counts(const Json& counts, std::string_view action) {
  if (!counts.is_object()) return "-";
  struct Label {
    std::string_view key;
    std::string_view label;
  };
  static constexpr Label kSucceededBy[] = {
      {"pre_check", "预检查通过"}, {"backup", "已备份"},   {"apply", "已应用"},       {"verify", "已验证"},
      {"commit", "已提交"},        {"rollback", "已回滚"}, {"monitor", "已纳入监控"}, {"close", "已关闭"},
  };
  static constexpr Label kOutcomes[] = {
      {"attached", "已纳入监控"},
      {"closed", "已关闭"},
      {"released", "已释放占用"},
      {"rollback_succeeded", "已回滚"},
      {"rollback_not_needed", "无需回滚"},
      {"no_rollback", "未回滚"},
      {"failed", "失败"},
      {"unknown", "结果未知"},
      {"skipped", "已跳过"},
      {"noop", "无需处理"},
  };
  std::vector<std::string> parts;
  const Json& succeeded = member(counts, "succeeded");
  if (is_nonzero_integer(succeeded)) {
    std::string_view label = "完成";
    // There is no break, so the last matching key would win; the keys are distinct, so at most one
    // matches.
    for (const Label& entry : kSucceededBy) {
      if (entry.key == action) label = entry.label;
    }
    parts.push_back(policy_count_text(succeeded, label));
  }
  for (const Label& entry : kOutcomes) {
    const Json& count = member(counts, entry.key);
    if (is_nonzero_integer(count)) parts.push_back(policy_count_text(count, entry.label));
  }
  if (parts.empty()) {
    // Here a plain integer suffices, so a total of 0 still gives "0 个策略已处理". Only a non-integer
    // total gives "-".
    const Json& total = member(counts, "policies_total");
    return is_integer(total) ? policy_count_text(total, "已处理") : std::string("-");
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "；";
    out += parts[i];
  }
  return out;
}

}  // namespace vorn_cli::render
