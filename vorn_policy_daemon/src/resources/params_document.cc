/*
 * Writes the TOML params exchange document and reads it back into per-policy JSON tables. On the
 * writing side, AppendValue dispatches each JSON kind to the escaping, number and container
 * helpers, and a Layout value decides whether a top-level array may span lines. Errors travel back
 * through VORN_RETURN_IF_ERROR, and the public appenders build into a local string and append it
 * only at the end, so a failure leaves the caller's text unchanged. Comment text goes through its
 * own sanitizer, which blanks controls instead of escaping them. ParseParamsToml reads through the
 * TOML bridge and moves each top-level table into a map sorted by name.
 */
#include "resources/params_document.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "resources/canonical_json.h"
#include "resources/toml_json.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using base::Result;
using base::Status;

// Shared by null and by unsigned integers above INT64_MAX, neither of which has a TOML form.
constexpr std::string_view kUnrepresentable = "desired params contain a value that TOML exchange cannot represent";

// Longest one-line array of scalars; a longer one is written one element a
// line, which is easier to edit and keeps every line short.
constexpr std::size_t kOneLineArrayWidth = 60;

// The replacement character, for bytes that are not UTF-8: the document must
// be UTF-8 throughout or the reader refuses all of it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Every writer failure carries kUnsupportedParamType and differs only in its message.
Status Unsupported(std::string_view message) { return Status(codes::kUnsupportedParamType, std::string(message)); }

// Appends the UTF-8 sequence at `text[i]`, or U+FFFD for a byte that starts
// none; returns the index after what it took.
std::size_t AppendUtf8At(std::string& out, std::string_view text, std::size_t i) {
  // A length of 0 means no valid sequence starts here. Exactly one byte is consumed per
  // replacement, so "\xff\xff" gives two U+FFFD.
  std::size_t length = base::Utf8SequenceLength(text, i);
  if (length == 0) {
    out.append(kReplacement);
    return i + 1;
  }
  out.append(text.substr(i, length));
  return i + length;
}

// C0 controls and DEL only. The C1 controls are two bytes long and are found by C1ControlAt
// instead.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The C1 control at `text[i]` (U+0080 to U+009F, two bytes in UTF-8), or -1.
// A terminal may take U+009B as the start of a control sequence, and the
// document is shown on one as it is.
int C1ControlAt(std::string_view text, std::size_t i) {
  // Both bytes must be present. A lone 0xC2 at the end returns -1, and AppendUtf8At then replaces
  // it. For "\xC2\x9B" the result is 0x9B, while "\xC2\xA0" (no-break space) is above 0x9F and is
  // not a control.
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xC2) return -1;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  return second <= 0x9F && second >= 0x80 ? second : -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// A TOML basic string. Every control character is escaped, tab and the C1
// controls included, so that the text stays on its line and shows what it
// holds.
void AppendBasicString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // This check must come before the >= 0x80 branch: a C1 control is valid UTF-8 and would
    // otherwise be copied raw.
    if (const int c1 = C1ControlAt(text, i); c1 >= 0) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(c1));
      i += 2;
      continue;
    }
    // Any other non-ASCII byte is copied as its whole sequence, or replaced when it starts none.
    if (c >= 0x80) {
      i = AppendUtf8At(out, text, i);
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (IsControl(c)) {
          AppendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    // Every ASCII branch consumes exactly one byte.
    ++i;
  }
  out.push_back('"');
}

// An empty key is never bare, so it is written quoted as "".
bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

// Keys such as "a.b" or "with space" are quoted so the reader does not split them at the dot or
// stop at the blank.
void AppendKey(std::string& out, std::string_view key) {
  if (IsBareKey(key)) {
    out.append(key);
  } else {
    AppendBasicString(out, key);
  }
}

