/*
 * Writes JSON for display with one recursive writer that has an indented form and an inline form
 * and can skip hidden member names as it goes. It uses its own string escaping, which also escapes
 * DEL and C1 controls, and its own number text. json_text and json_inline pass clean as true, so
 * hidden keys vanish at every depth, while json_text_uncleaned keeps them. clean_for_display
 * builds the same cleaned value as a Json copy instead of text.
 */
#include "render/json_display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/controls.h"

namespace vorn_cli::render {
namespace {

// Sorted bytewise, for the binary search.
constexpr std::array<std::string_view, 25> kHiddenKeys = {
    "confirmed_plan_signature",
    "created_new",
    "current_session_state",
    "current_stage",
    "degraded",
    "desired_signature",
    "executed_actions",
    "existing_signature",
    "final_session_state",
    "final_stage_goal",
    "mode",
    "old_signature",
    "plan_signature",
    "policy_ids",
    "profile_ids",
    "replay_actions",
    "requested_signature",
    "requires_confirmation",
    "rollback_required",
    "selector",
    "selectors",
    "stage_rank",
    "target_ids",
    "target_stage_after_replay",
    "unchanged_count",
};
// An out-of-order insert fails the build here instead of making binary_search silently miss names.
static_assert(std::is_sorted(kHiddenKeys.begin(), kHiddenKeys.end()));

// kIndented puts each member on its own line at two spaces per depth; kInline keeps one line,
// still writing ": " after keys but "," with no space between members.
enum class Form { kIndented, kInline };

void write_control_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

// Besides the controls JSON must escape, DEL and the C1 controls (U+0080 to
// U+009F) are written as escapes: this text is also printed as it is, and a
// terminal may take U+009B as the start of a control sequence.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto byte = static_cast<unsigned char>(c);
    // A nonzero code is escaped and i moves past one more byte, matching the two-byte UTF-8 form
    // of U+0080 to U+009F.
    if (const unsigned char c1 = text::c1_control_at(s, i); c1 != 0) {
      write_control_escape(out, c1);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          write_control_escape(out, byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void new_line(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The closing newline is written only after at least one member, so empty containers print as {}
// or []; with clean set, an object whose members are all hidden also prints as {}.
void write_value(std::string& out, const Json& value, Form form, bool clean, int depth) {
  switch (value.type()) {
    case Json::value_t::object: {
      bool first = true;
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (clean && is_hidden_key(it.key())) continue;
        if (!first) out += ',';
        first = false;
        if (form == Form::kIndented) new_line(out, depth + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), form, clean, depth + 1);
      }
      if (!first && form == Form::kIndented) new_line(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        if (form == Form::kIndented) new_line(out, depth + 1);
        write_value(out, element, form, clean, depth + 1);
      }
      if (!first && form == Form::kIndented) new_line(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out += number_text(value); return;
    // Null and any other type print as null.
    default: out += "null"; return;
  }
}

std::string write(const Json& value, Form form, bool clean) {
  std::string out;
  write_value(out, value, form, clean, 0);
  return out;
}

}  // namespace

bool is_hidden_key(std::string_view name) { return std::binary_search(kHiddenKeys.begin(), kHiddenKeys.end(), name); }

// NaN and the infinities are not JSON numbers and are shown as these words; zero keeps its sign,
// so -0.0 stays distinct.
std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back as the same double, then placed by
  // their decimal exponent.
  char buf[64];
  // Without a precision, to_chars gives the shortest scientific text that reads back as the same
  // double, for example 1.5e-05, which fits well within 64 bytes.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Plain form: for 1e15 the digits are "1" and whole is 16, giving 1 followed by 15 zeros and
  // ".0"; for 1.5 the digits 15 split after one digit into 1.5.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    } else {
      // For a negative exponent, -exponent-1 zeros follow the point: 0.0001 has exponent -4,
      // giving "0." then "000" then "1".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Exponent form: the digits come back with a point after the first, and a magnitude below 10
  // gets a leading zero, so 0.00001 gives 1e-05 and 1.25e300 gives 1.25e+300.
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

// A value that is not a number gives an empty string.
std::string number_text(const Json& number) {
  switch (number.type()) {
    case Json::value_t::number_integer: return std::to_string(number.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(number.get<std::uint64_t>());
    case Json::value_t::number_float: return double_text(number.get<double>());
    default: return std::string();
  }
}

// Only object keys are checked, so a string element equal to a hidden name is kept; scalars come
// back unchanged.
Json clean_for_display(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!is_hidden_key(it.key())) out[it.key()] = clean_for_display(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(clean_for_display(element));
    return out;
  }
  return value;
}

std::string json_text(const Json& value) { return write(value, Form::kIndented, true); }

std::string json_inline(const Json& value) { return write(value, Form::kInline, true); }

std::string json_text_uncleaned(const Json& value) { return write(value, Form::kIndented, false); }

}  // namespace vorn_cli::render
