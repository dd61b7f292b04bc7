/*
 * Lenient accessors and comparisons over decoded answer JSON. member looks a key up and falls back
 * to one shared static null, and is_set treats null, false, zero and empty as unset. text_of turns
 * any value into one line of text. loose_equal compares values across kinds: the unnamed helper
 * numeric widens booleans and every number kind into long double, so loose_equal can compare 1,
 * 1.0 and true as equal before it falls back to comparing type by type.
 */
#include "render/answer_values.h"

#include "render/json_display.h"

namespace vorn_cli::render {
namespace {

// A function-local static, so member can hand back a reference that stays valid for as long as any
// caller keeps it.
const Json& null_value() {
  static const Json kNull;
  return kNull;
}

// Booleans count as the numbers 0 and 1. long double holds every int64,
// uint64 and double exactly on this platform.
bool numeric(const Json& value, long double& out) {
  switch (value.type()) {
    case Json::value_t::boolean: out = value.get<bool>() ? 1 : 0; return true;
    case Json::value_t::number_integer: out = static_cast<long double>(value.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out = static_cast<long double>(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: out = value.get<double>(); return true;
    default: return false;
  }
}

}  // namespace

const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) return null_value();
  const auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

bool has(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Looks only at the type and the value, never at text, so the number 0.0 is unset while the string
// "0" is set.
bool is_set(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

// Numbers go through number_text, so a float keeps its written form: 2.0 prints "2.0", not "2".
std::string text_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return number_text(value);
    default: return json_inline(value);
  }
}

std::string text_if_set(const Json& value) { return is_set(value) ? text_of(value) : std::string(); }

std::string string_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

Json named(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [name, value] : members) out[name] = value;
  return out;
}

// The numeric test comes before the type test, so an integer, a float and a boolean can match one
// another. Values that are not numbers must then share a type: "1" against 1 is false, and null
// against 0 is false.
bool loose_equal(const Json& a, const Json& b) {
  long double x = 0;
  long double y = 0;
  if (numeric(a, x) && numeric(b, y)) return x == y;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!loose_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal and every key of a is found in b, so the two key sets are identical.
    // {"a":1} against {"a":1,"b":null} already fails on size.
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !loose_equal(it.value(), *other)) return false;
    }
    return true;
  }
  // Strings, null and the remaining kinds use the library's own equality.
  return a == b;
}

}  // namespace vorn_cli::render