void AppendInt64(std::string& out, std::int64_t n) {
  char buf[24];
  // INT64_MIN needs 20 characters with its sign, well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

// The shortest text that reads back as the same double. TOML needs a point
// or an exponent to read a float, so an integral value gets ".0".
Status AppendFloat(std::string& out, double d) {
  // NaN fails every comparison, so the negated test catches NaN and both infinities at once.
  if (!(std::fabs(d) <= std::numeric_limits<double>::max())) return Unsupported("NaN/Inf is not allowed");
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back to the same double: 0.1
  // becomes "0.1", and 2.5e7 becomes "2.5e+07".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return Unsupported("unsupported desired param value");
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // Text without a point or exponent would read back as an integer. So 1.0, written "1", becomes
  // "1.0", and -0.0, written "-0", becomes "-0.0", which keeps its sign.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
  return base::OkStatus();
}

bool IsScalar(const Json& value) { return !value.is_array() && !value.is_object(); }

enum class Layout {
  kOneLine,    // header values, and everything inside an array or a table
  kParameter,  // the value of a top-level parameter: a long array may span lines
};

// Declared ahead because arrays and inline tables call back into it for their members.
Status AppendValue(std::string& out, const Json& value, Layout layout);

// Every element is formatted first, in one-line layout, so a failing element returns before
// anything reaches `out` and the total width is known. The width starts at 2 for the brackets and
// adds 2 per ", ". For example, one 16-letter string (18) plus five 4-letter strings (6 each) plus
// 10 for separators plus 2 for brackets gives exactly 60.
Status AppendArray(std::string& out, const Json& array, Layout layout) {
  std::vector<std::string> elements;
  elements.reserve(array.size());
  bool all_scalars = true;
  std::size_t width = 2;
  for (const Json& element : array) {
    std::string text;
    VORN_RETURN_IF_ERROR(AppendValue(text, element, Layout::kOneLine));
    all_scalars = all_scalars && IsScalar(element);
    width += text.size() + (elements.empty() ? 0 : 2);
    elements.push_back(std::move(text));
  }
  // Inside a header, an array or an inline table, the one-line form is always used. A parameter's
  // array spans lines when any element is a container or the width passes 60.
  if (layout == Layout::kOneLine || (all_scalars && width <= kOneLineArrayWidth)) {
    out.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(elements[i]);
    }
    out.push_back(']');
    return base::OkStatus();
  }
  // Each element is indented four spaces and followed by a comma, the last one included, which
  // TOML 1.0 arrays allow.
  out.append("[\n");
  for (const std::string& element : elements) {
    out.append("    ");
    out.append(element);
    out.append(",\n");
  }
  out.push_back(']');
  return base::OkStatus();
}

// An inline table: TOML 1.0 wants it on one line, whatever it holds.
Status AppendInlineTable(std::string& out, const Json& object) {
  // An empty object is written as "{}", without the inner spaces.
  if (object.empty()) {
    out.append("{}");
    return base::OkStatus();
  }
  out.append("{ ");
  bool first = true;
  for (const auto& [key, member] : object.get_ref<const Json::object_t&>()) {
    if (!first) out.append(", ");
    first = false;
    AppendKey(out, key);
    out.append(" = ");
    // Members of an inline table always stay on one line, since the table itself must.
    VORN_RETURN_IF_ERROR(AppendValue(out, member, Layout::kOneLine));
  }
  out.append(" }");
  return base::OkStatus();
}

Status AppendValue(std::string& out, const Json& value, Layout layout) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return base::OkStatus();
    case Json::value_t::number_integer:
      AppendInt64(out, value.get<std::int64_t>());
      return base::OkStatus();
    // An unsigned value up to INT64_MAX is written as a signed integer, and anything above has no
    // TOML integer.
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Unsupported(kUnrepresentable);
      }
      AppendInt64(out, static_cast<std::int64_t>(u));
      return base::OkStatus();
    }
    case Json::value_t::number_float:
      return AppendFloat(out, value.get<double>());
    case Json::value_t::string:
      AppendBasicString(out, value.get_ref<const std::string&>());
      return base::OkStatus();
    case Json::value_t::array:
      return AppendArray(out, value, layout);
    case Json::value_t::object:
      return AppendInlineTable(out, value);
    // TOML has no null.
    case Json::value_t::null:
      return Unsupported(kUnrepresentable);
    default:
      return Unsupported("unsupported desired param value");
  }
}

