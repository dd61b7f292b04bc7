// Validation of parameter values against a checked schema. The first
// violation ends the walk and is reported with the offending value's path.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "resources/schema.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using base::Status;

// Builds the path of an array element by appending its index in brackets: ("root.p", 2) gives
// "root.p[2]".
std::string ElementPath(std::string_view path, std::size_t index) {
  std::string out(path);
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
  return out;
}

// A size keyword as a signed number: a negative minimum has no effect and a
// negative maximum refuses every value, whatever the size.
std::optional<std::int64_t> SizeKeyword(const Json& node, std::string_view key) {
  // Only a value that fits int64 counts; a float such as 10.0 or an absent key gives nullopt, so
  // that bound is not applied.
  const Json* bound = base::FindMember(node, key);
  if (bound == nullptr || !base::IsInt64(*bound)) return std::nullopt;
  return bound->get<std::int64_t>();
}

bool TooSmall(std::size_t size, std::optional<std::int64_t> minimum) {
  // The positive test comes first so a negative minimum is never cast to an unsigned value;
  // minLength -1 against "" therefore passes.
  return minimum && *minimum > 0 && size < static_cast<std::uint64_t>(*minimum);
}

bool TooLarge(std::size_t size, std::optional<std::int64_t> maximum) {
  // The sign test short-circuits before the cast; otherwise the bound is inclusive, so maxItems 1
  // accepts one element and refuses two.
  return maximum && (*maximum < 0 || size > static_cast<std::uint64_t>(*maximum));
}

// Any JSON number becomes a double; a missing or non-numeric keyword gives nullopt and leaves that
// bound unchecked.
std::optional<double> NumericKeyword(const Json& node, std::string_view key) {
  const Json* bound = base::FindMember(node, key);
  if (bound == nullptr) return std::nullopt;
  if (bound->is_number_integer()) return static_cast<double>(bound->get<std::int64_t>());
  if (bound->is_number_unsigned()) return static_cast<double>(bound->get<std::uint64_t>());
  if (bound->is_number_float()) return bound->get<double>();
  return std::nullopt;
}

Status ValidateObject(const Json& node, const Json& value, std::string_view path) {
  if (!value.is_object()) return MakeSchemaValidationError(path, "expected object");
  if (const Json* required = base::FindMember(node, "required"); required != nullptr && required->is_array()) {
    for (const Json& name : *required) {
      // Non-string names are skipped, and names are tried in array order, so the first missing one
      // is reported.
      if (!name.is_string()) continue;
      const auto& key = name.get_ref<const std::string&>();
      if (!value.contains(key)) return MakeSchemaValidationError(path, "missing required field: " + key);
    }
  }
  // A node below the root may declare no properties at all; it then has
  // none, rather than being an error of its own.
  static const Json kNoProperties = Json::object();
  const Json* properties = base::FindMember(node, "properties");
  // The fallback is a function-local static so the pointer stays valid past this call; with it,
  // additionalProperties false on a node without properties refuses every member.
  if (properties == nullptr || !properties->is_object()) properties = &kNoProperties;

  const Json* additional = base::FindMember(node, "additionalProperties");
  if (additional != nullptr && additional->is_boolean() && !additional->get<bool>()) {
    // The first member absent from properties, in the value's own iteration order, is reported;
    // value is already known to be an object.
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!properties->contains(key)) return MakeSchemaValidationError(path, "unknown property: " + key);
    }
  }
  // Walking the declared properties rather than the value's members is what lets an absent
  // optional property pass unchecked.
  for (const auto& [key, property] : properties->get_ref<const Json::object_t&>()) {
    const Json* member = base::FindMember(value, key);
    if (member == nullptr) continue;
    if (!property.is_object()) {
      return MakeSchemaValidationError(path, "invalid property schema (not object): " + key);
    }
    VORN_RETURN_IF_ERROR(ValidateSchemaNode(property, *member, SchemaMemberPath(path, key)));
  }
  return base::OkStatus();
}

