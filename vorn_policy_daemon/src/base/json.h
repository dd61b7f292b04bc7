#pragma once

// The daemon's one bridge to the JSON library: every JSON text it reads
// (requests, stored texts, script output) is parsed here, and every one it
// writes except the canonical text (resources/canonical_json.h) is written
// here. So the same strict reading rules hold everywhere, integers have one
// kind wherever they fit int64, and no writer can throw on bytes that are
// not UTF-8. A quick reader takes well-formed texts and the library's reader
// the rest; both give the same value for every text, so which one ran never
// shows. Values are compared by the system's own equality, never the
// library's, which takes 1 for 1.0 and minds member order.
//
// No state: any thread may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace vorn_policy::base {

using Json = nlohmann::ordered_json;

// Deepest container nesting a parsed text may have (the 33rd level fails).
inline constexpr int kJsonMaxDepth = 32;

// Strict JSON: no comments, no trailing commas, no NaN/Infinity, valid UTF-8,
// no leading byte-order mark, nothing but white space after the value, and at
// most kJsonMaxDepth nested containers. Non-negative integers that fit int64
// are stored as signed. Never throws.
Result<Json> ParseJsonStrict(std::string_view text);

// The same parse through the library's reader alone, skipping the quick path
// for well-formed texts; what that path must agree with on every text.
Result<Json> ParseJsonStrictWithFullReader(std::string_view text);

// The members of an object as its text holds them: in order, a repeated
// key as often as it stands.
using JsonMembers = std::vector<std::pair<std::string, Json>>;

// The members of `text` when it is one well-formed JSON object that the
// quick reader is sure of (see ParseJsonStrict); nothing otherwise, also
// for texts that parse. A repeated key's last value is the one the parsed
// object holds. For a caller that takes a few members out of a small object
// without building it.
std::optional<JsonMembers> ReadJsonObjectMembers(std::string_view text);

// True for an integer that fits int64 (a signed integer, or an unsigned one
// not above INT64_MAX).
bool IsInt64(const Json& j);

// Equality with the system's semantics: kinds must match, except that the
// two integer kinds compare by value; an integer never equals a double;
// objects compare as unordered maps; arrays element by element.
bool JsonEquals(const Json& a, const Json& b);

// Compact serialisation (members in insertion order, no white space);
// invalid UTF-8 is replaced instead of throwing.
std::string DumpCompact(const Json& j);

// The same text appended to `out`, for a caller that writes the rest of a
// larger text around it.
void AppendCompactJson(std::string& out, const Json& j);

// `text` as DumpCompact writes a JSON string holding it, appended to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Indented serialisation for texts meant to be read by people.
std::string DumpPretty(const Json& j, int indent = 2);

// The parsed value of any kind, else the text itself as a JSON string; for
// showing stored texts that may not be JSON. Never fails.
Json ParseJsonOrText(std::string_view text);

// The value, or null when there is none: how an answer shows an optional
// field without a value.
template <typename T>
Json NullableJson(const std::optional<T>& value) {
  return value.has_value() ? Json(*value) : Json(nullptr);
}

// A JSON array of the texts, in order.
Json StringArray(const std::vector<std::string>& values);

// Whether `j` is a JSON object holding `key` (never inserts).
inline const Json* FindMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace vorn_policy::base