// One comment line's text: controls (C1 included) become blanks, bytes that
// are not UTF-8 become U+FFFD.
void AppendCommentText(std::string& out, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    auto c = static_cast<unsigned char>(line[i]);
    if (C1ControlAt(line, i) >= 0) {
      out.push_back(' ');
      i += 2;
      continue;
    }
    if (c >= 0x80) {
      i = AppendUtf8At(out, line, i);
      continue;
    }
    out.push_back(IsControl(c) ? ' ' : static_cast<char>(c));
    ++i;
  }
}

// Joins the fixed prefix and the label, such as a policy id or a header field name, into one
// message.
Status InvalidStoredParams(std::string_view prefix, std::string_view label) {
  std::string message(prefix);
  message.append(label);
  return Status(codes::kInvalidStoredParams, std::move(message));
}

}  // namespace

// Uses the parameter layout, so a long array given here may span lines.
Result<std::string> FormatTomlValue(const Json& value) {
  std::string out;
  VORN_RETURN_IF_ERROR(AppendValue(out, value, Layout::kParameter));
  return out;
}

std::string FormatTomlKey(std::string_view key) {
  std::string out;
  AppendKey(out, key);
  return out;
}

// The line is built locally and appended only after the value succeeds. The one-line layout keeps
// even a long value inside its comment.
Status AppendTomlHeaderLine(std::string& out, std::string_view key, const Json& value) {
  std::string line = "# ";
  line.append(key);
  line.append(" = ");
  VORN_RETURN_IF_ERROR(AppendValue(line, value, Layout::kOneLine));
  line.push_back('\n');
  out.append(line);
  return base::OkStatus();
}

// At least one comment line is always written: empty text gives "# " and a trailing break gives an
// extra empty comment line. After a CR, a following LF is skipped, so "a\r\nb" gives two lines,
// not three.
void AppendTomlComment(std::string& out, std::string_view text) {
  std::size_t begin = 0;
  while (true) {
    std::size_t end = text.find_first_of("\r\n", begin);
    out.append("# ");
    // With npos as the count, substr takes the rest of the text.
    AppendCommentText(out, text.substr(begin, end == std::string_view::npos ? end : end - begin));
    out.push_back('\n');
    if (end == std::string_view::npos) return;
    begin = end + 1;
    if (text[end] == '\r' && begin < text.size() && text[begin] == '\n') ++begin;
  }
}

// Walks the schema one segment at a time. If the node has an object "properties", the segment is
// looked up there; otherwise the walk steps into "items" whatever the segment says. For example,
// {"limits","0","size"} goes through properties to "limits", then to its "items" for "0", then
// through properties to "size". An empty path reads the root's own description.
std::string LookupParamDescription(const Json& schema, const std::vector<std::string>& path) {
  const Json* node = &schema;
  for (const std::string& segment : path) {
    if (!node->is_object()) return {};
    const Json* properties = base::FindMember(*node, "properties");
    node = properties != nullptr && properties->is_object() ? base::FindMember(*properties, segment)
                                                            : base::FindMember(*node, "items");
    if (node == nullptr) return {};
  }
  const Json* description = base::FindMember(*node, "description");
  // A description that is missing or is not a string (a number or an array, say) gives the empty
  // string, and the caller then writes no comment.
  if (description == nullptr || !description->is_string()) return {};
  return description->get<std::string>();
}

Result<Json> ParseStoredDesiredParams(std::string_view text, std::string_view label) {
  Result<Json> parsed = ParseCanonicalJson(text);
  // The reader's own message is dropped and replaced by one that names `label`.
  if (!parsed.ok()) return InvalidStoredParams("invalid stored desired params for policy: ", label);
  return parsed;
}