Status ValidateArray(const Json& node, const Json& value, std::string_view path) {
  if (!value.is_array()) return MakeSchemaValidationError(path, "expected array");
  const std::size_t size = value.size();
  if (TooSmall(size, SizeKeyword(node, "minItems"))) return MakeSchemaValidationError(path, "array too small");
  if (TooLarge(size, SizeKeyword(node, "maxItems"))) return MakeSchemaValidationError(path, "array too large");
  if (const Json* unique = base::FindMember(node, "uniqueItems");
      unique != nullptr && unique->is_boolean() && unique->get<bool>()) {
    // Each pair is compared, so the cost grows with the square of the length; the first duplicate
    // found ends the walk.
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (base::JsonEquals(value[i], value[j])) return MakeSchemaValidationError(path, "array has duplicate items");
      }
    }
  }
  const Json* items = base::FindMember(node, "items");
  if (items == nullptr) return base::OkStatus();
  if (!items->is_object()) return MakeSchemaValidationError(path, "items schema must be object");
  for (std::size_t i = 0; i < size; ++i) {
    VORN_RETURN_IF_ERROR(ValidateSchemaNode(*items, value[i], ElementPath(path, i)));
  }
  return base::OkStatus();
}

// The regex compiler descends on the caller's stack once per term of a
// sequence and several times per nested group: some ten thousand terms, or
// some thousand nested groups, overflow it. A pattern past either bound is
// no pattern a parameter needs, and within both the compiler stays well
// inside a thread's stack.
constexpr std::size_t kMaxPatternBytes = 4096;
// Both bounds are inclusive: a 4096-byte pattern nested 256 groups deep is still compiled.
constexpr int kMaxPatternGroupDepth = 256;

// The deepest group nesting of `pattern`, read the way the ECMAScript
// grammar reads it: escaped characters and bracket expressions (with their
// [:name:], [.name.] and [=name=] parts) hold no groups.
int PatternGroupDepth(std::string_view pattern) {
  int depth = 0;
  int deepest = 0;
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    // An escape consumes itself and the next character, so "\(" opens no group; a backslash at the
    // very end steps past n and ends the loop.
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      ++i;
      while (i < n && pattern[i] != ']') {
        if (pattern[i] == '\\') {
          i += 2;
        } else if (pattern[i] == '[' && i + 1 < n &&
                   (pattern[i + 1] == ':' || pattern[i + 1] == '.' || pattern[i + 1] == '=')) {
          // For "[=" the closer is "=]"; in "[[=)=]]" the search finds it, i moves onto the last
          // "]", and the ")" between is skipped. Without a closer the rest of the pattern counts
          // as inside the bracket.
          const char closer[] = {pattern[i + 1], ']', '\0'};
          const std::size_t end = pattern.find(closer, i + 2);
          i = end == std::string_view::npos ? n : end + 2;
        } else {
          ++i;
        }
      }
      ++i;
    } else {
      // Every "(" counts, so "(?:" and "(?=" groups nest the same as capturing ones.
      if (c == '(') deepest = std::max(deepest, ++depth);
      // A ")" with no open group is ignored so depth never goes below zero.
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return deepest;
}

Status ValidateString(const Json& node, const Json& value, std::string_view path) {
  if (!value.is_string()) return MakeSchemaValidationError(path, "expected string");
  const auto& text = value.get_ref<const std::string&>();
  // Lengths are counted in bytes of the stored string, so a two-byte UTF-8 character fails
  // maxLength 1.
  if (TooSmall(text.size(), SizeKeyword(node, "minLength"))) return MakeSchemaValidationError(path, "string too short");
  if (TooLarge(text.size(), SizeKeyword(node, "maxLength"))) return MakeSchemaValidationError(path, "string too long");
  const Json* pattern = base::FindMember(node, "pattern");
  if (pattern == nullptr) return base::OkStatus();
  if (!pattern->is_string()) return MakeSchemaValidationError(path, "pattern must be a string");
  const std::string& pattern_text = pattern->get_ref<const std::string&>();
  // The size and depth limits are checked before the regex is built, and a pattern past either
  // gets the same message as one that fails to compile.
  if (pattern_text.size() > kMaxPatternBytes || PatternGroupDepth(pattern_text) > kMaxPatternGroupDepth) {
    return MakeSchemaValidationError(path, "invalid regex pattern in schema");
  }
  try {
    // The polynomial executor keeps its recursion bounded by the pattern,
    // not the value, so a long value cannot exhaust the stack; it refuses
    // back-references, which then count as an invalid pattern.
    std::regex re(pattern->get_ref<const std::string&>(),
                  std::regex::ECMAScript | std::regex_constants::__polynomial);
    // regex_search succeeds on a match anywhere in the text, so a full match needs "^" and "$":
    // "[0-9]" accepts "abc1".
    if (!std::regex_search(text, re)) return MakeSchemaValidationError(path, "string does not match pattern");
  } catch (const std::regex_error&) {
    // Any compile error, an unbalanced "(" or "[" among them, becomes a validation failure instead
    // of an exception leaving this function.
    return MakeSchemaValidationError(path, "invalid regex pattern in schema");
  }
  return base::OkStatus();
}

}  // namespace