Status AppendPolicyParamsTable(std::string& tables, std::string_view policy_id, const Json& desired,
                               const Json* params_schema) {
  // Only an object can become a table of key = value lines.
  if (!desired.is_object()) return InvalidStoredParams("stored desired params must be object: ", policy_id);

  std::string block = "[";
  AppendKey(block, policy_id);
  block.append("]\n");
  for (const auto& [key, value] : desired.get_ref<const Json::object_t&>()) {
    // Descriptions are looked up for top-level keys only, and an empty description adds no comment
    // line.
    if (params_schema != nullptr) {
      std::string description = LookupParamDescription(*params_schema, {key});
      if (!description.empty()) AppendTomlComment(block, description);
    }
    AppendKey(block, key);
    block.append(" = ");
    VORN_RETURN_IF_ERROR(AppendValue(block, value, Layout::kParameter));
    block.push_back('\n');
  }
  // The empty line separates this table from the one before it. It is only added when the block is
  // complete, so a failure never leaves a stray line.
  if (!tables.empty()) tables.push_back('\n');
  tables.append(block);
  return base::OkStatus();
}

Status AppendSessionExportHeader(std::string& out, std::string_view session_id, std::string_view current_status,
                                 std::string_view stored_target_ids, std::string_view stored_profile_ids,
                                 const std::vector<std::string>& policy_ids) {
  // Both id texts are parsed before any header text is built, targets first. A bad text fails with
  // its field name as the label.
  VORN_ASSIGN_OR_RETURN(Json target_ids, ParseStoredDesiredParams(stored_target_ids, "target_ids"));
  VORN_ASSIGN_OR_RETURN(Json profile_ids, ParseStoredDesiredParams(stored_profile_ids, "profile_ids"));

  std::string header = "# vorn-policy-core session parameter export\n";
  Json policy_array = Json::array();
  for (const std::string& id : policy_ids) policy_array.push_back(id);
  // The fixed order of the header lines, each written as a one-line comment.
  const std::pair<std::string_view, Json> lines[] = {
      {"session_id", Json(session_id)},
      {"current_status", Json(current_status)},
      {"target_ids", std::move(target_ids)},
      {"profile_ids", std::move(profile_ids)},
      {"policy_ids", std::move(policy_array)},
  };
  // A value that cannot be written, such as a null inside target_ids, stops here. Because the
  // header is still local, `out` is unchanged.
  for (const auto& [key, value] : lines) VORN_RETURN_IF_ERROR(AppendTomlHeaderLine(header, key, value));
  header.append("# Edit policy parameters below, then import this file.\n");
  header.append("# If the session has advanced, import will first plan rollback/replay and ask for confirmation.\n");
  header.push_back('\n');
  out.append(header);
  return base::OkStatus();
}

void AppendPolicyExportHeader(std::string& out, std::string_view policy_id) {
  out.append("# vorn-policy-core policy parameter export\n");
  // A string never fails to convert.
  (void)AppendTomlHeaderLine(out, "policy_id", Json(policy_id));
  out.append("\n# Edit policy parameters below, then import this file.\n\n");
}

Result<ParamsTables> ParseParamsToml(std::string_view text, std::string_view label) {
  VORN_ASSIGN_OR_RETURN(Json document, ParseTomlTextAsJson(text, label));
  // An empty text or a text of comments only reads as an empty object, so neither counts as a
  // params document.
  if (!document.is_object() || document.empty()) {
    return Status(codes::kInvalidParams, "params TOML must contain at least one policy table");
  }
  ParamsTables tables;
  // Taken by non-const reference so that each table can be moved out of the local document instead
  // of copied.
  for (auto& [name, table] : document.get_ref<Json::object_t&>()) {
    // A key before the first table header reads as a scalar, and an array of tables reads as an
    // array. Both are refused here.
    if (!table.is_object()) {
      return Status(codes::kInvalidFieldType, "top-level TOML key must be a policy table: " + name);
    }
    tables.emplace(name, std::move(table));
  }
  return tables;
}

}  // namespace vorn_policy::resources