Status MakeSchemaValidationError(std::string_view path, std::string_view text) {
  return MakeSchemaIssue(codes::kSchemaValidateFailed, path, text);
}

// Tries minimum, maximum, exclusiveMinimum and exclusiveMaximum in that order and reports the
// first violated: with maximum 0 and minimum 10, the value 5 fails minimum. multipleOf is not read
// here.
Status CheckNumericBounds(const Json& node, std::string_view path, double x) {
  if (auto b = NumericKeyword(node, "minimum"); b && x < *b) return MakeSchemaValidationError(path, "number < minimum");
  if (auto b = NumericKeyword(node, "maximum"); b && x > *b) return MakeSchemaValidationError(path, "number > maximum");
  if (auto b = NumericKeyword(node, "exclusiveMinimum"); b && x <= *b) {
    return MakeSchemaValidationError(path, "number <= exclusiveMinimum");
  }
  if (auto b = NumericKeyword(node, "exclusiveMaximum"); b && x >= *b) {
    return MakeSchemaValidationError(path, "number >= exclusiveMaximum");
  }
  return base::OkStatus();
}

// const and enum are tried before the type, so a node without a type still fails after they pass.
Status ValidateSchemaNode(const Json& node, const Json& value, std::string_view path) {
  if (!node.is_object()) return MakeSchemaValidationError(path, "schema missing type");
  // const is compared with JsonEquals, which does not treat the integer 1 and the float 1.0 as
  // equal.
  if (const Json* expected = base::FindMember(node, "const"); expected != nullptr && !base::JsonEquals(value, *expected)) {
    return MakeSchemaValidationError(path, "value does not equal const");
  }
  // An enum that is not an array is ignored; an empty array refuses every value.
  if (const Json* choices = base::FindMember(node, "enum"); choices != nullptr && choices->is_array()) {
    bool found = false;
    for (const Json& choice : *choices) {
      if (base::JsonEquals(value, choice)) {
        found = true;
        break;
      }
    }
    if (!found) return MakeSchemaValidationError(path, "value not in enum");
  }
  const Json* type = base::FindMember(node, "type");
  if (type == nullptr || !type->is_string()) return MakeSchemaValidationError(path, "schema missing type");
  const auto& name = type->get_ref<const std::string&>();
  if (name == "object") return ValidateObject(node, value, path);
  if (name == "array") return ValidateArray(node, value, path);
  if (name == "string") return ValidateString(node, value, path);
  if (name == "integer") {
    // Only values that fit int64 are integers: 3.0 and 18446744073709551615 are both refused.
    if (!base::IsInt64(value)) return MakeSchemaValidationError(path, "expected integer");
    return CheckNumericBounds(node, path, static_cast<double>(value.get<std::int64_t>()));
  }
  if (name == "number") {
    // number takes int64 values and floats; an unsigned value beyond int64 matches neither branch
    // and is refused.
    if (base::IsInt64(value)) return CheckNumericBounds(node, path, static_cast<double>(value.get<std::int64_t>()));
    if (value.is_number_float()) return CheckNumericBounds(node, path, value.get<double>());
    return MakeSchemaValidationError(path, "expected number");
  }
  if (name == "boolean") {
    if (!value.is_boolean()) return MakeSchemaValidationError(path, "expected boolean");
    return base::OkStatus();
  }
  return MakeSchemaValidationError(path, "unsupported type");
}

Status ValidateAgainstSchema(const Json& schema, const Json& value) {
  // Only a non-object root gets INVALID_SCHEMA; every other fault found in the walk, a bad node
  // below the root included, is reported as a validation failure under a path starting at "root".
  if (!schema.is_object()) return base::Status(codes::kInvalidSchema, "schema root must be an object");
  return ValidateSchemaNode(schema, value, "root");
}

}  // namespace vorn_policy::resources
